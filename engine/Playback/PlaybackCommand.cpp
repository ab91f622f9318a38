/*
 * Runs one playback from start-up to process exit as a state machine on the main queue. The load
 * runs in the background and its result is posted back to main, where a session is created,
 * prepared and then marked ready. Request lines arriving before that wait in a list and are
 * replayed in order. The deadline, signals, end of input, a broken output and failures lead to one
 * closing path, which takes effect once and makes later callbacks harmless.
 */
#include "engine/Playback/PlaybackCommand.h"

#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/LineReader.h"
#include "engine/Utf8Path.h"
#include "platform/dispatch/SerialQueue.h"

#include <csignal>
#include <stdexcept>
#include <utility>

namespace tolvek::engine {

namespace {

// Counts from run() until ready_ is set, so the load and the session's preparation share it.
constexpr double startupDeadlineSeconds = 10.0;

} // namespace

std::optional<std::pair<std::string, std::string>> PlaybackCommand::paths(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4) return std::nullopt;
    std::optional<std::string> mic, system;
    for (std::size_t i = 0; i < 4; i += 2) {
        const std::string& flag = arguments[i];
        const std::string& value = arguments[i + 1];
        if (value.empty() || value.front() != '/') return std::nullopt;
        // A slot that is already filled is refused too, so "--mic /a --mic /b" gives none instead
        // of letting the second path win.
        std::optional<std::string>* slot = flag == "--mic" ? &mic : flag == "--system" ? &system : nullptr;
        if (!slot || *slot) return std::nullopt;
        *slot = value;
    }
    if (!mic || !system) return std::nullopt;
    return std::make_pair(*mic, *system);
}

std::shared_ptr<PlaybackCommand> PlaybackCommand::make(Environment environment) {
    return std::make_shared<PlaybackCommand>(Passkey{}, std::move(environment));
}

PlaybackCommand::PlaybackCommand(Passkey, Environment environment) : env_(std::move(environment)) {}

PlaybackCommand::~PlaybackCommand() = default;

void PlaybackCommand::run(const std::string& micPath, const std::string& systemPath) {
    if (env_.processHooks) installProcessHooks();
    // Events name the tracks back: a path that is not UTF-8 is refused before anything is read.
    for (const auto& [role, path] : {std::pair{"microphone track", &micPath}, std::pair{"system track", &systemPath}}) {
        // The refusal is a plain runtime_error, so it goes out with kind "decode" and the exit
        // code is 1. startup_ is still null here, which close() allows for.
        if (auto refusal = utf8PathRefusal(role, *path)) {
            startupFailed(std::make_exception_ptr(std::runtime_error(*refusal)));
            return;
        }
    }

    auto startup = std::make_shared<Startup>();
    startup_ = startup;
    std::weak_ptr<PlaybackCommand> weak = weak_from_this();
    dispatch::Executor& main = *env_.main;
    // Holds the command weakly, so a long load does not keep it alive. Members are touched only
    // after the hop back to main, where a result arriving after close() is dropped.
    env_.background([weak, startup, &main, micPath, systemPath] {
        std::optional<PlaybackComposition> composition;
        std::exception_ptr failure;
        try {
            composition = PlaybackComposition::load(micPath, systemPath);
        } catch (...) {
            // Carried to main as a pointer, because events are emitted and state is changed there.
            failure = std::current_exception();
        }
        main.async([weak, startup, composition = std::move(composition), failure]() mutable {
            auto self = weak.lock();
            if (!self || startup->cancelled || self->closed_) return;
            if (failure) self->startupFailed(failure);
            else self->loaded(std::move(*composition));
        });
    });

    if (env_.processHooks) startReader();

    // This timer is not cancelled on success; it fires regardless and does nothing once the
    // command is ready or closed.
    main.asyncAfter(startupDeadlineSeconds, [weak] {
        auto self = weak.lock();
        if (!self || self->closed_ || self->ready_) return;
        self->env_.emit(playbackError(std::nullopt, "playback", "Playback startup timed out", true));
        self->close(1);
    });
}

void PlaybackCommand::installProcessHooks() {
    dispatch::ignoreBrokenPipe();
    std::weak_ptr<PlaybackCommand> weak = weak_from_this();
    dispatch::Executor& main = *env_.main;
    // The callback only queues the close on main, so it does not run inside the write that failed.
    protocol::EventEmitter::shared().setBrokenPipeCallback([weak, &main] {
        main.async([weak] {
            if (auto self = weak.lock()) self->close(0);
        });
    });
    // The signals are blocked in every thread (engine start-up), so these sources see them.
    for (int signo : {SIGINT, SIGTERM}) {
        signals_.push_back(std::make_unique<dispatch::SignalSource>(signo, main, [weak] {
            if (auto self = weak.lock()) self->close(0);
        }));
    }
}

