/*
 * Runs one recording from start to finish: sets up folders, track writers, start gate and audio
 * inputs, then closes, settles and reports the tracks after a stop. `run` blocks its caller while
 * setup, commands and teardown take turns on the control queue. Audio takes another path, through
 * `consume` to the gate, a meter and the track's writer; `writerLock_` guards the writer pointers
 * both paths use. Callbacks hold the recorder weakly, so one that arrives late does nothing. Stop
 * requests meet in `beginStop`, which leads to the signal `run` waits for.
 */
#include "engine/Record/Recorder.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/TapExclusions.h"
#include "engine/Capture/TrackMover.h"
#include "engine/Protocol/CommandReader.h"
#include "engine/Protocol/LineReader.h"
#include "engine/Record/RecordOptions.h"
#include "engine/Record/TrackSilence.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/io/FileOutput.h"
#include "platform/io/Folders.h"
#include "platform/text/ConfigText.h"
#include "platform/text/FloatText.h"

#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tolvek::engine {

namespace {

// Frames per second, as the start gate and the final length check count them.
constexpr double sampleRate = 48000;
// Counted from the end of setup; see `scheduleGateDeadline`.
constexpr double gateDeadline = 5.0; // seconds

// 2025-01-02T03:04:05.678Z
std::string internetDateTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Whole milliseconds are split into seconds and a remainder: 1735787045678 gives 1735787045 s,
    // which is 2025-01-02T03:04:05 in UTC, and 678 for the fraction.
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Large enough for seven integers of 11 characters, the seven separators and the closing null,
    // 85 bytes in all, so the text is never cut.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds % 1000));
    return text;
}

} // namespace

// Throws on the first field that fails. Of the microphone operations only the two device queries
// are required; `isCaptureLive` and `start` may stay empty, which leaves them to the microphone
// input.
void Recorder::Options::validate() const {
    if (directory.empty()) throw std::invalid_argument("Recorder::Options.directory must name the meeting folder");
    requireDebounceSeconds("Recorder::Options.autoSwitchDebounceS", autoSwitchDebounceS);
    TapExclusions::requireBundleIDs("Recorder::Options.excludedBundleIDs", excludedBundleIDs);
    if (!micRefreshOperations.inputDevices)
        throw std::invalid_argument("Recorder::Options.micRefreshOperations.inputDevices must be set");
    if (!micRefreshOperations.defaultInputDevice)
        throw std::invalid_argument("Recorder::Options.micRefreshOperations.defaultInputDevice must be set");
}

std::string Recorder::Options::description() const {
    // Functions have no text of their own, so the log line names the operations that are set, and
    // for the sinks only whether they are present.
    std::vector<std::string> operations;
    if (micRefreshOperations.inputDevices) operations.push_back("inputDevices");
    if (micRefreshOperations.defaultInputDevice) operations.push_back("defaultInputDevice");
    if (micRefreshOperations.isCaptureLive) operations.push_back("isCaptureLive");
    if (micRefreshOperations.start) operations.push_back("start");
    return text::ConfigText("Recorder::Options")
        .field("directory", directory.string())
        .field("scratchDirectory", scratchDirectory ? std::optional(scratchDirectory->string()) : std::nullopt)
        .field("diagnostics", diagnostics)
        .field("preferredInputUIDs", preferredInputUIDs)
        .field("autoSwitchInput", autoSwitchInput)
        .field("autoSwitchDebounceS", autoSwitchDebounceS)
        .field("excludedBundleIDs", excludedBundleIDs)
        .field("micRefreshOperations", operations)
        .presence("micChangedSink", bool(micChangedSink))
        .presence("trackHealthSink", bool(trackHealthSink))
        .str();
}

std::shared_ptr<Recorder> Recorder::create(Options options) { return create(std::move(options), Runtime{}); }

