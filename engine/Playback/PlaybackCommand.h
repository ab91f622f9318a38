#pragma once

#include "engine/Playback/PlaybackSession.h"
#include "engine/Playback/Player.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/SignalSource.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvek::engine {

// `tolvek-core playback`: loads the meeting and prepares one session in the background,
// holds request lines that arrive before the session is ready, gives the start-up
// 10 seconds, and ends the process on quit, end of input, SIGINT, SIGTERM, a broken
// standard output or a fatal failure. Confined to the main queue.
class PlaybackCommand : public std::enable_shared_from_this<PlaybackCommand> {
    struct Passkey {};

public:
    // What the command runs on and talks to; the process's own in production, fakes and
    // virtual time in tests.
    struct Environment {
        dispatch::Executor* main = nullptr;
        std::function<void(dispatch::Task)> background; // runs the composition's load
        std::function<std::shared_ptr<Player>()> makePlayer;
        std::function<void(const PlaybackEvent&)> emit;
        std::function<void(int)> exit; // ends the process
        // Wires SIGPIPE, SIGINT, SIGTERM and the emitter's broken-pipe callback, and reads
        // request lines from `inputFd` on a queue of its own.
        bool processHooks = false;
        int inputFd = -1;
        std::function<void(PlaybackSession&)> sessionMade; // for tests: set hooks
    };

    // "--mic <path> --system <path>" in either order, each once, both absolute: the two
    // paths (mic, system); none on anything else.
    static std::optional<std::pair<std::string, std::string>> paths(const std::vector<std::string>& arguments);

    static std::shared_ptr<PlaybackCommand> make(Environment environment);
    PlaybackCommand(Passkey, Environment environment);
    ~PlaybackCommand();

    // Sets everything up and returns at once.
    void run(const std::string& micPath, const std::string& systemPath);
    // One request line.
    void receive(const std::string& line);
    // Never returns to a caller unless already closed (or the environment's exit returns).
    void close(int code);

    bool isClosed() const { return closed_; }
    bool isReady() const { return ready_; }
    std::shared_ptr<PlaybackSession> session() const { return session_; }

private:
    struct Startup {
        bool cancelled = false;
    };

    void installProcessHooks();
    void startReader();
    void loaded(PlaybackComposition composition);
    void prepared(std::exception_ptr failure);
    void startupFailed(std::exception_ptr failure);
    void emitFailure(std::exception_ptr failure, const std::string& otherKind, bool fatal);

    Environment env_;
    std::shared_ptr<PlaybackSession> session_;
    std::shared_ptr<Startup> startup_;
    std::vector<std::string> pending_;
    std::vector<std::unique_ptr<dispatch::SignalSource>> signals_;
    bool closed_ = false;
    bool ready_ = false;
};

} // namespace tolvek::engine
