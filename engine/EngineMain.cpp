#include "engine/EngineMain.h"

#include "engine/Capture/InputDeviceSelection.h"
#include "engine/Capture/TapExclusions.h"
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/ProcessExit.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Usage.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace tolvek::engine {

namespace {

constexpr std::size_t maxRequestLine = 16u * 1024 * 1024;

bool startsWithDashes(const std::string& s) { return s.rfind("--", 0) == 0; }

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
    RecordOptions options;
    std::vector<std::string> rest = after(args, 1);
    auto find = [&](const std::string& word) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i] == word) return static_cast<std::ptrdiff_t>(i);
        return -1;
    };
    auto out = find("--out");
    if (out < 0 || static_cast<std::size_t>(out) + 1 >= args.size() || startsWithDashes(args[out + 1])) usage();
    options.directory = args[out + 1];
    auto scratch = find("--scratch");
    if (scratch >= 0) {
        if (static_cast<std::size_t>(scratch) + 1 >= args.size() || startsWithDashes(args[scratch + 1])) usage();
        options.scratchDirectory = args[scratch + 1];
    }
    auto inputs = InputDeviceSelection::preferredInputUIDs(rest);
    if (!inputs) usage();
    auto excluded = TapExclusions::arguments(rest);
    if (!excluded) usage();
    options.preferredInputUIDs = *inputs;
    options.excludedBundleIDs = *excluded;
    options.diagnostics = find("--debug") >= 0;
    options.autoSwitchInput = find("--auto-switch-input") >= 0;
    return runSynchronous([&] { runRecord(options); });
}

int settle(const std::vector<std::string>& args) {
    if (args.size() < 2) usage();
    std::map<std::string, std::string> destinations;
    std::optional<std::string> only;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) usage();
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "--dest") {
            auto eq = value.find('=');
            if (eq == std::string::npos) usage();
            destinations[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (option == "--only") {
            only = value;
        } else {
            usage();
        }
    }
    return runSynchronous([&] { runSettle(args[1], destinations, only); });
}

int micControl(const std::vector<std::string>& args) {
    std::vector<std::string> rest = after(args, 1);
    auto uids = InputDeviceSelection::preferredInputUIDs(rest);
    if (!uids) usage();
    bool fixture = false;
    for (const auto& word : rest) {
        if (word == "--fixture-mic-mute") {
            fixture = true;
            continue;
        }
        if (word == "--input") continue;
        bool isUID = false;
        for (const auto& uid : *uids) isUID = isUID || uid == word;
        if (!isUID) usage();
    }
    return runSynchronous([&] { runMicControl(*uids, fixture); });
}

int models(const std::vector<std::string>& args) {
    std::vector<ModelSelection> selection = {ModelSelection::asr, ModelSelection::diarizer};
    std::optional<ModelMode> mode;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        std::optional<ModelMode> flag;
        if (word == "--missing") flag = ModelMode::missing;
        else if (word == "--force") flag = ModelMode::force;
        else if (word == "--verify") flag = ModelMode::verify;
        if (flag) {
            if (mode) usage();
            mode = flag;
        } else if (word == "--only") {
            if (i + 1 >= args.size()) usage();
            const std::string& value = args[++i];
            if (value == "asr") selection = {ModelSelection::asr};
            else if (value == "diarizer") selection = {ModelSelection::diarizer};
            else usage();
        } else {
            usage();
        }
    }
    if (!mode) mode = ModelMode::verify;
    if (*mode == ModelMode::force && selection.size() != 1) usage();
    runModels(selection, *mode);
}

int embed(const std::vector<std::string>& args) {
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

std::string readEmbeddingRequestLine(int fd) {
    std::string buffer;
    for (;;) {
        char byte;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("Could not read embedding request: ") + std::strerror(errno));
        }
        if (n == 0) break;
        if (buffer.size() >= maxRequestLine)
            throw std::runtime_error("Could not read embedding request: request line exceeds 16 MiB");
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
    if (command == "embed") return embed(args);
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
    if (command == "app-icon") {
        if (count != 1) usage();
        runAppIcon();
    }
    if (command == "request-permission") {
        if (count != 2 || (args[1] != "microphone" && args[1] != "system-audio")) usage();
        return runSynchronous([&] { runRequestPermission(args[1]); });
    }
    if (command == "models") return models(args);
    if (command == "models-status") {
        if (count != 1) usage();
        return runSynchronous([] { runModelsStatus(); });
    }
    usage();
}

} // namespace tolvek::engine
