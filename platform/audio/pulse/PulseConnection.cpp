/*
 * Runs the client library's loop thread, keeps one context on it, and turns the server's answers
 * into state that callers own. The constructor starts the loop and waits until contextState has
 * seen the context ready; from then on subscription passes change reports to the handlers, and
 * fetchState gathers six query answers in one FetchJob before calling back. When a context that
 * was up fails, contextState marks the connection lost and a timer builds new contexts until one
 * is ready. The context, retry timer, flags and jobs in flight are shared between threads under
 * the loop lock.
 */
#include "platform/audio/pulse/PulseConnection.h"

#include "platform/text/ConfigText.h"

#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/timeval.h>
#include <pulse/subscribe.h>

#include <cmath>
#include <cstdlib>

namespace tolvek::audio::pulse {

namespace {

// Looks up just the keys of wantedPropertyKeys. A key that is unset or whose value is not text is
// left out rather than stored empty, and a null list gives an empty result.
PulseProperties copyProperties(const pa_proplist* list) {
    PulseProperties properties;
    if (!list) return properties;
    for (const char* key : wantedPropertyKeys()) {
        if (const char* text = pa_proplist_gets(list, key)) properties.emplace(key, text);
    }
    return properties;
}

std::string text(const char* value) { return value ? value : ""; }

// Serves sinks and sources alike because the library gives these fields the same names in both
// structs. Strings are copied, since the info is good only during the callback.
template <class Info>
PulseDevice deviceFrom(const Info& info, bool isSink) {
    PulseDevice d;
    d.isSink = isSink;
    d.index = info.index;
    d.name = text(info.name);
    d.description = text(info.description);
    d.rate = info.sample_spec.rate;
    d.channels = info.sample_spec.channels;
    char map[PA_CHANNEL_MAP_SNPRINT_MAX];
    d.channelMap = pa_channel_map_snprint(map, sizeof map, &info.channel_map);
    d.muted = info.mute != 0;
    d.properties = copyProperties(info.proplist);
    for (std::uint32_t p = 0; p < info.n_ports; ++p) {
        if (info.ports && info.ports[p]) d.ports.push_back({text(info.ports[p]->name), text(info.ports[p]->description)});
    }
    if (info.active_port) d.activePort = text(info.active_port->name);
    return d;
}

} // namespace

// Six list queries answered in any order.
struct PulseConnection::FetchJob {
    PulseServerState state;
    // One count for each entry of `ops` in fetchState. The two must change together, or the job
    // ends early or never.
    int pending = 6;
    bool failed = false;
    std::function<void(std::optional<PulseServerState>)> done;
    // The set that keeps the job alive, as the library holds only a raw pointer to it.
    std::set<std::shared_ptr<FetchJob>>* owner = nullptr;

    // A query's end (eol > 0) or failure (eol < 0); the last one hands the state over.
    void finish(int eol) {
        // A failure does not end the job early, because the remaining queries still hold the raw
        // pointer. If the second of six fails, pending goes from 5 to 4 and `done` gets its empty
        // state only after the sixth answer.
        if (eol < 0) failed = true;
        if (--pending > 0) return;
        // Keeps the job alive past the erase, while `done` runs. Erasing first means that a `done`
        // which starts another reading no longer meets this one in the set. The job may be gone
        // once finish returns, so the callbacks return straight after it.
        auto self = ownerEntry();
        owner->erase(self);
        if (failed) {
            self->done(std::nullopt);
        } else {
            self->done(std::move(self->state));
        }
    }

    std::shared_ptr<FetchJob> ownerEntry() {
        for (const auto& entry : *owner) {
            if (entry.get() == this) return entry;
        }
        return nullptr;
    }
};

namespace {

using FetchJob = PulseConnection::FetchJob;

void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* job = static_cast<FetchJob*>(data);
    // A nonzero eol comes without an item, so it is handled before `info` is dereferenced; the
    // other list callbacks do the same.
    if (eol != 0) return job->finish(eol);
    PulseDevice d = deviceFrom(*info, true);
    d.running = info->state == PA_SINK_RUNNING;
    d.monitorSourceName = text(info->monitor_source_name);
    job->state.sinks.push_back(std::move(d));
}

void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* job = static_cast<FetchJob*>(data);
    if (eol != 0) return job->finish(eol);
    PulseDevice d = deviceFrom(*info, false);
    d.running = info->state == PA_SOURCE_RUNNING;
    // For a source that is no monitor this is the library's invalid index, passed on unchanged.
    d.monitorOfSink = info->monitor_of_sink;
    job->state.sources.push_back(std::move(d));
}

void sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* job = static_cast<FetchJob*>(data);
    if (eol != 0) return job->finish(eol);
    job->state.sinkInputs.push_back({true, info->index, info->client, info->sink, info->corked != 0, copyProperties(info->proplist)});
}

void sourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* job = static_cast<FetchJob*>(data);
    if (eol != 0) return job->finish(eol);
    job->state.sourceOutputs.push_back(
        {false, info->index, info->client, info->source, info->corked != 0, copyProperties(info->proplist)});
}

void clientInfo(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* job = static_cast<FetchJob*>(data);
    if (eol != 0) return job->finish(eol);
    job->state.clients.push_back({info->index, copyProperties(info->proplist)});
}

void serverInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* job = static_cast<FetchJob*>(data);
    // This query answers once and has no end marker: null means failure, and finish(1) below
    // counts as its end.
    if (!info) return job->finish(-1);
    job->state.serverName = text(info->server_name);
    job->state.defaultSink = text(info->default_sink_name);
    job->state.defaultSource = text(info->default_source_name);
    job->finish(1);
}

// Lives on waitFor's stack; waitFor frees the timer before it returns, so the callback cannot
// reach a dead flag.
struct TimerFlag {
    PulseConnection* connection;
    bool fired = false;
};

// A one-shot timer on the loop, `seconds` from now.
pa_time_event* timerIn(pa_mainloop_api* api, double seconds, pa_time_event_cb_t callback, void* data) {
    struct timeval when;
    pa_gettimeofday(&when);
    // 0.25 s becomes 250000 microseconds; -3 s is raised to 0, so the timer is due at once.
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::llround(std::max(0.0, seconds) * 1e6)));
    return api->time_new(api, &when, callback, data);
}

constexpr double kRetrySeconds = 1.0;

// Where the client library looks for the server: the one named, else the session's socket.
std::string serverAddress(const PulseConnectOptions& options) {
    // Only words the error message: startContext passes the library a null server when none is
    // named. With XDG_RUNTIME_DIR=/run/user/1000 the text begins unix:/run/user/1000/pulse/native.
    if (options.server) return *options.server;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return "unix:" + std::string(runtime) + "/pulse/native (the session's default)";
    return "the session's default address (XDG_RUNTIME_DIR is not set)";
}

} // namespace

void PulseConnectOptions::validate() const {
    // Zero and negative values pass, because timerIn turns them into a timer that is due
    // immediately.
    if (!std::isfinite(timeoutSeconds))
        throw PulseConnectError(
            tolvek::text::ruleText("PulseConnectOptions.timeoutSeconds", "a finite number of seconds", timeoutSeconds));
}

std::string PulseConnectOptions::description() const {
    return tolvek::text::ConfigText("PulseConnectOptions")
        .field("server", server)
        .field("applicationName", applicationName)
        .field("applicationID", applicationID)
        .field("timeoutSeconds", timeoutSeconds)
        .str();
}

PulseConnection::PulseConnection(const PulseConnectOptions& options) : options_(options) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw PulseConnectError("cannot start the sound server client");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        throw PulseConnectError("cannot start the sound server client");
    }
    // The reason is saved before close, which drops the context that lastError reads. close itself
    // has to wait until the Lock below is released, and it is called by hand because a throwing
    // constructor runs no destructor.
    std::string failure;
    {
        Lock lock(*this);
        // The wait also ends on a failed context, so a refused connection is reported at once with
        // the library's reason rather than as a timeout.
        if (!startContext()) {
            failure = lastError();
        } else if (!waitFor([&] { return wasReady_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); },
                            options.timeoutSeconds)) {
            failure = "the sound server did not answer within " + std::to_string(options.timeoutSeconds) + " s";
        } else if (!wasReady_) {
            failure = lastError();
        }
    }
    if (!failure.empty()) {
        close();
        throw PulseConnectError("cannot connect to the sound server at " + serverAddress(options) + ": " + failure);
    }
}

PulseConnection::~PulseConnection() { close(); }

// Resets wasReady_, which belongs to one context, but leaves lost_ alone, so that contextState can
// tell a restored connection from a first one. When connecting fails, context_ stays set and
// lastError can still read the reason.
bool PulseConnection::startContext() {
    dropContext();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options_.applicationName.c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, options_.applicationID.c_str());
    context_ = pa_context_new_with_proplist(api(), options_.applicationName.c_str(), properties);
    pa_proplist_free(properties);
    if (!context_) return false;
    wasReady_ = false;
    pa_context_set_state_callback(context_, &PulseConnection::contextState, this);
    const char* server = options_.server ? options_.server->c_str() : nullptr;
    return pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
}

void PulseConnection::dropContext() {
    if (!context_) return;
    // Callbacks go first: disconnecting changes the context's state, and contextState would
    // otherwise take a deliberate disconnect for a loss and schedule a retry.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // Readings on that context never answer now: the library has dropped their callbacks.
    fetches_.clear();
}

