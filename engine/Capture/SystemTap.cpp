/*
 * Records what the default output device plays: a process tap is joined with that device in a
 * private aggregate, whose IO callback converts each cycle to mono and passes it to the sink.
 * start() builds these parts in order and teardownResources() takes them down; a rebuild runs both
 * again when the device changes or buffers stop coming. Audio is handled on `queue`, while the
 * watchdog, the listeners and the rebuild attempts use `rebuildQueue`, and `lock` guards the state
 * they share. Queued callbacks hold the State weakly, so a pending one does not keep it alive.
 */
#include "engine/Capture/SystemTap.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "engine/Capture/DeviceAudio.h"
#include "engine/Capture/HostClock.h"
#include "engine/Capture/ListenerRegistration.h"
#include "engine/Capture/SystemProcessTable.h"
#include "engine/Capture/TapExclusions.h"
#include "engine/Capture/TapLayout.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"
#include "platform/crypto/RandomUUID.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/io/FileOutput.h"
#include "platform/text/ConfigText.h"
#include "platform/text/FloatText.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

namespace tolvek::engine {

using namespace tolvek::audio;
using AudioObjects::address;

namespace {

// A longer gap gets only this much silence: 30 x 48000 frames.
constexpr std::int64_t maximumRebuildPadFrames = 1'440'000; // 30 s
// The first try is included, so a rebuild waits at most twice.
constexpr int rebuildAttempts = 3;
constexpr double rebuildRetryDelay = 1.0; // seconds
constexpr double watchdogInterval = 1.0;  // seconds
constexpr double firstBufferDeadline = 3.0;
constexpr double bufferDeadline = 10.0;
// These reasons go into log lines and to the owner's callbacks, and attemptRebuild() compares
// against this one to count rebuilds that brought no audio.
constexpr const char* noFirstBuffer = "no_first_buffer_3s";
constexpr const char* noBuffers = "no_buffers_10s";
constexpr const char* deviceChange = "device_change";

// A text item of a list as the stderr lines quote it: in double quotes, with quotes,
// backslashes and control characters escaped so the line stays one line.
std::string quoted(const std::string& text) {
    // The replace handler matters: by default dump() throws on invalid UTF-8, and a log line must
    // not end a start.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T, class Format>
std::string listText(const std::vector<T>& items, Format format) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += format(items[i]);
    }
    return out + "]";
}

// Throws AudioError when the read fails. The value itself can still be kAudioObjectUnknown, which
// start() turns into an error and findRunningOutput() leaves out of its search.
AudioObjectID defaultOutputDevice() {
    return AudioObjects::read<std::uint32_t>(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultOutputDevice), 0,
                                             "read default output device");
}

bool routeDiffers(const protocol::OutputDeviceInfo& a, const protocol::OutputDeviceInfo& b) {
    return a.uid != b.uid || a.transport != b.transport || a.dataSourceID != b.dataSourceID;
}

} // namespace

// Must be owned by a shared_ptr: the callbacks take weak_from_this(), which would be empty
// otherwise and turn each of them into a no-op.
struct SystemTap::State : std::enable_shared_from_this<State> {
    Sink sink;
    Options options;
    // Both queues are borrowed; the SystemTap's runtime holds the owning pointers.
    dispatch::Executor* queue = nullptr;
    dispatch::Executor* rebuildQueue = nullptr;
    std::optional<ResponsibleApp::Lookups> lookups;
    std::function<void(const std::string&)> writeLine;

    // Guards the fields from here to `listeners`. The sink and the owner's callbacks are called
    // with it released, so they may call back into the tap.
    mutable std::mutex lock;
    AudioObjectID tapID = 0;
    AudioObjectID aggregateID = 0;
    std::optional<AudioDeviceIOProcID> ioProcID;
    // Shared so that a cycle in progress keeps its converter when a teardown resets this field.
    std::shared_ptr<MonoResampler> resampler;
    int firstTapBuffer = 0;
    std::optional<protocol::OutputDeviceInfo> outputRoute;
    // Set by requestRebuild() and cleared by finishRebuild(); requests made in between are
    // dropped, not queued.
    bool rebuilding = false;
    bool stopped = false;
    // Outlives a teardown, because the gap after a rebuild is measured from the old tap's last
    // audio.
    std::optional<std::uint64_t> lastBufferEndHostTime;
    bool awaitingRebuildGap = false;
    // In seconds of the rebuild queue's clock. start() and finishRebuild() also move it forward,
    // so the watchdog counts from them when no buffer has come since.
    double lastBufferAt = 0;
    // Covers the whole life of the State, not just the current tap; a rebuild does not clear it.
    bool hasEverReceivedBuffer = false;
    double activeTapStartedAt = 0;
    bool didLogFirstBufferForTap = false;
    LivenessState livenessState;
    std::unique_ptr<dispatch::Timer> livenessTimer;
    std::vector<ListenerRegistration> listeners;

