/*
 * Runs microphone capture on one device at a time and delivers mono blocks with their host times.
 * attach() reads the format, builds the converter, creates and starts the I/O procedure, then adds
 * the listeners; from there the device's callbacks go through handle() to the sink. A generation
 * number, raised by each attach, switch and stop, ties callbacks to their attachment, so late ones
 * are dropped. The audio layer is called with the lock released, since handle() and the liveness
 * listener take that same lock.
 */
#include "engine/Capture/MicInput.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "engine/Capture/DeviceAudio.h"
#include "engine/Capture/HostClock.h"
#include "engine/Capture/ListenerRegistration.h"
#include "engine/Capture/LockOrder.h"
#include "engine/Capture/MicGapTracker.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"
#include "platform/dispatch/SerialQueue.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvek::engine {

using namespace tolvek::audio;

namespace {
constexpr const char* deviceLost = "device_lost";
} // namespace

// Shared so that the audio and listener callbacks can hold weak pointers: one that fires after the
// state is gone does nothing. The members from `deviceID` to `activeListener` are guarded by
// `lock`.
struct MicInput::State : std::enable_shared_from_this<State> {
    AvailabilityAction onAvailabilityChanged;
    Sink sink;
    dispatch::Executor* queue = nullptr;
    dispatch::Executor* listenerQueue = nullptr;
    std::function<std::uint64_t()> hostNow;

    mutable OrderedMutex lock{LockRank::micInput};
    AudioObjectID deviceID = 0;
    std::optional<AudioDeviceIOProcID> ioProcID;
    // The attached device went away (or came back) since it was attached: its capture
    // ended with it, even while the procedure stays registered.
    bool deviceWentAway = false;
    std::shared_ptr<MonoResampler> resampler;
    // The first start takes it to 1; a switch raises it to 2 before the teardown and to 3 on
    // attaching, so a callback that carries 1 no longer matches.
    std::uint64_t generation = 0;
    MicGapTracker gapTracker;
    // The device list and the default input: a refresh may find an input to take up.
    std::vector<ListenerRegistration> systemListeners;
    std::optional<ListenerRegistration> activeListener;

    DeviceAudio::BufferView view; // used on `queue` only

    Attachment attach(const InputDevice& device);
    void clearFailedAttachment(std::uint64_t failed);
    void teardownCapture();
    void handle(const AudioBufferList& input, const AudioTimeStamp& inputTime, std::uint64_t callGeneration);
    PropertyListener availabilityListener();
    void addSystemListener();
    void addActiveListener(AudioObjectID device, std::uint64_t attached);
    void removeSystemListener();
    void removeActiveListener();
};

MicInput::MicInput(AvailabilityAction onAvailabilityChanged, Sink sink, Runtime runtime)
    : state_(std::make_shared<State>()), runtime_(std::move(runtime)) {
    if (!runtime_.queue) runtime_.queue = std::make_shared<dispatch::SerialQueue>("dev.tolvek.core.mic-input");
    if (!runtime_.listenerQueue) {
        runtime_.listenerQueue = std::make_shared<dispatch::SerialQueue>("dev.tolvek.core.mic-input.listeners");
    }
    state_->onAvailabilityChanged = std::move(onAvailabilityChanged);
    state_->sink = std::move(sink);
    // The state keeps bare pointers to the queues; `runtime_` owns them.
    state_->queue = runtime_.queue.get();
    state_->listenerQueue = runtime_.listenerQueue.get();
    state_->hostNow = runtime_.hostNow ? runtime_.hostNow : [] { return HostClock::now(); };
}

MicInput::~MicInput() { stop(); }

MicInput::Attachment MicInput::start(const InputDevice& device) { return state_->attach(device); }

MicInput::Attachment MicInput::switchDevice(const InputDevice& device) {
    {
        std::lock_guard guard(state_->lock);
        // Raised before the teardown, so buffers the old device still hands over are dropped. The
        // flag below is set here too and outlives a failed attach, which leaves the gap pending
        // for the next switch.
        ++state_->generation;
        state_->gapTracker.awaitingReplacement = true;
    }
    state_->teardownCapture();
    return state_->attach(device);
}