// `make_shared` needs a constructor it can reach, and the passkey keeps that constructor for this
// class. Shared ownership is required: `weak_from_this` in setup and the commands yields nothing
// for a recorder no `shared_ptr` owns.
std::shared_ptr<Recorder> Recorder::create(Options options, Runtime runtime) {
    return std::make_shared<Recorder>(Passkey{}, std::move(options), std::move(runtime));
}

// Fills the gaps in `runtime` with the real queue, clock, emitter and log output. Nothing is
// opened or started before `run`.
Recorder::Recorder(Passkey, Options options, Runtime runtime) : options_(std::move(options)), runtime_(std::move(runtime)) {
    if (!runtime_.controlQueue) {
        auto queue = std::make_shared<dispatch::SerialQueue>("dev.tolvek.core.control");
        // Captures a plain pointer before the queue is moved into `runtime_`; the check and the
        // queue are then held side by side in the same struct.
        if (!runtime_.isOnControlQueue) runtime_.isOnControlQueue = [raw = queue.get()] { return raw->isCurrent(); };
        runtime_.controlQueue = std::move(queue);
    }
    // A queue passed in without its own check gets one that accepts any thread, so
    // `assertOnControlQueue` cannot fail for it.
    if (!runtime_.isOnControlQueue) runtime_.isOnControlQueue = [] { return true; };
    if (!runtime_.wallClock) runtime_.wallClock = [] { return std::chrono::system_clock::now(); };
    emitter_ = runtime_.emitter ? runtime_.emitter : &protocol::EventEmitter::shared();
    writeLine_ = runtime_.writeLine ? runtime_.writeLine : io::writeToStandardError;
    controlQueue_ = runtime_.controlQueue.get();
    zeroFrameMonitors_["system"] = TrackWriteMonitor{"system"};
    zeroFrameMonitors_["mic"] = TrackWriteMonitor{"mic"};
    // Provisional; setup reads the clock again once both inputs have been started.
    startedAt_ = runtime_.wallClock();
}

Recorder::~Recorder() {
    if (scratchLock_) ::close(*scratchLock_);
    // The last reference can go away inside a control-queue task (a late standard-input
    // command racing the end of run()). A queue cannot join its own thread, so it is then
    // kept, idle, until the process ends.
    auto* serial = dynamic_cast<dispatch::SerialQueue*>(controlQueue_);
    if (serial && serial->isCurrent()) {
        static std::mutex keptLock;
        // Allocated and never freed, so that destroying statics at exit does not destroy the kept
        // queues. The mutex is there because recorders with different queues can end at the same
        // time.
        static auto* kept = new std::vector<std::shared_ptr<dispatch::Executor>>();
        std::lock_guard guard(keptLock);
        kept->push_back(std::move(runtime_.controlQueue));
    }
}

// An `assert`, so the check vanishes in builds that define NDEBUG.
void Recorder::assertOnControlQueue() const { assert(runtime_.isOnControlQueue() && "recorder state touched off its control queue"); }

// Time comes from the control queue, so a queue passed in also supplies the clock for durations
// and pauses.
double Recorder::uptime() const { return controlQueue_->now(); }

// Takes both pointers under one lock, so the pair belongs together. The copies keep the writers
// alive for the caller even after teardown clears the fields.
std::pair<std::shared_ptr<TrackWriter>, std::shared_ptr<TrackWriter>> Recorder::writers() const {
    std::lock_guard guard(writerLock_);
    return {storedSystemWriter_, storedMicWriter_};
}

std::shared_ptr<TrackWriter> Recorder::writer(bool isSystem) const {
    std::lock_guard guard(writerLock_);
    return isSystem ? storedSystemWriter_ : storedMicWriter_;
}

// ---------------------------------------------------------------------------------------
// Run, setup and teardown

