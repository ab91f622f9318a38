#include "engine/MicMute/MicMuteCommand.h"

#include "engine/Commands.h"
#include "engine/ProcessExit.h"
#include "engine/Protocol/Command.h"
#include "engine/Protocol/CommandText.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/StopRequest.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/SignalSource.h"

namespace tolvek::engine {

namespace MicMuteCommand {

std::optional<protocol::ErrorEvent> handleLine(MicMuteController& controller, const std::string& line) {
    std::string_view text = protocol::CommandText::trimmed(line);
    if (text.empty()) return std::nullopt;
    auto command = protocol::MicControlCommandParser::parse(text);
    if (!command) return protocol::ErrorEvent("unknown command: " + std::string(text), false);
    try {
        switch (command->kind) {
        case protocol::MicControlCommand::Kind::refresh: controller.refresh(); break;
        case protocol::MicControlCommand::Kind::selectInput: controller.selectInput(command->uid); break;
        case protocol::MicControlCommand::Kind::setMicMute: controller.setMicMute(command->mute); break;
        }
    } catch (const std::exception& e) {
        return protocol::ErrorEvent(std::string("mic mute control failed: ") + e.what(), false);
    }
    return std::nullopt;
}

void run(const std::vector<std::string>& preferredInputUIDs, bool fixture) {
    dispatch::ignoreBrokenPipe();
    // Declared first so that it outlives every listener registration delivering on it.
    dispatch::SerialQueue queue("dev.tolvek.core.mic-mute");
    auto& emitter = protocol::EventEmitter::shared();
    auto controller = MicMuteController::create(
        preferredInputUIDs, fixture ? MicMuteDeviceAccess::fixture() : MicMuteDeviceAccess::production(queue),
        [&emitter](const protocol::MicMuteState& state) { emitter.emit(protocol::MicMuteStateEvent{state}); });

    auto stop = StopRequest::create();
    stop->installSources(queue);
    try {
        controller->start();
    } catch (...) {
        stop->cancelSources();
        controller->stop();
        throw;
    }
    // Read only once the first state is out: commands that came meanwhile wait in the
    // pipe, so their effects always follow it.
    stop->readStandardInput("dev.tolvek.core.mic-mute.stdin", [controller, &emitter](const std::string& line) {
        if (auto error = handleLine(*controller, line)) emitter.emit(*error);
    });
    stop->wait();
    stop->cancelSources();
    controller->stop();
}

} // namespace MicMuteCommand

void runMicControl(const std::vector<std::string>& preferredInputUIDs, bool fixture) {
    MicMuteCommand::run(preferredInputUIDs, fixture);
    // The standard-input thread may still be blocked in read: end without running the
    // static destructors under it.
    exitProcess(0);
}

} // namespace tolvek::engine