void PlaybackCommand::startReader() {
    // Blocks in read(2) for the life of the process; never destroyed.
    static auto* reader = new dispatch::SerialQueue("dev.tolvek.core.playback.stdin");
    dispatch::Executor& main = *env_.main;
    // The strong reference keeps the command alive while input is being read.
    reader->async([self = shared_from_this(), fd = env_.inputFd, &main] {
        protocol::LineReader lines(fd, protocol::maxPlaybackRequestBytes, [self, &main] {
            main.async([self] {
                if (!self->closed_) {
                    self->env_.emit(playbackError(std::nullopt, "protocol", protocol::overlongPlaybackRequestMessage, false));
                }
            });
        });
        // Lines and the final close go through the same queue in reading order, so input that ends
        // right after a request still has that request received before close(0).
        while (auto line = lines.readLine()) {
            main.async([self, line = std::move(*line)] { self->receive(line); });
        }
        main.async([self] { self->close(0); });
    });
}

// A PlaybackFailure brings its own finished event, so `otherKind` and `fatal` apply only to other
// exceptions.
void PlaybackCommand::emitFailure(std::exception_ptr failure, const std::string& otherKind, bool fatal) {
    try {
        std::rethrow_exception(failure);
    } catch (const PlaybackFailure& f) {
        env_.emit(f.error());
    } catch (const std::exception& e) {
        env_.emit(playbackError(std::nullopt, otherKind, e.what(), fatal));
    } catch (...) {
        env_.emit(playbackError(std::nullopt, otherKind, "unknown error", fatal));
    }
}

void PlaybackCommand::startupFailed(std::exception_ptr failure) {
    if (closed_) return;
    emitFailure(failure, "decode", true);
    close(1);
}

void PlaybackCommand::loaded(PlaybackComposition composition) {
    std::weak_ptr<PlaybackCommand> weak = weak_from_this();
    // The session is owned by the command, so its callback holds the command weakly to avoid a
    // reference cycle.
    session_ = PlaybackSession::create(std::move(composition), env_.makePlayer(), *env_.main, env_.emit, [weak] {
        if (auto self = weak.lock()) self->close(0);
    });
    // Runs before prepare() so that hooks are in place when preparation starts.
    if (env_.sessionMade) env_.sessionMade(*session_);
    session_->prepare([weak, startup = startup_](std::exception_ptr failure) {
        auto self = weak.lock();
        if (!self || startup->cancelled) return;
        self->prepared(failure);
    });
}

void PlaybackCommand::prepared(std::exception_ptr failure) {
    if (closed_) return;
    if (failure) {
        startupFailed(failure);
        return;
    }
    ready_ = true;
    // Emptied before the replay: if a held request closes the command, close() finds nothing
    // pending and does not answer the same lines again.
    auto held = std::move(pending_);
    pending_.clear();
    for (const std::string& line : held) {
        if (session_->closed()) break; // the rest go unanswered: the session has said goodbye
        try {
            session_->accept(PlaybackRequest::parse(line));
        } catch (...) {
            // A bad line is reported and the replay goes on with the next one.
            emitFailure(std::current_exception(), "protocol", false);
        }
    }
}

void PlaybackCommand::receive(const std::string& line) {
    if (closed_) return;
    if (session_ && ready_) {
        session_->receive(line);
        return;
    }
    try {
        const PlaybackRequest request = PlaybackRequest::parse(line);
        // Before ready, quit is the one request acted on at once. It is answered here and not
        // queued, so close() answers just the lines held before it.
        if (request.op == "quit") {
            env_.emit(playbackError(request.id, "protocol", "Playback closed during startup", false));
            close(0);
            return;
        }
    } catch (const PlaybackFailure&) {
        // Reported once, at ready or at close.
    }
    pending_.push_back(line);
}

void PlaybackCommand::close(int code) {
    if (closed_) return;
    // Set before anything else, so a call that comes back in, such as from the session's end
    // callback, returns at once.
    closed_ = true;
    if (startup_) startup_->cancelled = true;
    for (auto& source : signals_) source->cancel();
    auto held = std::move(pending_);
    pending_.clear();
    // Each held line gets an answer before the closing event: its own id if it parses, otherwise
    // its parse error.
    for (const std::string& line : held) {
        try {
            const PlaybackRequest request = PlaybackRequest::parse(line);
            env_.emit(playbackError(request.id, "protocol", "Playback closed during startup", false));
        } catch (...) {
            emitFailure(std::current_exception(), "protocol", false);
        }
    }
    // With no session to close, the closing event has to be emitted from here.
    if (session_) session_->close();
    else env_.emit(protocol::PlaybackClosed{});
    env_.exit(code);
}

} // namespace tolvek::engine
