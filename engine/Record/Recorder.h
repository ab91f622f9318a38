#pragma once

#include "engine/Capture/InputDeviceSelection.h"
#include "engine/Capture/LevelMeter.h"
#include "engine/Capture/LockOrder.h"
#include "engine/Capture/MicInput.h"
#include "engine/Capture/PauseFlag.h"
#include "engine/Capture/StartGate.h"
#include "engine/Capture/SystemTap.h"
#include "engine/Capture/TrackSignalGuard.h"
#include "engine/Capture/TrackWriter.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/Command.h"
#include "engine/Protocol/RecordingEvents.h"
#include "engine/Record/MicRefreshOperations.h"
#include "engine/Record/TrackWriteMonitor.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/Timer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvek::engine {

// Records one meeting: the machine's audio through the system tap and the microphone
// through the microphone input, each into its own FLAC track, aligned at the start,
// while levels, track health, route changes and microphone changes are reported as
// events. "pause", "resume", "stop" and "switch-input <uid>" come from standard input;
// "stop", SIGINT, SIGTERM, a vanished reader of standard output or a fatal tap error end
// the recording, whose tracks are padded to equal length, closed, checked and (for a
// scratch recording) moved into the meeting folder.
//
// Threads: the recording state lives on the control queue "dev.tolvek.core.control";
// audio arrives on the tap's and the microphone's queues and goes straight to the start
// gate, the meters and the writers; it never waits for the control queue. Locks nest as
// LockOrder.h says. Every callback handed out holds the recorder weakly.
class Recorder : public std::enable_shared_from_this<Recorder> {
    struct Passkey {};

public:
    struct Options {
        std::filesystem::path directory;                       // the meeting folder
        std::optional<std::filesystem::path> scratchDirectory; // tracks are written here, then moved
        bool diagnostics = false;                              // write the optional diagnostic lines
        std::vector<std::string> preferredInputUIDs;           // most preferred first
        bool autoSwitchInput = false;                          // switch to a preferred input that comes back
        double autoSwitchDebounceS = 3.0;                      // seconds a new input must stay before the switch
        std::vector<std::string> excludedBundleIDs;            // applications left out of the system tap
        MicRefreshOperations micRefreshOperations = MicRefreshOperations::defaults();
        std::function<void(const protocol::MicChangedEvent&)> micChangedSink;   // empty: the event is emitted
        std::function<void(const protocol::TrackHealthEvent&)> trackHealthSink; // empty: the event is emitted

        // Throws std::invalid_argument naming the first field a recording cannot use: no
        // meeting folder, a debounce that is not a finite number of seconds of at least 0,
        // an empty excluded bundle identifier, or no inputDevices or defaultInputDevice
        // operation to refresh the microphone with.
        void validate() const;
        // One line for logs: the refresh operations that are set, and each sink as "set" or "none".
        std::string description() const;
    };

    // Where the recording's work runs; tests put manual queues and virtual clocks here.
    struct Runtime {
        std::shared_ptr<dispatch::Executor> controlQueue; // default: "dev.tolvek.core.control"
        // Whether the caller runs on the control queue (checked in debug builds).
        std::function<bool()> isOnControlQueue;
        SystemTap::Runtime tap;
        MicInput::Runtime mic;
        protocol::EventEmitter* emitter = nullptr;                        // default: the shared emitter
        std::function<void(const std::string&)> writeLine;                // default: one write to standard error
        std::function<std::chrono::system_clock::time_point()> wallClock; // default: system clock
        bool handleSignals = true;                                        // SIGINT and SIGTERM stop the recording
        bool readStandardInput = true;
    };

    static std::shared_ptr<Recorder> create(Options options);
    static std::shared_ptr<Recorder> create(Options options, Runtime runtime);
    Recorder(Passkey, Options options, Runtime runtime);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Runs the recording on the calling thread (never the control queue) until it has
    // ended. Throws when the recording cannot be set up; returns normally otherwise.
    void run();
    // From any thread.
    void beginStop();
    void handle(const protocol::Command& command);

    // The steps run() performs on the control queue, for tests that drive the queue.
    void setup();
    void teardown();
    bool isStopping() const { return stopping_; }

    // Audio entry points (the capture queues).
    void consumeSystem(const media::PcmBuffer& buffer, std::uint64_t hostTime);
    void consumeMic(const media::PcmBuffer& buffer, std::uint64_t hostTime);

    // The errors the closed writers report, in the order system, mic.
    static std::vector<protocol::ErrorEvent> closeFailureEvents(const TrackWriter* system, const TrackWriter* mic);

    // What the microphone attach at setup yields.
    struct MicStart {
        std::string deviceName = "none";
        std::string deviceUID;
        std::string deviceTransport = "other";
        std::vector<protocol::MicSkipped> skipped;
    };

    // Tries candidates in order until one starts; the errors of those that failed, by UID.
    // Throws the last candidate's error when none starts. `candidates` is never empty.
    struct FirstAttachment {
        MicInput::Attachment attachment;
        std::map<std::string, std::string> failures;
    };
    static FirstAttachment attachFirst(const std::vector<InputDevice>& candidates,
                                       const std::function<void(const InputDevice&)>& announce,
                                       const std::function<MicInput::Attachment(const InputDevice&)>& start);

private:
    void assertOnControlQueue() const;
    double uptime() const;
    template <class Event>
    void emit(const Event& event) const {
        emitter_->emit(event);
    }
    void emitError(const std::string& message, bool fatal) const { emit(protocol::ErrorEvent(message, fatal)); }
    void line(const std::string& text) const { writeLine_(text + "\n"); }
    std::pair<std::shared_ptr<TrackWriter>, std::shared_ptr<TrackWriter>> writers() const;
    std::shared_ptr<TrackWriter> writer(bool isSystem) const;