void MicInput::stop() {
    {
        std::lock_guard guard(state_->lock);
        ++state_->generation;
    }
    state_->teardownCapture();
    // Only a full stop drops these; a switch keeps them, so an input that turns up after a failed
    // switch is still reported.
    state_->removeSystemListener();
}

bool MicInput::isCaptureLive() const {
    std::lock_guard guard(state_->lock);
    return state_->ioProcID.has_value() && !state_->deviceWentAway;
}

void MicInput::rebaseGapAfterResume() {
    std::lock_guard guard(state_->lock);
    // With the last buffer ending at 1 s, a resume at 10 s and a new block starting at 10.2 s, the
    // fill is 0.2 s, or 9600 frames, instead of 9.2 s.
    if (state_->gapTracker.awaitingReplacement) state_->gapTracker.lastBufferEndHostTime = state_->hostNow();
}

MicInput::Attachment MicInput::State::attach(const InputDevice& device) {
    // Reading the format and building the converter can both throw, and they run before any field
    // changes, so a failure here leaves nothing to undo.
    const AudioStreamBasicDescription format =
        DeviceAudio::readFormat(device.id, AudioObjects::address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput),
                                "read microphone input format");
    std::shared_ptr<MonoResampler> converter = DeviceAudio::makeResampler(format, std::nullopt, DeviceAudio::maximumSourceFrames);

    std::uint64_t attached;
    {
        // Set before the procedure exists, because its first callback may come before this method
        // returns and needs a matching generation and a converter.
        std::lock_guard guard(lock);
        deviceID = device.id;
        resampler = std::move(converter);
        attached = ++generation;
    }

    auto audio = backend();
    std::weak_ptr<State> weak = weak_from_this();
    AudioDeviceIOProcID proc = 0;
    OSStatus status = audio->createIOProc(
        device.id, *queue,
        [weak, attached](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp& inputTime, AudioBufferList&,
                         const AudioTimeStamp&) {
            if (auto self = weak.lock()) self->handle(input, inputTime, attached);
        },
        proc);
    if (status != kAudioHardwareNoError || proc == 0) {
        clearFailedAttachment(attached);
        throw AudioError("create microphone IOProc", status);
    }
    // On failure the procedure is destroyed right here, because its id has not been stored yet and
    // teardownCapture() could not find it.
    if (OSStatus started = audio->startDevice(device.id, proc)) {
        audio->destroyIOProc(device.id, proc);
        clearFailedAttachment(attached);
        throw AudioError("start microphone device", started);
    }
    {
        std::lock_guard guard(lock);
        ioProcID = proc;
        deviceWentAway = false;
    }
    addSystemListener();
    addActiveListener(device.id, attached);
    return Attachment{device.id, device.uid, device.name};
}

void MicInput::State::clearFailedAttachment(std::uint64_t failed) {
    std::lock_guard guard(lock);
    // A newer attach, switch or stop owns the fields by now; clearing them could take away its
    // converter.
    if (generation != failed) return;
    deviceID = 0;
    resampler.reset();
}

void MicInput::State::teardownCapture() {
    removeActiveListener();
    AudioObjectID device;
    std::optional<AudioDeviceIOProcID> proc;
    {
        std::lock_guard guard(lock);
        // Emptying the fields as they are read makes a repeated teardown, such as stop() followed
        // by the destructor, find nothing to stop.
        device = std::exchange(deviceID, 0);
        proc = std::exchange(ioProcID, std::nullopt);
        deviceWentAway = false;
        resampler.reset();
    }
    if (device != 0 && proc) {
        auto audio = backend();
        audio->stopDevice(device, *proc);
        audio->destroyIOProc(device, *proc);
    }
}

