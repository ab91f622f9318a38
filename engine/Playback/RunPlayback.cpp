// The `playback` command as the dispatcher starts it: a task on the main queue checks the
// arguments and starts the command, and the main thread serves the main queue until the
// command ends the process.
#include "engine/Commands.h"
#include "engine/Playback/DevicePlayer.h"
#include "engine/Playback/PlaybackCommand.h"
#include "engine/ProcessExit.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Usage.h"
#include "platform/audio/AudioClock.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/WorkerPool.h"

#include <unistd.h>

namespace tolvek::engine {

void runPlayback(const std::vector<std::string>& arguments) {
    dispatch::SerialQueue& main = dispatch::SerialQueue::main();
    main.async([arguments, &main] {
        auto paths = PlaybackCommand::paths(arguments);
        if (!paths) usage();
        // Decoding and the output device's cycles run here, away from the requests.
        static auto* render = new dispatch::SerialQueue("dev.tolvek.core.playback.render");
        PlaybackCommand::Environment env;
        env.main = &main;
        env.background = [](dispatch::Task task) { dispatch::WorkerPool::shared().async(std::move(task)); };
        env.makePlayer = [&main] { return DevicePlayer::create(main, *render, std::make_shared<audio::MonotonicAudioClock>()); };
        env.emit = [](const PlaybackEvent& event) {
            std::visit([](const auto& record) { protocol::EventEmitter::shared().emit(record); }, event);
        };
        env.exit = [](int code) { exitProcess(code); };
        env.processHooks = true;
        env.inputFd = STDIN_FILENO;
        // Lives until the process ends.
        static std::shared_ptr<PlaybackCommand> command;
        command = PlaybackCommand::make(std::move(env));
        command->run(paths->first, paths->second);
    });
    dispatch::dispatchMain();
}

} // namespace tolvek::engine