    // Setup and teardown (control queue).
    void setupSteps();
    void discardWriters();
    void takeBackFolders();
    void scheduleGateDeadline();
    void startCommandReader();
    void installSignalHandlers();
    void settleScratch();
    void perform(const protocol::Command& command);
    void stopOnControlQueue();

    // The audio path and the gate (capture queues).
    void consume(const media::PcmBuffer& buffer, std::uint64_t hostTime, bool isSystem);
    void release(std::int64_t dropSystem, std::int64_t dropMic);
    void padLatePartner(StartGate::Track track, std::int64_t gapFrames);

    // Levels, health and reports.
    void startLevelTimer();
    void levelTick();
    void evaluateTrackHealthOnControlQueue(const LevelSnapshot& mic, const LevelSnapshot& system, double at);
    void resetTrackHealthOnControlQueue(double at, bool emitCleared);
    void resetMicHealth(double at, bool emitCleared);
    void deliverTrackHealth(const protocol::TrackHealthEvent& event) const;
    void outputRouteChanged(const protocol::OutputDeviceInfo& route);
    void warnIfTrackWritesNothing(const std::shared_ptr<TrackWriter>& writer, const std::string& name, const media::PcmBuffer& buffer);
    SystemTap::Options tapOptions();

    // The microphone.
    MicStart attachMic();
    void seedAvailableInputsOnControlQueue(const std::vector<InputDevice>& devices);
    void requestMicRefresh(const std::string& reason);
    void performMicRefreshOnControlQueue(const std::string& reason);
    void considerAutomaticMicSwitch();
    void armAutomaticMicSwitch(const std::string& uid);
    void cancelAutomaticMicSwitch();
    void automaticSwitchFired(const std::string& uid);
    void userSwitch(const std::string& uid);
    void performMicSwitchOnControlQueue(const std::string& toUID, const std::string& reason);
    // Records the attached microphone (none: no microphone is recorded any more).
    void setMicAttachment(std::optional<MicInput::Attachment> attachment);
    bool micCaptureLive() const;
    // The input devices; none after reporting "microphone device refresh failed: ...". A
    // listing without the attached microphone ends its capture (see micUnlisted_).
    std::optional<std::vector<InputDevice>> refreshInputDevices();
    std::optional<MicInput::Attachment> startMic(const InputDevice& device, std::string& failure);
    void deliverMicChanged(const std::string& reason, const MicInput::Attachment& attachment) const;

    const Options options_;
    Runtime runtime_;
    protocol::EventEmitter* emitter_;
    std::function<void(const std::string&)> writeLine_;
    dispatch::Executor* controlQueue_;

    // Owned for the whole recording.
    LevelMeter systemMeter_;
    LevelMeter micMeter_;
    TrackSignalGuard systemSignalGuard_{TrackSignalGuard::Policy::system};
    TrackSignalGuard micSignalGuard_{TrackSignalGuard::Policy::mic};
    protocol::TrackHealthEvent lastTrackHealth_;
    std::shared_ptr<PauseFlag> paused_ = std::make_shared<PauseFlag>();
    dispatch::Semaphore finished_;
    mutable OrderedMutex writerLock_{LockRank::writers};
    std::mutex zeroFrameMonitorLock_;
    OrderedMutex outputRouteLock_{LockRank::outputRoute};
    std::map<std::string, TrackWriteMonitor> zeroFrameMonitors_;

    // Made during setup.
    std::shared_ptr<TrackWriter> storedSystemWriter_; // under writerLock_
    std::shared_ptr<TrackWriter> storedMicWriter_;    // under writerLock_
    std::optional<int> scratchLock_;
    // The folders this run made for the meeting and the scratch copy, outermost first; a
    // setup that fails takes back those, and nothing else.
    std::vector<std::filesystem::path> madeFolders_;
    bool madeScratchFolder_ = false;
    std::shared_ptr<StartGate> gate_;
    std::unique_ptr<SystemTap> systemTap_;
    std::unique_ptr<MicInput> micInput_;
    std::unique_ptr<dispatch::Timer> levelTimer_;
    std::vector<std::unique_ptr<dispatch::SignalSource>> signalSources_;

    // Control queue only.
    std::chrono::system_clock::time_point startedAt_;
    double startedUptime_ = 0;       // monotonic seconds when capture started
    std::optional<double> pausedAt_; // monotonic seconds
    double pausedSeconds_ = 0;
    bool stopping_ = false;
    bool micRebuilding_ = false;
    std::optional<MicInput::Attachment> currentMicAttachment_;
    // A device listing lacked the attached microphone since it was attached: its capture
    // went with it, also when the device's own liveness report comes late or never (the
    // device can be listed again before it does), so the next listing with it attaches it
    // afresh.
    bool micUnlisted_ = false;
    std::set<std::string> knownAvailableInputUIDs_;
    std::unique_ptr<dispatch::Timer> autoSwitchTimer_;
    std::optional<std::string> autoSwitchTargetUID_;

    // Under outputRouteLock_.
    bool outputRouteStarted_ = false;
    std::optional<protocol::OutputDeviceInfo> pendingOutputRoute_;
};

} // namespace tolvek::engine