// Keeps at most one timer pending. contextState comes here instead of calling startContext, which
// would drop the very context whose callback is running.
void PulseConnection::retryLater() {
    if (retry_) return;
    retry_ = timerIn(
        api(), kRetrySeconds,
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            // The timer is freed and forgotten before the new attempt, because a failure inside
            // startContext can lead back to retryLater, which does nothing while retry_ is set.
            api->time_free(event);
            self->retry_ = nullptr;
            if (!self->startContext()) self->retryLater();
        },
        this);
}

// Does nothing the second time, as loop_ is null by then. The lock is released before the stop,
// which waits for the loop thread to end; for the same reason this must not run on that thread.
void PulseConnection::close() {
    if (!loop_) return;
    {
        Lock lock(*this);
        if (retry_) api()->time_free(retry_);
        retry_ = nullptr;
        dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    fetches_.clear();
    loop_ = nullptr;
}

bool PulseConnection::ready() const { return !lost_ && context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::lastError() const { return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected"; }

bool PulseConnection::waitFor(const std::function<bool()>& done, double timeoutSeconds) {
    if (done()) return true;
    if (inLoopThread()) return false; // waiting here would stop the very thread that answers
    TimerFlag flag{this};
    pa_time_event* timer = timerIn(
        api(), timeoutSeconds,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* f = static_cast<TimerFlag*>(data);
            f->fired = true;
            f->connection->signal();
        },
        &flag);
    bool result = false;
    for (;;) {
        // Tested before the timer and the connection, so a condition that came true just as time
        // ran out still counts as success. While lost_ is set the wait gives up at once instead of
        // using its whole timeout.
        if (done()) {
            result = true;
            break;
        }
        if (flag.fired || lost_ || !context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
        // Releases the loop lock while asleep and holds it again on return, so everything is
        // tested anew after each wake-up.
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer) api()->time_free(timer);
    return result;
}

// Takes no lock itself, while the loop thread reads these; a caller on another thread needs the
// loop lock. Empty handlers are skipped.
void PulseConnection::setHandlers(std::function<void()> onChange, std::function<void()> onLost, std::function<void()> onRestored) {
    onChange_ = std::move(onChange);
    onLost_ = std::move(onLost);
    onRestored_ = std::move(onRestored);
}

void PulseConnection::fetchState(std::function<void(std::optional<PulseServerState>)> done) {
    // Here `done` runs on the caller's thread, before fetchState returns.
    if (!ready()) return done(std::nullopt);
    auto job = std::make_shared<FetchJob>();
    job->done = std::move(done);
    job->owner = &fetches_;
    job->owner->insert(job);
    FetchJob* raw = job.get();
    pa_operation* ops[] = {
        pa_context_get_server_info(context_, serverInfo, raw),
        pa_context_get_sink_info_list(context_, sinkInfo, raw),
        pa_context_get_source_info_list(context_, sourceInfo, raw),
        pa_context_get_sink_input_info_list(context_, sinkInputInfo, raw),
        pa_context_get_source_output_info_list(context_, sourceOutputInfo, raw),
        pa_context_get_client_info_list(context_, clientInfo, raw),
    };
    for (pa_operation* op : ops) {
        if (op) {
            // Gives up only our reference; the query goes on and still answers.
            pa_operation_unref(op);
        } else {
            raw->finish(-1); // never issued, so it will never answer
        }
    }
}

void PulseConnection::contextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    pa_context_state_t state = pa_context_get_state(context);
    // Each new context needs its own subscription, so this runs once per context.
    if (state == PA_CONTEXT_READY && !self->wasReady_) {
        self->wasReady_ = true;
        pa_context_set_subscribe_callback(context, &PulseConnection::subscription, self);
        auto mask =
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
        if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
        if (self->lost_) {
            // Cleared before the handler runs, so that ready() holds there and onRestored_ can
            // already call fetchState.
            self->lost_ = false;
            if (self->onRestored_) self->onRestored_();
        }
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // Reports one loss per outage. After it, a refused retry has wasReady_ false and lost_
        // true: onLost_ stays quiet, but the next attempt is still scheduled.
        if (self->wasReady_ && !self->lost_) {
            self->lost_ = true;
            if (self->onLost_) self->onLost_();
        }
        // Only a connection that was up is sought again; the first one fails its maker.
        if (self->lost_) self->retryLater();
    }
    self->signal();
}

// The kind and index of the change are dropped; the handler learns only that something changed.
void PulseConnection::subscription(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (self->onChange_) self->onChange_();
}

} // namespace tolvek::audio::pulse