void Recorder::run() {
    // Waiting on the control queue for work queued on it would never end.
    [[maybe_unused]] auto* serial = dynamic_cast<dispatch::SerialQueue*>(controlQueue_);
    assert(!serial || !serial->isCurrent());
    dispatch::Semaphore done;
    std::exception_ptr failure;
    // Capturing locals by reference is sound because `run` does not go on until `done` is
    // signalled, which happens after a failed setup too.
    controlQueue_->async([&] {
        try {
            setup();
        } catch (...) {
            failure = std::current_exception();
        }
        done.signal();
    });
    done.wait();
    // The exception is carried over to the caller's thread. Teardown is not run in this case;
    // `setup` has already cleared away what it made.
    if (failure) std::rethrow_exception(failure);
    // Waits for `stopOnControlQueue`. Teardown then goes through the queue as well, behind tasks
    // already waiting there.
    finished_.wait();
    controlQueue_->async([&] {
        teardown();
        done.signal();
    });
    done.wait();
}

void Recorder::setup() {
    assertOnControlQueue();
    try {
        // The steps build on each other, and any of them may throw; the cleanup therefore copes
        // with writers, lock and folders that do not exist yet.
        setupSteps();
    } catch (...) {
        // A recording that never started leaves neither its unfinished tracks nor the empty
        // folders it made for them behind.
        discardWriters();
        takeBackFolders();
        throw;
    }
}

void Recorder::setupSteps() {
    // Something other than a folder in the meeting folder's place (or on the way to it) is
    // refused by name.
    madeFolders_ = io::createFolders(options_.directory);
    dispatch::ignoreBrokenPipe();
    std::weak_ptr<Recorder> weak = weak_from_this();
    // When the reader of the events goes away, the recording is stopped in the normal way and its
    // tracks are still finalised.
    emitter_->setBrokenPipeCallback([weak] {
        if (auto self = weak.lock()) self->beginStop();
    });

    std::filesystem::path trackFolder = options_.directory;
    if (options_.scratchDirectory) {
        const std::filesystem::path& scratch = *options_.scratchDirectory;
        const std::vector<std::filesystem::path> made = TrackMover::createScratchFolder(scratch);
        madeFolders_.insert(madeFolders_.end(), made.begin(), made.end());
        madeScratchFolder_ = !made.empty(); // once one folder on the way was made, so was the last
        // The lock comes before the destination: a folder another recorder holds keeps its
        // own destination untouched.
        scratchLock_ = TrackMover::acquireLock(scratch);
        if (!scratchLock_) throw AudioError("lock the recording scratch folder " + scratch.string(), -1);
        // Tracks left by a recorder that did not finish belong to its own meeting: pointing
        // the folder at this one would let a later settle move them there.
        if (TrackMover::holdsTrackFiles(scratch)) {
            throw std::runtime_error("scratch folder " + scratch.string() + " still holds a recording; run settle first");
        }
        TrackMover::writeDestination(options_.directory, scratch);
        trackFolder = scratch;
    }

    {
        // Both writers share `paused_`, so one switch holds or lets through both tracks.
        auto systemWriter = std::make_shared<TrackWriter>(trackFolder.string(), "system", paused_);
        std::shared_ptr<TrackWriter> micWriter;
        try {
            micWriter = std::make_shared<TrackWriter>(trackFolder.string(), "mic", paused_);
        } catch (...) {
            // The system writer is not stored yet, so `discardWriters` could not find it; its file
            // has to be removed here.
            systemWriter->close();
            std::error_code ignored;
            std::filesystem::remove(systemWriter->path(), ignored);
            throw;
        }
        std::lock_guard guard(writerLock_);
        storedSystemWriter_ = std::move(systemWriter);
        storedMicWriter_ = std::move(micWriter);
    }

    // Comes after the writers and before the inputs: the gate's callbacks look the writers up, and
    // the first buffer is reported to the gate.
    gate_ = std::make_shared<StartGate>(
        sampleRate,
        [weak](StartGate::Track track, std::int64_t gapFrames) {
            if (auto self = weak.lock()) self->padLatePartner(track, gapFrames);
        },
        [weak](std::int64_t dropSystem, std::int64_t dropMic) {
            if (auto self = weak.lock()) self->release(dropSystem, dropMic);
        });

    systemTap_ = std::make_unique<SystemTap>(
        [weak](const media::PcmBuffer& buffer, std::uint64_t hostTime) {
            if (auto self = weak.lock()) self->consumeSystem(buffer, hostTime);
        },
        tapOptions(), runtime_.tap);

    // The microphone comes first, so a tap that fails to start has to undo it below.
    const MicStart mic = attachMic();

    SystemTap::Attachment tap;
    try {
        tap = systemTap_->start();
    } catch (...) {
        if (micInput_) micInput_->stop();
        micInput_.reset();
        setMicAttachment(std::nullopt);
        throw;
    }

    // Both start times are read after the inputs were started, so the time setup took does not
    // count. The wall clock gives the time shown to the receiver, `startedUptime_` the base for
    // the duration.
    startedAt_ = runtime_.wallClock();
    startedUptime_ = uptime();
    resetTrackHealthOnControlQueue(startedUptime_, false);

    protocol::StartedEvent started;
    started.out = options_.directory.string();
    started.micDevice = mic.deviceName;
    started.micDeviceUid = mic.deviceUID;
    started.micDeviceTransport = mic.deviceTransport;
    started.micSkipped = mic.skipped;
    started.systemMainDevice = tap.mainDeviceName;
    started.systemMainDeviceUid = tap.mainDeviceUID;
    started.outputDevice = tap.outputDevice;
    started.systemTap = tap.tap;
    started.startedAt = internetDateTime(startedAt_);
    emit(started);

    // A route change that came during setup was held back, so that no change is reported before
    // the started event. It is taken out under the lock and reported after the lock is released.
    std::optional<protocol::OutputDeviceInfo> pending;
    {
        std::lock_guard guard(outputRouteLock_);
        outputRouteStarted_ = true;
        pending = std::exchange(pendingOutputRoute_, std::nullopt);
    }
    if (pending) outputRouteChanged(*pending);

    // Left to the end, so that a setup that throws has no command reader, signal source or level
    // timer to undo.
    scheduleGateDeadline();
    startCommandReader();
    installSignalHandlers();
    startLevelTimer();
}