    DeviceAudio::BufferView view; // used on `queue` only

    double now() const { return rebuildQueue->now(); }
    void line(const std::string& message) const { writeLine("[systemtap] " + message + "\n"); }
    void diagnostic(const std::string& message) const {
        if (options.diagnostics) line(message);
    }
    bool isStopped() const {
        std::lock_guard guard(lock);
        return stopped;
    }
    void reportError(const std::string& message, bool fatal) const {
        if (options.onError) options.onError(message, fatal);
    }

    Attachment start();
    void stop();
    void teardownResources();
    AudioObjectID createProcessTap();
    AudioObjectID createAggregateDevice(const std::string& outputUID, const std::string& tapUID);
    void startIOProc(AudioObjectID aggregate);
    void handle(const AudioBufferList& input, const AudioTimeStamp& inputTime);
    void padRebuildGap(std::uint64_t hostTime);

    void startWatchdog();
    void tick();
    // Has three outcomes: running, not running, and unknown when `error` is set. tick() treats
    // unknown like running, so a failed read does not switch the watchdog off.
    struct OutputSearch {
        bool running = false;
        std::optional<AudioError> error;
    };
    OutputSearch findRunningOutput(AudioObjectID ownAggregate) const;

    // The expected values are the watchdog's snapshot; a null value skips that check, as device
    // changes do.
    void requestRebuild(const std::string& reason, std::optional<bool> expectedEverReceived,
                        std::optional<double> expectedLastBufferAt);
    void rebuild(const std::string& reason);
    void attemptRebuild(const std::string& reason, int attempt);
    void finishRebuild();

    void addListeners(AudioObjectID device);
    void addListener(AudioObjectID object, const AudioObjectPropertyAddress& where, PropertyListener listener);
    void removeListeners();
    void refreshOutputRoute();
    void publishOutputRoute(const protocol::OutputDeviceInfo& route);
};

// ---------------------------------------------------------------------------------------
// Owner's calls

void SystemTap::Options::validate() const {
    TapExclusions::requireBundleIDs("SystemTap::Options.excludedBundleIDs", excludedBundleIDs);
}

std::string SystemTap::Options::description() const {
    return text::ConfigText("SystemTap::Options")
        .field("diagnostics", diagnostics)
        .field("excludedBundleIDs", excludedBundleIDs)
        .presence("onRebuild", bool(onRebuild))
        .presence("onTapFormat", bool(onTapFormat))
        .presence("onError", bool(onError))
        .presence("onOutputRoute", bool(onOutputRoute))
        .str();
}

SystemTap::SystemTap(Sink sink) : SystemTap(std::move(sink), Options{}) {}

SystemTap::SystemTap(Sink sink, Options options, Runtime runtime) : state_(std::make_shared<State>()), runtime_(std::move(runtime)) {
    if (!runtime_.queue) runtime_.queue = std::make_shared<dispatch::SerialQueue>("dev.tolvek.core.system-tap");
    if (!runtime_.rebuildQueue) {
        runtime_.rebuildQueue = std::make_shared<dispatch::SerialQueue>("dev.tolvek.core.system-tap.rebuild");
    }
    State& s = *state_;
    s.sink = std::move(sink);
    s.options = std::move(options);
    s.queue = runtime_.queue.get();
    s.rebuildQueue = runtime_.rebuildQueue.get();
    // When absent, each new tap makes its own lookups over the running system, so desktop entries
    // are read again for it.
    s.lookups = runtime_.lookups;
    s.writeLine = runtime_.writeLine ? runtime_.writeLine : io::writeToStandardError;
    // now() asks the rebuild queue, so this has to follow the assignment of that pointer.
    s.lastBufferAt = s.activeTapStartedAt = s.now();
}

SystemTap::~SystemTap() { state_->stop(); }

SystemTap::Attachment SystemTap::start() { return state_->start(); }