void MicInput::State::handle(const AudioBufferList& input, const AudioTimeStamp& inputTime, std::uint64_t callGeneration) {
    std::shared_ptr<MonoResampler> converter;
    {
        std::lock_guard guard(lock);
        if (callGeneration != generation) return;
        // The shared pointer keeps the converter alive through the conversion even if a teardown
        // resets the field meanwhile.
        converter = resampler;
    }
    if (!converter) return;
    // Converted outside the lock: a switch or stop is not held up by the conversion.
    const media::PcmBuffer* mono = converter->mono(view(input), 0);
    // With nothing to deliver the tracker is left alone, so a pending gap waits for the first
    // block that has frames.
    if (!mono) return;
    // The gate, the switch fill and the next gap all count from the block's own start.
    const std::uint64_t hostTime = converter->blockHostTime(inputTime.mHostTime);

    // Held through delivery, so a buffer of a detached device is never delivered after the
    // switch that detached it.
    std::lock_guard guard(lock);
    // Checked again because a switch or stop may have come in during the unlocked conversion.
    if (callGeneration != generation) return;
    const double secondsPerTick = HostClock::secondsPerTick();
    if (auto gap = gapTracker.replacementGap(hostTime, secondsPerTick)) {
        SilenceFill::deliver(gap->frameCount, gap->startHostTime, secondsPerTick, sink);
    }
    sink(*mono, hostTime);
    const double seconds = static_cast<double>(mono->frameLength()) / 48000.0;
    // A block of 480 frames lasts 0.01 s, so at 1 ns per tick its end lies 10,000,000 ticks after
    // its start.
    gapTracker.lastBufferEndHostTime = hostTime + static_cast<std::uint64_t>(std::llround(seconds / secondsPerTick));
    gapTracker.awaitingReplacement = false;
}

PropertyListener MicInput::State::availabilityListener() {
    std::weak_ptr<State> weak = weak_from_this();
    return [weak] {
        if (auto self = weak.lock()) self->onAvailabilityChanged(deviceLost);
    };
}

void MicInput::State::addSystemListener() {
    {
        std::lock_guard guard(lock);
        // Listeners from an earlier attach stay in use, so a switch does not register them twice.
        // If the audio layer refused both, the list is still empty and the next attach tries
        // again.
        if (!systemListeners.empty()) return;
    }
    // The default input counts too: an input that is back may become the default only
    // after it is listed, and without a capture the default is what is taken up.
    std::vector<ListenerRegistration> registrations;
    for (AudioObjectPropertySelector selector : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice}) {
        auto registration = ListenerRegistration::add(kAudioObjectSystemObject, AudioObjects::address(selector), *listenerQueue,
                                                      availabilityListener());
        if (registration) registrations.push_back(*registration);
    }
    std::lock_guard guard(lock);
    systemListeners = std::move(registrations);
}

void MicInput::State::addActiveListener(AudioObjectID device, std::uint64_t attached) {
    removeActiveListener();
    // Its liveness changes only when it goes away or comes back; either way the capture
    // started on it is over, and the refresh this asks for must attach it afresh.
    std::weak_ptr<State> weak = weak_from_this();
    PropertyListener listener = [weak, attached] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            // An event from an earlier attachment must not mark the current device as gone; the
            // owner is still told below and can check isCaptureLive().
            if (self->generation == attached) self->deviceWentAway = true;
        }
        self->onAvailabilityChanged(deviceLost);
    };
    auto registration = ListenerRegistration::add(device, AudioObjects::address(kAudioDevicePropertyDeviceIsAlive), *listenerQueue,
                                                  std::move(listener));
    // A refusal is not an error: capture goes on without the liveness watch.
    if (!registration) return;
    std::lock_guard guard(lock);
    activeListener = registration;
}

void MicInput::State::removeSystemListener() {
    std::vector<ListenerRegistration> registrations;
    {
        std::lock_guard guard(lock);
        registrations = std::exchange(systemListeners, {});
    }
    for (const ListenerRegistration& registration : registrations) registration.remove();
}

void MicInput::State::removeActiveListener() {
    std::optional<ListenerRegistration> registration;
    {
        std::lock_guard guard(lock);
        registration = std::exchange(activeListener, std::nullopt);
    }
    if (registration) registration->remove();
}

} // namespace tolvek::engine
