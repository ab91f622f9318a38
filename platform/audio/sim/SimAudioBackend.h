#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/ListenerTable.h"
#include "platform/audio/PropertyValue.h"
#include "platform/audio/sim/SimScenario.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::audio::sim {

// What an output device was given to play, all output channels interleaved.
struct SimPlayedAudio {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;
    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A process as the process table knows it (for parent and identity lookups).
struct SimProcessInfo {
    std::int32_t parent = 0;
    std::string bundleId;
    std::string executable;
    std::string appName;
};

// An in-process audio system: the devices, processes and signals of a scenario, its
// scripted changes at their times, I/O cycles of the configured sizes and formats, and
// injected failures.
//
// Time: with virtual time (`create`), nothing happens until the test calls advance():
// events and cycles then run in time order, each with the clock set to its own time, and
// their listener calls and cycles are queued on the callers' queues. With real time
// (`startRealTime`), the backend's own thread runs them as the monotonic clock reaches
// them. Scenario times count from the moment the backend was made.
//
// A device is "running somewhere" while one of its own I/O procedures runs or a process
// object plays to it; an aggregate device running on top of it does not count, so the
// tap's own capture never makes a silent machine look busy.
class SimAudioBackend final : public AudioBackend, public std::enable_shared_from_this<SimAudioBackend> {
    struct Passkey {};

public:
    static std::shared_ptr<SimAudioBackend> create(SimScenario scenario, std::shared_ptr<ManualAudioClock> clock);
    static std::shared_ptr<SimAudioBackend> startRealTime(SimScenario scenario);
    SimAudioBackend(Passkey, SimScenario scenario, std::shared_ptr<AudioClock> clock, std::shared_ptr<ManualAudioClock> manualClock);
    ~SimAudioBackend() override;

    // Virtual time: runs everything due within the next `seconds` and leaves the clock there.
    void advance(double seconds);
    void runUntil(std::uint64_t ticks);
    std::uint64_t nowTicks() const { return clock_->nowTicks(); }
    std::uint64_t epochTicks() const { return epoch_; }

    // Scripting, as the scenario's events do it (listeners are told at once).
    void unplug(const std::string& uid);
    void replug(const std::string& uid);
    void setDefaultInput(const std::string& uid);  // "" for none
    void setDefaultOutput(const std::string& uid); // "" for none
    void setDataSource(const std::string& uid, std::uint32_t id);
    void setSampleRate(const std::string& uid, double rate);
    void setMute(const std::string& uid, bool muted);
    void startProcess(std::int32_t pid);
    void exitProcess(std::int32_t pid);
    void setRunningInput(std::int32_t pid, bool running);
    void setRunningOutput(std::int32_t pid, bool running);
    void addFailure(const SimFailure& failure);
    void setCapturePermission(CaptureKind kind, CapturePermission permission);

    // Inspection.
    AudioObjectID deviceID(const std::string& uid) const;  // 0 when unknown
    AudioObjectID processObjectID(std::int32_t pid) const; // 0 when unknown
    std::optional<SimProcessInfo> processInfo(std::int32_t pid) const;
    SimPlayedAudio played(const std::string& uid) const;
    std::size_t listenerCount() const;
    std::size_t runningIOProcCount() const;
    std::size_t tapCount() const;
    std::size_t aggregateCount() const;

    // AudioBackend
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool& settable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& ioSize,
                             void* data) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                             const void* data) override;
    OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address, std::optional<std::uint32_t> qualifier,
                               std::optional<std::string>& value) override;
    OSStatus getPropertyDictionary(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::optional<AudioDictionary>& value) override;
    OSStatus getTapDescription(AudioObjectID tap, std::optional<TapDescription>& value) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::Executor& queue,
                                 PropertyListener listener, ListenerToken& token) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, ListenerToken token) override;
    OSStatus createIOProc(AudioObjectID device, dispatch::Executor& queue, IOBlock block, AudioDeviceIOProcID& procID) override;
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const AudioDictionary& description, AudioObjectID& device) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    CapturePermission capturePermission(CaptureKind kind) override;

private:
    struct Stream;
    struct Device;
    struct Process;
    struct Tap;
    struct IOProc;
    using Value = PropertyValue;
    struct PendingListChange;

    // Everything below is guarded by mutex_.
    Device* findDevice(AudioObjectID id);
    const Device* findDevice(AudioObjectID id) const;
    Device* deviceByUid(const std::string& uid);
    Process* findProcess(AudioObjectID id);
    Process* processByPid(std::int32_t pid);
    Tap* findTap(AudioObjectID id);
    const Stream* findStream(AudioObjectID id) const;
    AudioObjectID allocateID();
    void makeStreamObjects(Device& device, const std::function<AudioObjectID()>& newID);

    OSStatus lookup(AudioObjectID object, const AudioObjectPropertyAddress& address, std::optional<std::uint32_t> qualifier,
                    Value& value);
    std::optional<OSStatus> injectedFailure(SimFailure::Operation operation, AudioObjectID object,
                                            const AudioObjectPropertyAddress* address);
    std::optional<OSStatus> valueFailure(AudioObjectID object, const AudioObjectPropertyAddress& address);
    bool targets(const SimFailure& failure, AudioObjectID object) const;

    std::vector<AudioObjectID> presentDeviceIDs() const;
    double nominalRate(const Device& device) const;
    std::vector<SimStreamFormat> streamFormats(const Device& device, bool input) const;
    bool isRunningSomewhere(const Device& device) const;
    AudioObjectID firstDeviceWith(bool input, AudioObjectID except) const;

    void notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = fourCC("glob"));
    // Which devices run somewhere, to tell listeners what a change has changed.
    using RunningState = std::set<AudioObjectID>;
    RunningState runningState() const;
    void notifyRunningChange(const RunningState& before);

    void applyEvent(const SimEvent& event);
    void stopProcsOf(AudioObjectID device);
    void scheduleFirstCycle(IOProc& proc);
    std::optional<std::uint64_t> nextDue() const;
    void runDue(std::uint64_t due);
    void runCycle(IOProc& proc);

    void driverLoop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<AudioClock> clock_;
    std::shared_ptr<ManualAudioClock> manualClock_;
    std::uint64_t epoch_;
    AudioObjectID nextID_ = 2;
    std::optional<SimStreamFormat> tapFormat_;
    CapturePermission microphonePermission_;
    CapturePermission systemAudioPermission_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::unique_ptr<Process>> processes_;
    std::vector<std::unique_ptr<Tap>> taps_;
    std::map<AudioDeviceIOProcID, std::shared_ptr<IOProc>> procs_;
    ListenerTable listeners_;
    std::multimap<std::uint64_t, SimEvent> events_;
    std::vector<SimFailure> failures_;
    std::vector<PendingListChange> pendingListChanges_;
    AudioObjectID defaultInput_ = 0;
    AudioObjectID defaultOutput_ = 0;
    std::uint64_t nextProcID_ = 1;
    std::uint64_t nextTapNumber_ = 1;
    bool stopping_ = false;
    std::thread driver_;
};

} // namespace tolvek::audio::sim