void SystemTap::stop() { state_->stop(); }

void SystemTap::teardownResources() { state_->teardownResources(); }

void SystemTap::State::stop() {
    {
        std::lock_guard guard(lock);
        // Set before the teardown, so a queued rebuild gives up when it runs. One that is already
        // inside start() checks the flag afterwards and takes down what it built.
        stopped = true;
    }
    teardownResources();
}

// ---------------------------------------------------------------------------------------
// Start and teardown

SystemTap::Attachment SystemTap::State::start() {
    const AudioObjectID device = defaultOutputDevice();
    if (device == kAudioObjectUnknown) throw AudioError("resolve default output device", kAudioHardwareBadDeviceError);
    const std::string uid = AudioObjects::string(device, address(kAudioDevicePropertyDeviceUID), "read device UID");
    const std::string name = AudioObjects::string(device, address(kAudioObjectPropertyName), "read object name");
    const protocol::OutputDeviceInfo route = AudioObjects::outputDeviceInfo(device);
    diagnostic("default output device: " + name + " uid=" + uid + " id=" + std::to_string(device));

    try {
        const AudioObjectID tap = createProcessTap();
        {
            // Recorded before the next step that can throw, because the teardown in the catch
            // block finds the tap only through this field.
            std::lock_guard guard(lock);
            tapID = tap;
        }
        const std::string tapUID = AudioObjects::string(tap, address(kAudioTapPropertyUID), "read tap UID");
        const AudioStreamBasicDescription tapFormat =
            DeviceAudio::readFormat(tap, address(kAudioTapPropertyFormat), "read tap format");

        const AudioObjectID aggregate = createAggregateDevice(uid, tapUID);
        {
            std::lock_guard guard(lock);
            aggregateID = aggregate;
        }
        const AudioObjects::StreamLayout input = AudioObjects::streamLayout(aggregate, kAudioObjectPropertyScopeInput);
        double aggregateRate = 0;
        std::vector<AudioStreamBasicDescription> formats;
        int mainDeviceInputBuffers = 0;
        // This read and the two after it are optional: a failure leaves the rate at 0, the formats
        // empty or the buffer count at 0, and planning goes on with that. A failure to read the
        // aggregate's own layout above ends the start.
        try {
            aggregateRate =
                AudioObjects::read<double>(aggregate, address(kAudioDevicePropertyNominalSampleRate), 0, "read nominal sample rate");
        } catch (const AudioError&) {
        }
        try {
            formats = AudioObjects::streamFormats(aggregate, kAudioObjectPropertyScopeInput);
        } catch (const AudioError&) {
        }
        try {
            mainDeviceInputBuffers = AudioObjects::streamLayout(device, kAudioObjectPropertyScopeInput).buffers;
        } catch (const AudioError&) {
        }

        // The aggregate can carry the output device's own inputs beside the tap, so the plan works
        // out which buffers belong to the tap and in what format.
        const TapLayout layout = TapLayout::plan(tapFormat, input.buffers, formats, mainDeviceInputBuffers, aggregateRate);
        std::shared_ptr<MonoResampler> converter =
            DeviceAudio::makeResampler(layout.sourceFormat, layout.tapBuffers, DeviceAudio::maximumSourceFrames);
        {
            // The converter has to be in place before the IO callback starts, since handle() drops
            // cycles while there is none. Resetting the times gives the new tap a full deadline.
            std::lock_guard guard(lock);
            resampler = std::move(converter);
            firstTapBuffer = layout.firstTapBuffer;
            lastBufferAt = activeTapStartedAt = now();
            didLogFirstBufferForTap = false;
        }

        char flags[16];
        std::snprintf(flags, sizeof flags, "%x", tapFormat.mFormatFlags);
        diagnostic("tap format: " + std::to_string(tapFormat.mChannelsPerFrame) + "ch " + text::swiftText(tapFormat.mSampleRate) +
                   "Hz flags 0x" + flags);
        diagnostic("aggregate: " + text::swiftText(aggregateRate) + "Hz, " + std::to_string(input.buffers) + " input buffers (" +
                   std::to_string(input.channels) + " channels), main sub-device contributes " +
                   std::to_string(mainDeviceInputBuffers));
        diagnostic("source: " + std::to_string(layout.sourceFormat.mChannelsPerFrame) + "ch " +
                   text::swiftText(layout.sourceFormat.mSampleRate) + "Hz from buffer " + std::to_string(layout.firstTapBuffer) +
                   " across " + std::to_string(layout.tapBuffers));

        startIOProc(aggregate);
        // On the first start this only stores the route. On a rebuild it can report a route that
        // changed in the meantime.
        publishOutputRoute(route);
        addListeners(device);
        // Read once more now that the listeners are in place, so a change between the first read
        // and their registration is not missed.
        refreshOutputRoute();
        startWatchdog();

        Attachment attachment;
        attachment.mainDeviceUID = uid;
        attachment.mainDeviceName = name;
        attachment.outputDevice = route;
        protocol::TapDiagnostics& d = attachment.tap;
        d.tapReportedRate = tapFormat.mSampleRate;
        d.tapReportedChannels = tapFormat.mChannelsPerFrame;
        d.aggregateRate = aggregateRate;
        d.sourceRate = layout.sourceFormat.mSampleRate;
        d.sourceChannels = layout.sourceFormat.mChannelsPerFrame;
        // The format flag marks the opposite case, so a clear bit means interleaved.
        d.sourceInterleaved = (layout.sourceFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
        d.aggregateInputBuffers = input.buffers;
        d.mainDeviceInputBuffers = mainDeviceInputBuffers;
        d.firstTapBuffer = layout.firstTapBuffer;
        d.tapBuffers = layout.tapBuffers;
        return attachment;
    } catch (...) {
        teardownResources();
        throw;
    }
}

AudioObjectID SystemTap::State::createProcessTap() {
    // Resolved for each tap rather than once, since the exclusions are given as process objects
    // and those change as processes come and go.
    const TapExclusions exclusions =
        TapExclusions::resolve(options.excludedBundleIDs, TapExclusions::currentProcessObjects, TapExclusions::readProcess,
                               lookups ? *lookups : SystemProcessTable::lookups());
    diagnostic("exclusions: bundles=" + listText(exclusions.bundleIDs, quoted) +
               " objects=" + listText(exclusions.processObjects, [](AudioObjectID id) { return std::to_string(id); }));

    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses(exclusions.processObjects);
    description.name = "Tolvek System Tap";
    description.isPrivate = true;
    // What is tapped stays audible on the output device.
    description.muteBehavior = TapMuteBehavior::unmuted;
    description.bundleIDs = exclusions.bundleIDs;
    description.isProcessRestoreEnabled = false;

    auto audio = backend();
    AudioObjectID tap = kAudioObjectUnknown;
    OSStatus status = audio->createProcessTap(description, tap);
    // A success status without an object counts as a failure too.
    if (status != kAudioHardwareNoError || tap == kAudioObjectUnknown) {
        throw AudioError("create process tap with exclusions", status);
    }
    try {
        // Reads the description back from the new tap and checks it against the exclusions before
        // any audio is taken. The tap is not in `tapID` yet, so the teardown could not find it and
        // the catch block destroys it here.
        exclusions.verify(TapExclusions::readDescription(tap));
    } catch (...) {
        audio->destroyProcessTap(tap);
        throw;
    }
    return tap;
}

AudioObjectID SystemTap::State::createAggregateDevice(const std::string& outputUID, const std::string& tapUID) {
    AudioDictionary subdevice = AudioDictionary::object();
    subdevice["uid"] = outputUID;
    // The output device is the aggregate's clock, so it needs no drift correction; the tap is
    // corrected to follow it.
    subdevice["drift"] = 0;
    AudioDictionary tapEntry = AudioDictionary::object();
    tapEntry["uid"] = tapUID;
    tapEntry["drift"] = 1;
    AudioDictionary description = AudioDictionary::object();
    description["name"] = "Tolvek System Capture";
    // A fresh identifier each time keeps a rebuilt aggregate from clashing with the one before it.
    description["uid"] = "dev.tolvek.core.aggregate." + crypto::randomUUID();
    description["master"] = outputUID;
    description["private"] = true;
    description["stacked"] = false;
    description["tapautostart"] = true;
    description["subdevices"] = AudioDictionary::array({subdevice});
    description["taps"] = AudioDictionary::array({tapEntry});

    AudioObjectID aggregate = kAudioObjectUnknown;
    OSStatus status = backend()->createAggregateDevice(description, aggregate);
    if (status != kAudioHardwareNoError || aggregate == kAudioObjectUnknown) {
        throw AudioError("create private aggregate device", status);
    }
    return aggregate;
}

void SystemTap::State::startIOProc(AudioObjectID aggregate) {
    auto audio = backend();
    std::weak_ptr<State> weak = weak_from_this();
    AudioDeviceIOProcID proc = 0;
    OSStatus status = audio->createIOProc(
        aggregate, *queue,
        [weak](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp& inputTime, AudioBufferList&,
               const AudioTimeStamp&) {
            // Cycles that arrive after the State is gone are ignored.
            if (auto self = weak.lock()) self->handle(input, inputTime);
        },
        proc);
    if (status != kAudioHardwareNoError || proc == 0) throw AudioError("create aggregate IOProc", status);
    // Any non-zero status is a failure. The callback is not in `ioProcID` yet, so it has to be
    // destroyed here.
    if (OSStatus started = audio->startDevice(aggregate, proc)) {
        audio->destroyIOProc(aggregate, proc);
        throw AudioError("start aggregate device", started);
    }
    // Set only once the device runs; until then tick() returns early and has nothing to judge.
    std::lock_guard guard(lock);
    ioProcID = proc;
}

// Takes every handle out of the state under the lock and releases it afterwards, so a second call
// finds nothing left to do. That lets stop(), a failed start() and each rebuild attempt call it
// freely, also on a half-built tap.
void SystemTap::State::teardownResources() {
    removeListeners();
    std::unique_ptr<dispatch::Timer> timer;
    AudioObjectID tap;
    AudioObjectID aggregate;
    std::optional<AudioDeviceIOProcID> proc;
    {
        std::lock_guard guard(lock);
        timer = std::move(livenessTimer);
        tap = std::exchange(tapID, 0);
        aggregate = std::exchange(aggregateID, 0);
        proc = std::exchange(ioProcID, std::nullopt);
        // From here on handle() drops cycles that still arrive, even before the device has
        // stopped.
        resampler.reset();
    }
    timer.reset(); // cancels it
    auto audio = backend();
    if (aggregate != kAudioObjectUnknown) {
        // Taken down in reverse order of building: the callback is stopped and destroyed before
        // its aggregate, and the aggregate before the tap it refers to.
        if (proc) {
            audio->stopDevice(aggregate, *proc);
            audio->destroyIOProc(aggregate, *proc);
        }
        audio->destroyAggregateDevice(aggregate);
    }
    if (tap != kAudioObjectUnknown) audio->destroyProcessTap(tap);
}

// ---------------------------------------------------------------------------------------
// Audio

void SystemTap::State::handle(const AudioBufferList& input, const AudioTimeStamp& inputTime) {
    int first;
    std::shared_ptr<MonoResampler> converter;
    {
        // Both values are copied together, so the buffer index belongs to the same layout as the
        // converter.
        std::lock_guard guard(lock);
        first = firstTapBuffer;
        converter = resampler;
    }
    if (!converter) return;
    const media::PcmBuffer* mono = converter->mono(view(input), first);
    // Such a cycle does not count as a received buffer, so it neither resets the watchdog nor ends
    // the wait for the first buffer.
    if (!mono) return;
    // The gate and the rebuild padding count from the block's own start.
    const std::uint64_t hostTime = converter->blockHostTime(inputTime.mHostTime);
    // Comes before the sink call below, so the silence reaches the sink ahead of the audio that
    // follows it.
    padRebuildGap(hostTime);

    std::optional<long long> firstBufferMs;
    {
        std::lock_guard guard(lock);
        const double arrived = now();
        lastBufferAt = arrived;
        hasEverReceivedBuffer = true;
        if (!didLogFirstBufferForTap) {
            didLogFirstBufferForTap = true;
            // Measured from the start of this tap, not of the recording: an arrival 0.25 s after
            // it logs 250.
            firstBufferMs = std::llround((arrived - activeTapStartedAt) * 1000.0);
        }
    }
    if (firstBufferMs) line("first_buffer_ms=" + std::to_string(*firstBufferMs));
    sink(*mono, hostTime);
    // A block of 480 frames lasts 0.01 s, which is 10,000,000 ticks at 1e-9 seconds per tick. The
    // sum below is where padRebuildGap() would begin its silence.
    const double ticks = static_cast<double>(mono->frameLength()) / 48000.0 / HostClock::secondsPerTick();
    std::lock_guard guard(lock);
    lastBufferEndHostTime = hostTime + static_cast<std::uint64_t>(std::llround(ticks));
}

// The first buffer after a rebuild follows a hole in the audio; silence keeps the track in
// step with the host clock.
void SystemTap::State::padRebuildGap(std::uint64_t hostTime) {
    bool awaiting;
    std::optional<std::uint64_t> end;
    {
        std::lock_guard guard(lock);
        // Cleared even when no silence follows, so only the first block after a rebuild is
        // considered.
        awaiting = std::exchange(awaitingRebuildGap, false);
        end = lastBufferEndHostTime;
    }
    // Without earlier audio there is no gap to measure. The comparison also keeps the unsigned
    // subtraction below from wrapping round.
    if (!awaiting || !end || *end >= hostTime) return;
    const double secondsPerTick = HostClock::secondsPerTick();
    // A gap of 500,000,000 ticks at 1e-9 seconds per tick is 0.5 s, so 24000 frames.
    std::int64_t frames = std::llround(static_cast<double>(hostTime - *end) * secondsPerTick * 48000.0);
    if (frames < 1) return;
    frames = std::min(frames, maximumRebuildPadFrames);
    diagnostic("padding rebuild gap with " + std::to_string(frames) + " frames of silence");
    // The silence begins where the old audio ended. After a 40 s gap it covers the first 30 s, and
    // the remaining 10 s stay unfilled.
    SilenceFill::deliver(frames, *end, secondsPerTick, sink);
}

// ---------------------------------------------------------------------------------------
// Watchdog

void SystemTap::State::startWatchdog() {
    std::weak_ptr<State> weak = weak_from_this();
    std::lock_guard guard(lock);
    // A running timer is kept. teardownResources() removes it, so each rebuild gets a new one.
    if (livenessTimer) return;
    livenessTimer = std::make_unique<dispatch::Timer>(*rebuildQueue);
    livenessTimer->scheduleRepeating(watchdogInterval, watchdogInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

// Answers whether any output device other than the tap's own aggregate is playing, trying the
// default output first and stopping at the first hit. One failed read ends the search with its
// error, even if devices remain unasked.
SystemTap::State::OutputSearch SystemTap::State::findRunningOutput(AudioObjectID ownAggregate) const {
    try {
        const AudioObjectID defaultOutput = defaultOutputDevice();
        const std::vector<AudioObjectID> devices = AudioObjects::objectIDs(
            kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), "read device list", AudioObjects::listReadAttempts);
        std::vector<AudioObjectID> candidates;
        if (defaultOutput != kAudioObjectUnknown) candidates.push_back(defaultOutput);
        for (AudioObjectID id : devices) {
            if (id != defaultOutput) candidates.push_back(id);
        }
        for (AudioObjectID candidate : candidates) {
            // The tap's own aggregate runs because of the tap itself.
            if (candidate == ownAggregate || std::find(devices.begin(), devices.end(), candidate) == devices.end()) {
                continue;
            }
            // A device without output channels may be running for a recording and says nothing
            // about playback.
            if (AudioObjects::streamLayout(candidate, kAudioObjectPropertyScopeOutput).channels == 0) continue;
            if (AudioObjects::read<std::uint32_t>(candidate, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 0,
                                                  "read output device running state") != 0) {
                return {true, std::nullopt};
            }
        }
        return {};
    } catch (const AudioError& error) {
        return {false, error};
    }
}

// Takes a snapshot under the lock, queries the devices without it so that audio handling is not
// held up, then takes the lock again to judge. Buffers may arrive in between, which is why
// requestRebuild() is given the snapshot to compare.
void SystemTap::State::tick() {
    double last;
    bool everReceived;
    AudioObjectID aggregate;
    int fruitlessRebuilds;
    {
        std::lock_guard guard(lock);
        last = lastBufferAt;
        if (!ioProcID || stopped) return;
        everReceived = hasEverReceivedBuffer;
        aggregate = aggregateID;
        fruitlessRebuilds = livenessState.successfulNoFirstBufferRebuilds;
    }
    const double current = now();
    const OutputSearch search = findRunningOutput(aggregate);

    bool idle = false;
    bool firstOfIdleStretch = false;
    std::optional<std::string> readError;
    double elapsed = 0;
    {
        std::lock_guard guard(lock);
        LivenessState& state = livenessState;
        if (!search.running && !search.error) {
            // A silent machine never triggers a rebuild, however long the silence.
            idle = true;
            // Forgotten during silence, so the next stretch of playback counts from its own
            // beginning.
            state.outputRunningSince.reset();
            firstOfIdleStretch = !state.didLogIdleStretch;
            state.didLogIdleStretch = true;
            state.didLogReadError = false;
        } else {
            if (search.running) {
                state.didLogReadError = false;
            } else {
                // Only the first failure of a run of failures is reported.
                if (!state.didLogReadError) readError = search.error->description();
                state.didLogReadError = true;
            }
            // Set at the first tick that finds playback, or that cannot tell, and kept until the
            // machine is silent again.
            if (!state.outputRunningSince) state.outputRunningSince = current;
            state.didLogIdleStretch = false;
            // Counts from the later of the two moments. With the last buffer at 100 s, playback
            // seen since 160 s and the time now 165 s, this is 5 s; counting from the buffer alone
            // would give 65 s and force a rebuild as soon as playback resumes.
            elapsed = current - std::max(last, *state.outputRunningSince);
        }
    }
    if (idle) {
        if (firstOfIdleStretch) diagnostic("no output device running; suppressing no-buffer watchdog for this silent stretch");
        return;
    }
    if (readError) reportError("output device liveness read failed; keeping watchdog active: " + *readError, false);

    // While no buffer has ever come, the first two rebuilds follow after 3 s each and the third
    // after 10 s. The third has the other reason, which sets the count back to 0, so the pattern
    // starts over. Once any buffer has come, the limit stays at 10 s.
    const double threshold = fruitlessRebuilds > 1 || everReceived ? bufferDeadline : firstBufferDeadline;
    if (elapsed < threshold) return;
    const char* reason = everReceived ? noBuffers : (fruitlessRebuilds < 2 ? noFirstBuffer : noBuffers);
    requestRebuild(reason, everReceived, last);
}

// ---------------------------------------------------------------------------------------
// Rebuild

void SystemTap::State::requestRebuild(const std::string& reason, std::optional<bool> expectedEverReceived,
                                      std::optional<double> expectedLastBufferAt) {
    {
        std::lock_guard guard(lock);
        if (expectedEverReceived && *expectedEverReceived != hasEverReceivedBuffer) return;
        // A buffer that arrived since the watchdog looked cancels its request.
        if (expectedLastBufferAt && *expectedLastBufferAt != lastBufferAt) return;
        if (rebuilding || stopped) return;
        // Stays set until finishRebuild(), so each way out of a rebuild has to call it; otherwise
        // every later request would be dropped.
        rebuilding = true;
    }
    std::weak_ptr<State> weak = weak_from_this();
    // Queued rather than run here, because the caller may be the watchdog's own tick and a rebuild
    // destroys that timer.
    rebuildQueue->async([weak, reason] {
        if (auto self = weak.lock()) self->rebuild(reason);
    });
}

void SystemTap::State::rebuild(const std::string& reason) {
    line("rebuild start reason=" + reason);
    // stop() may have been called between the request and this step.
    if (isStopped()) {
        finishRebuild();
        return;
    }
    attemptRebuild(reason, 1);
}

// The wait between attempts is a delayed step on the rebuild queue rather than a sleep, so
// it runs on the queue's clock; nothing else is registered on the queue meanwhile.
void SystemTap::State::attemptRebuild(const std::string& reason, int attempt) {
    // On the first attempt this removes the old tap; later ones normally find nothing left, as a
    // failed start() has cleaned up after itself.
    teardownResources();
    {
        std::lock_guard guard(lock);
        // Set before start(), because the new tap's first buffer can arrive before start()
        // returns.
        awaitingRebuildGap = true;
    }
    std::optional<Attachment> attachment;
    std::string failure;
    try {
        attachment = start();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!attachment) {
        diagnostic("rebuild attempt " + std::to_string(attempt) + " failed: " + failure);
        if (attempt >= rebuildAttempts) {
            // Reported as fatal because the failed start has also removed the timer and the
            // listeners, so nothing is left that would ask for another rebuild.
            reportError("tap rebuild failed after " + std::to_string(rebuildAttempts) + " attempts: " + failure, true);
            finishRebuild();
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        rebuildQueue->asyncAfter(rebuildRetryDelay, [weak, reason, attempt] {
            auto self = weak.lock();
            if (!self) return;
            if (self->isStopped()) {
                self->finishRebuild();
                return;
            }
            self->attemptRebuild(reason, attempt + 1);
        });
        return;
    }

    if (options.onTapFormat) options.onTapFormat("rebuild_" + reason, attachment->mainDeviceName, attachment->tap);
    // When stop() ran during start(), its teardown may have come before some of these parts
    // existed, so they are released here.
    if (isStopped()) {
        teardownResources();
        finishRebuild();
        return;
    }
    {
        std::lock_guard guard(lock);
        // Counts rebuilds in a row that worked but followed a missing first buffer; tick() reads
        // it to choose its deadline and reason. Received audio or any other reason sets it to 0.
        int& count = livenessState.successfulNoFirstBufferRebuilds;
        if (hasEverReceivedBuffer) {
            count = 0;
        } else {
            count = reason == noFirstBuffer ? count + 1 : 0;
        }
    }
    // `rebuilding` is still set here, so a rebuild requested during this callback is dropped.
    if (options.onRebuild) options.onRebuild(reason);
    finishRebuild();
}

void SystemTap::State::finishRebuild() {
    std::lock_guard guard(lock);
    rebuilding = false;
    // Gives the new tap, or the time after a failure, a fresh count that leaves out the rebuild
    // itself.
    lastBufferAt = now();
}

// ---------------------------------------------------------------------------------------
// Listeners and the output route

void SystemTap::State::addListeners(AudioObjectID device) {
    std::weak_ptr<State> weak = weak_from_this();
    // Passes no expected values, so the request stands even if buffers are still arriving. Several
    // changes at once lead to one rebuild, as requestRebuild() drops those that come while one is
    // pending.
    auto rebuildOnChange = [weak] {
        if (auto self = weak.lock()) self->requestRebuild(deviceChange, std::nullopt, std::nullopt);
    };
    addListener(device, address(kAudioDevicePropertyNominalSampleRate), rebuildOnChange);
    addListener(device, address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput), rebuildOnChange);
    // A new data source on the same device changes only the route, so the tap keeps running.
    addListener(device, address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), [weak] {
        if (auto self = weak.lock()) self->refreshOutputRoute();
    });
    addListener(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultOutputDevice), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The route is reported before the rebuild is requested, so the owner hears of the new
        // device even if rebuilding fails.
        self->refreshOutputRoute();
        self->requestRebuild(deviceChange, std::nullopt, std::nullopt);
    });
}

