// The recorder's reports while it records: levels four times a second, track health on
// every change of the pair, output-route changes (held back until `started` is out), the
// system tap's own reports, and the warning for a track that receives audio but writes
// nothing.
#include "engine/Record/Recorder.h"

namespace tolvek::engine {

namespace {
constexpr double levelInterval = 0.25; // seconds
}

// The timer belongs to the recorder, so its callback holds only a weak pointer: a strong one would
// form a cycle that keeps the recorder alive through its own timer. Each tick runs only if the
// recorder can still be locked.
void Recorder::startLevelTimer() {
    assertOnControlQueue();
    std::weak_ptr<Recorder> weak = weak_from_this();
    levelTimer_ = std::make_unique<dispatch::Timer>(*controlQueue_);
    levelTimer_->scheduleRepeating(levelInterval, levelInterval, [weak] {
        if (auto self = weak.lock()) self->levelTick();
    });
}

void Recorder::levelTick() {
    assertOnControlQueue();
    // A tick that arrives once stopping has begun reports neither levels nor health.
    if (stopping_) return;
    const LevelSnapshot mic = micMeter_.takeSnapshot();
    const LevelSnapshot system = systemMeter_.takeSnapshot();
    protocol::LevelEvent level;
    level.micDbfs = mic.dbfs;
    level.systemDbfs = system.dbfs;
    emit(level);
    // While paused, levels still go out, but the signal guards get no snapshot and the last health
    // verdict stands.
    if (pausedAt_) return;
    evaluateTrackHealthOnControlQueue(mic, system, uptime());
}

void Recorder::evaluateTrackHealthOnControlQueue(const LevelSnapshot& mic, const LevelSnapshot& system, double at) {
    assertOnControlQueue();
    protocol::TrackHealthEvent health;
    health.mic = micSignalGuard_.evaluate(mic, at);
    health.system = systemSignalGuard_.evaluate(system, at);
    // The two tracks are compared as a pair, so a change in either one sends a single event
    // carrying both states, and an unchanged pair sends nothing four times a second.
    if (health == lastTrackHealth_) return;
    lastTrackHealth_ = health;
    deliverTrackHealth(health);
}

// Meters and guards are reset together, so the next evaluation at or after `at` does not mix new
// guard state with levels gathered earlier.
void Recorder::resetTrackHealthOnControlQueue(double at, bool emitCleared) {
    assertOnControlQueue();
    micMeter_.reset();
    systemMeter_.reset();
    micSignalGuard_.reset(at);
    systemSignalGuard_.reset(at);
    // A default-constructed event stands for the cleared state. The comparison has to come before
    // the assignment below, or a cleared report would never be sent.
    const bool wasOk = lastTrackHealth_ == protocol::TrackHealthEvent{};
    lastTrackHealth_ = protocol::TrackHealthEvent{};
    if (emitCleared && !wasOk) deliverTrackHealth(lastTrackHealth_);
}

// Clears the microphone's half only. The system track keeps its meter, its guard and its last
// reported state, which is sent along again if the microphone's state changed.
void Recorder::resetMicHealth(double at, bool emitCleared) {
    assertOnControlQueue();
    micMeter_.reset();
    micSignalGuard_.reset(at);
    protocol::TrackHealthEvent health = lastTrackHealth_;
    health.mic = protocol::TrackHealth::ok;
    const bool changed = !(health == lastTrackHealth_);
    lastTrackHealth_ = health;
    if (emitCleared && changed) deliverTrackHealth(health);
}

void Recorder::deliverTrackHealth(const protocol::TrackHealthEvent& event) const {
    // A configured sink takes the place of the normal event output; the event never goes to both.
    if (options_.trackHealthSink) {
        options_.trackHealthSink(event);
    } else {
        emit(event);
    }
}

// Held under the route lock while emitting, so two route reports never cross and the
// choice between reporting now and after `started` is atomic.
void Recorder::outputRouteChanged(const protocol::OutputDeviceInfo& route) {
    std::lock_guard guard(outputRouteLock_);
    if (!outputRouteStarted_) {
        // Only the newest route is kept: a second change before the start overwrites the first.
        pendingOutputRoute_ = route;
        return;
    }
    const auto system = writer(true);
    protocol::OutputRouteChangedEvent event;
    event.outputDevice = route;
    // The offset is the system track's written length in seconds at 48 kHz: 480000 frames give
    // 10.0. Without a system writer it is 0.
    event.trackOffsetS = static_cast<double>(system ? system->frames() : 0) / 48000.0;
    emit(event);
}

// Each callback locks its own weak pointer, so a tap that outlives the recorder reports into
// nothing instead of into a destroyed object.
SystemTap::Options Recorder::tapOptions() {
    std::weak_ptr<Recorder> weak = weak_from_this();
    SystemTap::Options options;
    options.diagnostics = options_.diagnostics;
    options.excludedBundleIDs = options_.excludedBundleIDs;
    options.onRebuild = [weak](const std::string& reason) {
        auto self = weak.lock();
        if (!self) return;
        protocol::TapRebuiltEvent event;
        event.reason = reason;
        self->emit(event);
    };
    options.onTapFormat = [weak](const std::string& reason, const std::string& mainDeviceName,
                                 const protocol::TapDiagnostics& diagnostics) {
        auto self = weak.lock();
        if (!self) return;
        protocol::TapFormatEvent event;
        event.reason = reason;
        event.systemMainDevice = mainDeviceName;
        event.systemTap = diagnostics;
        self->emit(event);
    };
    options.onError = [weak](const std::string& message, bool fatal) {
        auto self = weak.lock();
        if (!self) return;
        self->emitError(message, fatal);
        // The error is emitted before the stop begins; a non-fatal one leaves the recording
        // running.
        if (fatal) self->beginStop();
    };
    options.onOutputRoute = [weak](const protocol::OutputDeviceInfo& route) {
        if (auto self = weak.lock()) self->outputRouteChanged(route);
    };
    return options;
}

void Recorder::warnIfTrackWritesNothing(const std::shared_ptr<TrackWriter>& writer, const std::string& name,
                                        const media::PcmBuffer& buffer) {
    if (!writer) return;
    std::optional<protocol::ErrorEvent> warning;
    {
        // The lock covers both the lookup and the monitor's running count. It is released before
        // emitting, so writing the event does not hold up another caller that needs the monitors.
        std::lock_guard guard(zeroFrameMonitorLock_);
        auto it = zeroFrameMonitors_.find(name);
        if (it == zeroFrameMonitors_.end()) return;
        warning = it->second.warning(*writer, static_cast<std::int64_t>(buffer.frameLength()));
    }
    if (warning) emit(*warning);
}

} // namespace tolvek::engine