// A setup that fails after the writers exist leaves no unfinished track behind: a later
// settle would only find a broken file.
void Recorder::discardWriters() {
    // The pointers are taken out under the lock and the files closed outside it, so an audio
    // callback asking for a writer gets null rather than waiting for a close.
    std::shared_ptr<TrackWriter> system, mic;
    {
        std::lock_guard guard(writerLock_);
        system = std::exchange(storedSystemWriter_, nullptr);
        mic = std::exchange(storedMicWriter_, nullptr);
    }
    for (const auto& w : {system, mic}) {
        if (!w) continue;
        w->close();
        // A failed removal is ignored, as `setup` is about to rethrow the error that matters.
        std::error_code ignored;
        std::filesystem::remove(w->path(), ignored);
    }
}

// Only folders this run made, and of those only the scratch folder's own files (its lock and
// destination, which nothing else can have put into a folder that did not exist): a meeting
// folder the application made, or one that holds anything, stays.
void Recorder::takeBackFolders() {
    if (madeScratchFolder_) TrackMover::removeRecorderFiles(*options_.scratchDirectory);
    // Closed after the folder's files are removed, so the lock is held during the removal. The
    // exchange leaves no descriptor for the destructor to close a second time.
    if (scratchLock_) ::close(*std::exchange(scratchLock_, std::nullopt));
    io::removeEmptyFolders(std::exchange(madeFolders_, {}));
    madeScratchFolder_ = false;
}

// Makes sure a track that never sends a buffer does not hold back the other one for longer than
// the deadline.
void Recorder::scheduleGateDeadline() {
    assertOnControlQueue();
    std::weak_ptr<Recorder> weak = weak_from_this();
    controlQueue_->asyncAfter(gateDeadline, [weak] {
        auto self = weak.lock();
        if (!self || self->stopping_ || !self->gate_) return;
        const StartGate::DeadlineRelease release = self->gate_->releaseAtDeadline();
        // Nothing is logged when this call was not the one that opened the gate.
        if (!release.opened) return;
        self->line("[start-gate] deadline release after " + text::swiftText(gateDeadline) +
                   "s system_first_buffer=" + (release.systemFirstBuffer ? "true" : "false") +
                   " mic_first_buffer=" + (release.micFirstBuffer ? "true" : "false"));
    });
}