void SystemTap::State::addListener(AudioObjectID object, const AudioObjectPropertyAddress& where, PropertyListener listener) {
    auto registration = ListenerRegistration::add(object, where, *rebuildQueue, std::move(listener));
    // A listener that cannot be added is left out and the start goes on without it.
    if (!registration) return;
    std::lock_guard guard(lock);
    listeners.push_back(*registration);
}

void SystemTap::State::removeListeners() {
    std::vector<ListenerRegistration> registered;
    {
        std::lock_guard guard(lock);
        // The list is emptied under the lock and the removals run without it, since the listeners'
        // callbacks take the same lock.
        registered.swap(listeners);
    }
    for (const ListenerRegistration& registration : registered) registration.remove();
}

void SystemTap::State::refreshOutputRoute() {
    protocol::OutputDeviceInfo route;
    try {
        route = AudioObjects::outputDeviceInfo(defaultOutputDevice());
    } catch (const AudioError& error) {
        // The default output can vanish between its change and this read (a sink unloaded
        // while the server picks the next one); the change that follows brings the new route.
        if (error.status == kAudioHardwareBadObjectError) return;
        reportError("output route read failed: " + error.description(), false);
        return;
    }
    publishOutputRoute(route);
}

// Only a change of device, transport or data source is news; the first route of the tap's
// life is the owner's already (from the attachment).
void SystemTap::State::publishOutputRoute(const protocol::OutputDeviceInfo& route) {
    std::optional<protocol::OutputDeviceInfo> previous;
    bool isStopped;
    {
        std::lock_guard guard(lock);
        // Reading the old route and storing the new one is a single locked step, so two callers
        // with the same new route cannot both report it.
        previous = std::exchange(outputRoute, route);
        isStopped = stopped;
    }
    if (isStopped || !previous || !routeDiffers(*previous, route)) return;
    if (options.onOutputRoute) options.onOutputRoute(route);
}

} // namespace tolvek::engine
