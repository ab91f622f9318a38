#include "engine/EngineMain.h"

#include "engine/CommandArguments.h"
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/ProcessExit.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Usage.h"
#include "engine/Utf8Path.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/io/FileOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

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
    return runSynchronous([&] {
        requireFolderPath("meeting folder", options->directory);
        if (options->scratchDirectory) requireFolderPath("scratch folder", *options->scratchDirectory);
        runRecord(*options);
    });
}

int settle(const std::vector<std::string>& args) {
    auto settle = settleArguments(args);
    if (!settle) usage();
    return runSynchronous([&] {
        requireFolderPath("scratch folder", settle->scratchRoot);
        for (const auto& [id, destination] : settle->destinations) requireUtf8Path("meeting folder", destination);
        runSettle(settle->scratchRoot, settle->destinations, settle->only);
    });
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
    if (auto refusal = utf8PathRefusal("system track", args[1])) fail(*refusal);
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

namespace {

[[noreturn]] void requestReadFailed() {
    throw std::runtime_error(std::string("Could not read embedding request: ") + std::strerror(errno));
}

// The line so far and its cap: a reader that never sends a line feed must not grow it without bound.
struct RequestLine {
    std::string buffer;
    std::size_t limit;
    bool ended = false;

    // How many of `n` bytes belong to the line (up to and including its line feed).
    std::size_t lineBytes(const char* data, std::size_t n) const {
        const auto* feed = static_cast<const char*>(std::memchr(data, '\n', n));
        return feed ? std::size_t(feed - data) + 1 : n;
    }
    void append(const char* data, std::size_t n) {
        if (buffer.size() + n > limit) throw std::runtime_error("Could not read embedding request: request line exceeds 16 MiB");
        buffer.append(data, n);
        ended = n > 0 && data[n - 1] == '\n';
    }
};

// Another holder of the open input may have made it non-blocking: a read or tee that finds
// nothing yet waits for it, as on a blocking input.
void waitForInput(int fd) {
    if (!io::waitUntilReady(fd, POLLIN)) requestReadFailed();
}

ssize_t readSome(int fd, char* data, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, data, n);
        if (got >= 0) return got;
        if (io::wouldBlock(errno)) waitForInput(fd);
        else if (errno != EINTR) requestReadFailed();
    }
}

// A pipe: tee copies what is waiting without taking it, so exactly the line's bytes are then
// read. False when the descriptor is not a pipe.
bool readLineFromPipe(int fd, RequestLine& line) {
    int probe[2];
    if (::pipe2(probe, O_CLOEXEC) != 0) requestReadFailed();
    struct Close {
        int* fds;
        ~Close() {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    } close{probe};
    std::vector<char> chunk(1 << 16);
    while (!line.ended) {
        const ssize_t copied = ::tee(fd, probe[1], chunk.size(), 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (io::wouldBlock(errno)) {
                waitForInput(fd);
                continue;
            }
            if (errno == EINVAL && line.buffer.empty()) return false;
            requestReadFailed();
        }
        if (copied == 0) break; // no writer left
        std::size_t seen = 0;
        while (seen < std::size_t(copied)) seen += std::size_t(readSome(probe[0], chunk.data() + seen, std::size_t(copied) - seen));
        const std::size_t take = line.lineBytes(chunk.data(), seen);
        line.append(chunk.data(), take);
        for (std::size_t done = 0; done < take;) {
            const ssize_t got = readSome(fd, chunk.data(), take - done);
            if (got == 0) break;
            done += std::size_t(got);
        }
    }
    return true;
}

// A file: read ahead, then seek back to just after the line.
void readLineFromFile(int fd, RequestLine& line) {
    std::vector<char> chunk(1 << 16);
    while (!line.ended) {
        const ssize_t got = readSome(fd, chunk.data(), chunk.size());
        if (got == 0) break;
        const std::size_t take = line.lineBytes(chunk.data(), std::size_t(got));
        line.append(chunk.data(), take);
        if (take < std::size_t(got) && ::lseek(fd, -off_t(std::size_t(got) - take), SEEK_CUR) < 0) requestReadFailed();
    }
}

// Anything else (a socket, a terminal) can be neither looked into nor sought: a byte at a time.
void readLineByBytes(int fd, RequestLine& line) {
    while (!line.ended) {
        char byte;
        if (readSome(fd, &byte, 1) == 0) break;
        line.append(&byte, 1);
    }
}

} // namespace

// Reads the first line and nothing past it: what follows stays for the next reader.
std::string readEmbeddingRequestLine(int fd, std::size_t limit) {
    RequestLine line{{}, limit};
    struct stat info {};
    if (::fstat(fd, &info) != 0) requestReadFailed();
    if (S_ISREG(info.st_mode)) readLineFromFile(fd, line);
    else if (!S_ISFIFO(info.st_mode) || !readLineFromPipe(fd, line)) readLineByBytes(fd, line);
    if (line.buffer.empty()) throw std::runtime_error("Could not read embedding request");
    return line.buffer;
}

int engineMain(const std::vector<std::string>& args) {
    if (args.empty()) usage();
    const std::string& command = args[0];
    const std::size_t count = args.size();

    // Signal sources read SIGINT and SIGTERM from a signalfd, which sees them only while
    // every thread blocks them. main.cpp has blocked them already; this covers callers
    // that enter here without it (the mask is inherited by every thread started later).
    if (stopsOnTerminationSignals(command)) dispatch::blockTerminationSignals();

    // The synchronous commands that take nothing after their word: anything more is refused
    // (the listings, devices and outputs, pass over it).
    if (command == "devices") return runSynchronous(runDevices);
    if (command == "outputs") return runSynchronous(runOutputs);
    static const std::map<std::string, void (*)()> withoutArguments = {
        {"watch", runWatch}, {"permissions", runPermissions},    {"version", runVersion},
        {"apps", runApps},   {"models-status", runModelsStatus},
    };
    if (auto it = withoutArguments.find(command); it != withoutArguments.end()) {
        if (count != 1) usage();
        return runSynchronous(it->second);
    }
    if (command == "playback") runPlayback(after(args, 1));
    if (command == "record") return record(args);
    if (command == "settle-list") {
        if (count != 2) usage();
        return runSynchronous([&] {
            requireFolderPath("scratch folder", args[1]);
            runSettleList(args[1]);
        });
    }
    if (command == "settle") return settle(args);
    if (command == "mic-control") return micControl(args);
    if (command == "process") {
        std::optional<ProcessOptions> options;
        try {
            options = ProcessOptions::parse(after(args, 1));
        } catch (const std::exception&) {
            usage();
        }
        if (auto refusal = utf8PathRefusal("meeting folder", options->directory)) fail(*refusal);
        runProcess(*options);
    }
    if (command == "embed") embed(args);
    if (command == "inspect") {
        if (count < 2) usage();
        return runSynchronous([&] {
            requireUtf8Path("audio file", args[1]);
            runInspect(args[1]);
        });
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
    usage();
}

} // namespace tolvek::engine