// Unknown commands and over-long lines are reported as errors and do not stop the recording.
void Recorder::startCommandReader() {
    assertOnControlQueue();
    if (!runtime_.readStandardInput) return;
    std::weak_ptr<Recorder> weak = weak_from_this();
    protocol::CommandReader reader(
        [weak](const protocol::Command& command) {
            if (auto self = weak.lock()) self->handle(command);
        },
        [weak](const std::string& line) {
            if (auto self = weak.lock()) self->emitError("unknown command: " + line, false);
        },
        STDIN_FILENO,
        [weak] {
            if (auto self = weak.lock()) self->emitError(protocol::overlongCommandLineMessage, false);
        });
    reader.start();
}

// SIGINT and SIGTERM stay blocked in every thread (the entry point blocks them before any
// thread starts) and reach the control queue through signal sources; setting them to
// "ignore" as well would discard them before a source could read them.
void Recorder::installSignalHandlers() {
    assertOnControlQueue();
    if (!runtime_.handleSignals) return;
    std::weak_ptr<Recorder> weak = weak_from_this();
    for (int signo : {SIGINT, SIGTERM}) {
        // Both signals lead to the same orderly stop. A repeated signal has no further effect, as
        // `stopOnControlQueue` returns once stopping has begun.
        signalSources_.push_back(std::make_unique<dispatch::SignalSource>(signo, *controlQueue_, [weak] {
            if (auto self = weak.lock()) self->beginStop();
        }));
    }
}

// Ends the sources of new work first, then the capture, and only then finishes the files. The
// order matters: lengths are evened out while the writers are open, closing comes before moving,
// and the stopped event is sent last.
void Recorder::teardown() {
    assertOnControlQueue();
    paused_->setWriting(false);
    if (levelTimer_) levelTimer_->cancel();
    levelTimer_.reset();
    cancelAutomaticMicSwitch();
    for (auto& source : signalSources_) source->cancel();
    signalSources_.clear();
    if (systemTap_) systemTap_->stop();
    systemTap_.reset();
    if (micInput_) micInput_->stop();
    micInput_.reset();
    setMicAttachment(std::nullopt);
    // The recording's length ends with the capture, not with the checks and copies below.
    const double endedUptime = uptime();

    // Begins writing with nothing dropped, for a recording that ended before the gate released its
    // tracks.
    release(0, 0);
    auto [system, mic] = writers();
    if (system && mic) {
        try {
            // Needs both tracks. A failure is reported, and the files are still closed and moved.
            TrackSilence::equalizeLengths(*system, *mic, sampleRate);
        } catch (const std::exception& error) {
            emitError(std::string("silence write failed: ") + error.what(), false);
        }
    }
    // These paths lie in the meeting folder even when the writers used the scratch folder, because
    // settling moves the tracks there.
    const std::string systemPath = (options_.directory / "system.flac").string();
    const std::string micPath = (options_.directory / "mic.flac").string();
    if (system) system->close();
    if (mic) mic->close();
    // Asked after both closes, since closing is what can leave a failure behind.
    for (const protocol::ErrorEvent& event : closeFailureEvents(system.get(), mic.get())) emit(event);
    settleScratch();

    protocol::StoppedEvent stopped;
    stopped.micFramesWritten = mic ? mic->frames() : 0;
    stopped.systemFramesWritten = system ? system->frames() : 0;
    stopped.micBytes = mic ? static_cast<std::int64_t>(mic->bytesOnDisk()) : 0;
    stopped.systemBytes = system ? static_cast<std::int64_t>(system->bytesOnDisk()) : 0;
    {
        // A buffer that still arrives finds no writer from here on. The local pointers keep both
        // writers alive until this method returns.
        std::lock_guard guard(writerLock_);
        storedSystemWriter_.reset();
        storedMicWriter_.reset();
    }
    // Started at 100 s, paused from 110 to 130 and ended at 160, the recording reports a duration
    // of 60 and a pause of 20. The lower bound keeps the duration from going negative.
    stopped.durationS = std::max(0.0, endedUptime - startedUptime_);
    stopped.pausedS = pausedSeconds_;
    stopped.mic = micPath;
    stopped.system = systemPath;
    emit(stopped);
}

