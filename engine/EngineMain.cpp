#include "engine/EngineMain.h"

#include "engine/CommandArguments.h"
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/ProcessExit.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Usage.h"
#include "platform/dispatch/SignalSource.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace tolvek::engine {

namespace {

[[noreturn]] void fail(const std::string& message) {
    protocol::EventEmitter::shared().emit(protocol::ErrorEvent(message, true));
    exitProcess(1);
}

// Runs a synchronous command: 0 on return, one fatal error event and 1 on a throw.
int runSynchronous(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown error");
    }
    return 0;
}

std::vector<std::string> after(const std::vector<std::string>& args, std::size_t from) {
    return from < args.size() ? std::vector<std::string>(args.begin() + static_cast<long>(from), args.end())
                              : std::vector<std::string>{};
}

int record(const std::vector<std::string>& args) {
    auto options = recordArguments(args);
    if (!options) usage();
    return runSynchronous([&] { runRecord(*options); });
}

int settle(const std::vector<std::string>& args) {
    auto settle = settleArguments(args);
    if (!settle) usage();
    return runSynchronous([&] { runSettle(settle->scratchRoot, settle->destinations, settle->only); });
}

int micControl(const std::vector<std::string>& args) {
    auto micControl = micControlArguments(args);
    if (!micControl) usage();
    return runSynchronous([&] { runMicControl(micControl->preferredInputUIDs, micControl->fixture); });
}

[[noreturn]] void models(const std::vector<std::string>& args) {
    auto models = modelsArguments(args);
    if (!models) usage();
    runModels(models->selection, models->mode);
}

[[noreturn]] void embed(const std::vector<std::string>& args) {
    if (args.size() != 2) usage();
    std::string line;
    try {
        line = readEmbeddingRequestLine(STDIN_FILENO);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    EmbeddingRequest request;
    try {
        request = EmbeddingRequest::decode(line);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    runEmbed(args[1], request);
}

} // namespace

std::string readEmbeddingRequestLine(int fd, std::size_t limit) {
    std::string buffer;
    for (;;) {
        char byte;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("Could not read embedding request: ") + std::strerror(errno));
        }
        if (n == 0) break;
        // A reader that never sends a line feed must not grow the buffer without bound.
        if (buffer.size() >= limit) throw std::runtime_error("Could not read embedding request: request line exceeds 16 MiB");
        buffer.push_back(byte);
        if (byte == '\n') break;
    }
    if (buffer.empty()) throw std::runtime_error("Could not read embedding request");
    return buffer;
}

int engineMain(const std::vector<std::string>& args) {
    if (args.empty()) usage();
    const std::string& command = args[0];
    const std::size_t count = args.size();

    // Signal sources read SIGINT and SIGTERM from a signalfd, which sees them only while
    // every thread blocks them. main.cpp has blocked them already; this covers callers
    // that enter here without it (the mask is inherited by every thread started later).
    if (stopsOnTerminationSignals(command)) dispatch::blockTerminationSignals();

    if (command == "playback") runPlayback(after(args, 1));
    if (command == "record") return record(args);
    if (command == "settle-list") {
        if (count != 2) usage();
        return runSynchronous([&] { runSettleList(args[1]); });
    }
    if (command == "settle") return settle(args);
    if (command == "watch") {
        if (count != 1) usage();
        return runSynchronous([] { runWatch(); });
    }
    if (command == "mic-control") return micControl(args);
    if (command == "process") {
        std::optional<ProcessOptions> options;
        try {
            options = ProcessOptions::parse(after(args, 1));
        } catch (const std::exception&) {
            usage();
        }
        runProcess(*options);
    }
    if (command == "embed") embed(args);
    if (command == "inspect") {
        if (count < 2) usage();
        return runSynchronous([&] { runInspect(args[1]); });
    }
    if (command == "devices") return runSynchronous([] { runDevices(); });
    if (command == "outputs") return runSynchronous([] { runOutputs(); });
    if (command == "permissions") {
        if (count != 1) usage();
        return runSynchronous([] { runPermissions(); });
    }
    if (command == "version") {
        if (count != 1) usage();
        return runSynchronous([] { runVersion(); });
    }
    if (command == "apps") {
        if (count != 1) usage();
        return runSynchronous([] { runApps(); });
    }
    if (command == "app-icon") {
        if (count != 1) usage();
        runAppIcon();
    }
    if (command == "request-permission") {
        if (count != 2 || (args[1] != "microphone" && args[1] != "system-audio")) usage();
        return runSynchronous([&] { runRequestPermission(args[1]); });
    }
    if (command == "models") models(args);
    if (command == "models-status") {
        if (count != 1) usage();
        return runSynchronous([] { runModelsStatus(); });
    }
    usage();
}

} // namespace tolvek::engine
