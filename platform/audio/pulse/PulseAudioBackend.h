#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/ListenerTable.h"
#include "platform/audio/pulse/PulseConnection.h"
#include "platform/audio/pulse/PulseIORun.h"
#include "platform/audio/pulse/PulseObjectModel.h"

#include <map>
#include <memory>
#include <mutex>

namespace tolvek::audio::pulse {

// The audio device layer over a PulseAudio (or PipeWire) sound server: the object model of
// PulseObjectModel, kept current from the server's change reports, and I/O procedures run
// as server streams.
//
// State: the whole server state is read again after every change the server reports
// (changes arriving meanwhile fold into one more reading); listeners are told when the
// answer of the property they watch differs between the state before and after, or when
// a device behind it went away and came back in between (the same answers, a new device
// on the server: whatever ran on the old one ended with it).
//
// System tap: an aggregate device whose tap leaves nothing out records its main device's
// monitor. With exclusions (or an include-list) it records one monitor stream per playback
// stream of every application it includes on that device, follows streams as they come
// and go, and mixes them into cycles paced by the device's monitor.
//
// Server restarts: while the server is gone every property fails with 'stop' (listeners
// are told); when it is back, objects come back under their old ids. Streams that ran on
// the lost connection stay dead until their procedure is started again.
//
// Threads and locks: the client library's loop thread reports changes and delivers audio;
// blocks and listeners run on the callers' queues. Locks nest: control_ (one control
// operation at a time), then the connection's loop lock, then mutex_ (the model and the
// tables). Reads take mutex_ alone.
class PulseAudioBackend final : public AudioBackend {
    struct Passkey {};

public:
    // Connects and reads the server's state. Throws PulseConnectError naming the reason.
    static std::shared_ptr<PulseAudioBackend> connect(const PulseConnectOptions& options);
    PulseAudioBackend(Passkey, std::shared_ptr<PulseConnection> connection, double timeoutSeconds);
    ~PulseAudioBackend() override;

    // Reads the server's state again and waits until it is in place (and its listeners
    // told): after it returns, every change the server made before the call shows.
    bool refresh();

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
    // Granted while the server answers; unknown once it is gone.
    CapturePermission capturePermission(CaptureKind kind) override;

private:
    struct Proc {
        AudioObjectID device = 0;
        dispatch::Executor* queue = nullptr;
        std::shared_ptr<IOBlock> block;
        std::unique_ptr<PulseIORun> run; // while started; touched with the loop lock held
    };

    // With mutex_ held: applies `change` to the model and tells the listeners whose
    // property now answers differently.
    template <class Change>
    void changeModel(Change&& change);
    // Loop lock held: starts a reading of the server's state unless one is under way (then
    // one more follows it). Returns the number of the reading that will include now.
    std::uint64_t requestReading();
    void readingDone(std::optional<PulseServerState> state);
    bool waitForReading(std::uint64_t number);
    // mutex_ held: the running selective taps follow the streams they include now.
    void followStreams();
    // control_ held (not mutex_): the procedure `procID` on `device`, or null. Entries are
    // removed only under control_, so the pointer stays good while it is held.
    Proc* procOf(AudioObjectID device, AudioDeviceIOProcID procID);
    // Runs `action` on that procedure under control_ and the loop lock (procedures start,
    // stop and go away only there); a procedure that is not there is an illegal operation.
    template <class Action>
    OSStatus withProc(AudioObjectID device, AudioDeviceIOProcID procID, Action&& action);
    // Loop lock held (not mutex_): ends a started procedure.
    void stopRun(Proc& proc);

    std::shared_ptr<PulseConnection> connection_;
    double timeoutSeconds_;
    std::shared_ptr<bool> alive_; // cleared (with the loop lock held) when destruction begins
    std::mutex control_;

    // Readings, guarded by the loop lock.
    bool reading_ = false;
    bool readAgain_ = false;
    std::uint64_t readingsStarted_ = 0;
    std::uint64_t readingsDone_ = 0;

    mutable std::mutex mutex_;
    PulseObjectModel model_;
    ListenerTable listeners_;
    std::map<AudioDeviceIOProcID, Proc> procs_;
    AudioDeviceIOProcID nextProcID_ = 1;
};

} // namespace tolvek::audio::pulse