void Recorder::settleScratch() {
    assertOnControlQueue();
    if (!options_.scratchDirectory) return;
    // The lock on the scratch folder is still held during the move; the destructor releases it.
    const TrackMover::Result result = TrackMover::settle(*options_.scratchDirectory, options_.directory);
    for (const std::string& name : result.moved) {
        line("[track-move] track=" + name + " verified=1 to=" + options_.directory.string());
    }
    for (const std::string& failure : result.failures) {
        line("[track-move] failed " + failure);
        // Sent once for each failure, after which teardown still goes on to the stopped event.
        emitError("could not move the recording into the meeting folder: " + failure, true);
    }
}

std::vector<protocol::ErrorEvent> Recorder::closeFailureEvents(const TrackWriter* system, const TrackWriter* mic) {
    std::vector<const TrackWriter*> present;
    for (const TrackWriter* w : {system, mic}) {
        if (w) present.push_back(w);
    }
    // True when neither track has bytes on disk, and also when there are no writers, though the
    // loop below then adds nothing.
    const bool noAudio = std::all_of(present.begin(), present.end(), [](const TrackWriter* w) { return w->bytesOnDisk() == 0; });
    std::vector<protocol::ErrorEvent> events;
    for (const TrackWriter* w : present) {
        // The flag is true if the failing track holds data or nothing was recorded at all. A
        // system track of 0 bytes that fails beside a microphone track of 900 bytes gets false;
        // with both at 0, or with the failing one at 900, it gets true.
        if (auto failure = w->closeFailure()) events.emplace_back(*failure, noAudio || w->bytesOnDisk() > 0);
    }
    return events;
}

// ---------------------------------------------------------------------------------------
// Commands and the stop

void Recorder::beginStop() {
    // Only queues the stop, so it can be called from signal, reader and emitter callbacks, and
    // from a task on the control queue itself.
    std::weak_ptr<Recorder> weak = weak_from_this();
    controlQueue_->async([weak] {
        if (auto self = weak.lock()) self->stopOnControlQueue();
    });
}

void Recorder::stopOnControlQueue() {
    assertOnControlQueue();
    // Lets `finished_` be signalled once only, however many stop requests come in.
    if (stopping_) return;
    stopping_ = true;
    // Counts a pause that is still open: paused at 110 s and stopped at 130, it adds 20.
    if (pausedAt_) {
        pausedSeconds_ += uptime() - *pausedAt_;
        pausedAt_.reset();
    }
    finished_.signal();
}

void Recorder::handle(const protocol::Command& command) {
    std::weak_ptr<Recorder> weak = weak_from_this();
    // The command is copied, as the reference may not outlive the reader's callback.
    controlQueue_->async([weak, command] {
        if (auto self = weak.lock()) self->perform(command);
    });
}

void Recorder::perform(const protocol::Command& command) {
    assertOnControlQueue();
    // Commands still queued behind a stop are dropped.
    if (stopping_) return;
    using Kind = protocol::Command::Kind;
    switch (command.kind) {
    case Kind::pause:
        // A second pause is ignored, so `pausedAt_` keeps the moment the first one began.
        if (pausedAt_) return;
        pausedAt_ = uptime();
        paused_->setWriting(false);
        // Track health is judged afresh from now, with true marking the pause; resume does the
        // same with false, so the paused stretch does not count against a track.
        resetTrackHealthOnControlQueue(uptime(), true);
        emit(protocol::PausedEvent{});
        return;
    case Kind::resume:
        if (!pausedAt_) return;
        pausedSeconds_ += uptime() - *pausedAt_;
        pausedAt_.reset();
        resetTrackHealthOnControlQueue(uptime(), false);
        // Done before writing is let on again, so the pause is not taken for a gap in the
        // microphone's audio.
        if (micInput_) micInput_->rebaseGapAfterResume();
        paused_->setWriting(true);
        emit(protocol::ResumedEvent{});
        return;
    // Goes through the queue once more instead of stopping inside this task.
    case Kind::stop: beginStop(); return;
    case Kind::switchInput: userSwitch(command.uid); return;
    }
}

// ---------------------------------------------------------------------------------------
// The audio path and the start gate

void Recorder::consumeSystem(const media::PcmBuffer& buffer, std::uint64_t hostTime) { consume(buffer, hostTime, true); }

void Recorder::consumeMic(const media::PcmBuffer& buffer, std::uint64_t hostTime) { consume(buffer, hostTime, false); }

// Called from the inputs' callbacks, so it makes no control-queue check and reaches the writer
// through the lock. The gate hears of the buffer before the writer receives it.
void Recorder::consume(const media::PcmBuffer& buffer, std::uint64_t hostTime, bool isSystem) {
    if (gate_) gate_->report(hostTime, isSystem);
    // Only the first channel is metered. This happens during a pause too, as nothing here looks at
    // the pause state.
    if (const float* samples = buffer.channel(0)) {
        (isSystem ? systemMeter_ : micMeter_).add(samples, static_cast<std::int64_t>(buffer.frameLength()));
    }
    if (auto w = writer(isSystem)) {
        try {
            w->write(buffer);
        } catch (const std::exception& error) {
            // One failed write costs this buffer only; the next one is tried again.
            emitError(std::string(isSystem ? "system" : "mic") + " track write failed: " + error.what(), false);
        }
    }
    warnIfTrackWritesNothing(writer(isSystem), isSystem ? "system" : "mic", buffer);
}

void Recorder::release(std::int64_t dropSystem, std::int64_t dropMic) {
    std::vector<std::string> failures;
    // Each track is begun on its own, so a failure of the system track does not keep the
    // microphone track from starting.
    auto begin = [&](bool isSystem, std::int64_t drop) {
        auto w = writer(isSystem);
        if (!w) return;
        try {
            w->beginWriting(drop);
        } catch (const std::exception& error) {
            failures.push_back(std::string(isSystem ? "system: " : "mic: ") + error.what());
        }
    };
    begin(true, dropSystem);
    begin(false, dropMic);
    if (failures.empty()) return;
    std::string message = "track release failed: ";
    // Joins both failures into one message, such as "track release failed: system: A; mic: B".
    for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
    emitError(message, false);
}

// Puts silence in front of the track that started late, so that it lines up with its partner.
void Recorder::padLatePartner(StartGate::Track track, std::int64_t gapFrames) {
    auto [system, mic] = writers();
    const bool lateIsSystem = track == StartGate::Track::system;
    const auto& late = lateIsSystem ? system : mic;
    const auto& partner = lateIsSystem ? mic : system;
    if (!late || !partner) return;
    // The silence never exceeds what the partner holds: with a gap of 12,000 frames and 9,600 in
    // the partner, 9,600 are asked for; with a gap of 4,800 (0.1 s at 48 kHz), 4,800.
    const std::int64_t frames = std::min(partner->frames(), gapFrames);
    try {
        const std::int64_t written = late->writeLeadingSilence(frames);
        // Logs the count the writer reports beside the full gap, so a shortened padding shows.
        line("[start-gate] late " + std::string(rawValue(track)) + " track padded with " + std::to_string(written) +
             " frames of leading silence (gap " + std::to_string(gapFrames) + ")");
    } catch (const std::exception& error) {
        emitError(std::string("late track padding failed: ") + error.what(), false);
    }
}

} // namespace tolvek::engine
