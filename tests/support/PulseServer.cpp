/*
 * Starts a throwaway PulseAudio daemon in a temporary folder and runs the command-line clients
 * against it. The constructor writes the configuration and points this process's environment at
 * the socket; launch() then polls with pactl() until both test devices are listed. Daemon and
 * players are started by spawn() and ended by endChild(), which also reaps them; a pid of -1 means
 * there is nothing to end. shutdown() undoes it all, for the destructor and for a failed launch().
 */
#include "tests/support/PulseServer.h"

#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvek::testing {

namespace {

using Environment = EnvironmentChanges;

// Starts a program with its output thrown away and a clean signal mask; -1 when it
// cannot be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const Environment& changes) {
    ExecVectors vectors(program, arguments, changes);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive exec. Without this reset a test that blocks SIGTERM
    // would pass that on, and endChild() would have to wait out its grace and use SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn() returns an error number and may leave `pid` unspecified, so failure becomes
    // the -1 that callers test for.
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, vectors.argv(), vectors.envp()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Ends a child: SIGTERM, then SIGKILL when it has not gone within `graceSeconds`.
void endChild(pid_t pid, double graceSeconds) {
    // To kill(), 0 means the caller's whole process group and -1 every process it may signal, so a
    // pid that stands for no child must stop here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG gives 0 while the child still runs. Once it is reaped its pid may pass to
        // another process, so no further signal may follow.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

using tolvek::testing::readFile;

// Looks for a line whose second tab-separated field is `name`. The added tab makes the match
// exact: in "0\ttest_sink\t..." ten characters from position 2 are compared, so test_sink2 does
// not count.
bool listed(const std::string& listing, const std::string& name) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // "<index>\t<name>\t<driver>\t..."
        auto first = line.find('\t');
        if (first != std::string::npos && line.compare(first + 1, name.size() + 1, name + "\t") == 0) return true;
    }
    return false;
}

} // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

PulseServer::PulseServer() {
    char pattern[] = "/tmp/tolvek-pulse.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the sound server");
    folder_ = pattern;
    address_ = "unix:" + folder_ + "/native";
    for (const char* sub : {"/config", "/runtime", "/state"}) mkdir((folder_ + sub).c_str(), 0700);
    {
        // Both streams live in this block so that they are flushed and closed before launch()
        // starts the daemon. The script's order matters too: test_mic is built on
        // mic_feed.monitor, and the defaults name devices loaded above them.
        std::ofstream script(folder_ + "/server.pa");
        script << "load-module module-native-protocol-unix socket=" << folder_
               << "/native auth-anonymous=1\n"
               // Without norewinds, monitor recordings start late and come out short.
               << "load-module module-null-sink sink_name=test_sink rate=48000 channels=2 norewinds=1 "
                  "sink_properties=device.description=Speakers\n"
               << "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 norewinds=1 "
                  "sink_properties=device.description=MicFeed\n"
               << "load-module module-remap-source source_name=test_mic master=mic_feed.monitor "
                  "source_properties=device.description=Microphone\n"
               << "set-default-sink test_sink\n"
               << "set-default-source test_mic\n";
        // Keeps a client that finds no server, as pactl may while launch() polls, from starting
        // one of its own.
        std::ofstream client(folder_ + "/client.conf");
        client << "autospawn = no\n";
    }

    for (const auto& [key, value] : clientEnvironment()) {
        const char* previous = std::getenv(key.c_str());
        // std::nullopt records that the variable was unset, so shutdown() removes it again. The
        // value is copied because setenv() may invalidate the pointer from getenv().
        savedEnvironment_[key] = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv(key.c_str(), value->c_str(), 1);
    }
    launch();
}

// Folder, script and environment stay, so clients find the new daemon at the old address.
// endChild() returns after the old one is reaped, so the two do not compete for the socket.
// Modules added with loadModule() are gone afterwards.
void PulseServer::restart() {
    endChild(pid_, 5.0);
    pid_ = -1;
    launch();
}

void PulseServer::launch() {
    const std::string program = findProgram("pulseaudio");
    if (program.empty()) {
        // A constructor that throws gets no destructor call, so launch() has to clean up before it
        // throws.
        shutdown();
        throw std::runtime_error("pulseaudio is not installed");
    }
    // -n skips the default script, so the devices come from server.pa. --daemonize=no keeps the
    // daemon in the spawned process, which pid_ must name for waitpid() and endChild() to work.
    pid_ =
        spawn(program,
              {"-n", "-F", folder_ + "/server.pa", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes", "--use-pid-file=no",
               "--realtime=no", "--high-priority=no", "--log-level=info", "--log-target=file:" + folder_ + "/pulse.log"},
              {{"HOME", folder_},
               {"XDG_CONFIG_HOME", folder_ + "/config"},
               {"XDG_RUNTIME_DIR", folder_},
               {"PULSE_RUNTIME_PATH", folder_ + "/runtime"},
               {"PULSE_STATE_PATH", folder_ + "/state"},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
               {"PULSE_SERVER", std::nullopt}});

    // A module that fails to load does not stop the daemon: wait for the devices.
    bool ready = false;
    // The pauses alone add up to 200 x 50 ms = 10 s, with the pactl runs on top. A failed spawn
    // leaves pid_ at -1 and goes straight to the error below.
    for (int attempt = 0; attempt < 200 && pid_ > 0 && !ready; ++attempt) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        try {
            // pactl() throws while the socket does not answer, which here only means not yet.
            // mic_feed needs no check of its own, as test_mic cannot load without it.
            ready = listed(pactl({"list", "short", "sinks"}), "test_sink") && listed(pactl({"list", "short", "sources"}), "test_mic");
        } catch (const std::runtime_error&) {
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        // The log is in the folder that shutdown() deletes, so it is read first.
        std::string log = readFile(folder_ + "/pulse.log");
        shutdown();
        throw std::runtime_error("the private sound server did not start; its log:\n" + log);
    }
}

PulseServer::~PulseServer() { shutdown(); }

// Each step leaves nothing for a second call to do. When launch() fails within restart(), it has
// already cleaned up and the destructor still comes here.
void PulseServer::shutdown() {
    endChild(pid_, 5.0);
    pid_ = -1;
    for (const auto& [key, value] : savedEnvironment_) {
        if (value) {
            setenv(key.c_str(), value->c_str(), 1);
        } else {
            unsetenv(key.c_str());
        }
    }
    savedEnvironment_.clear();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

Environment PulseServer::clientEnvironment() const {
    return {{"PULSE_SERVER", address_}, {"PULSE_COOKIE", folder_ + "/cookie"}, {"PULSE_CLIENTCONFIG", folder_ + "/client.conf"}};
}

std::string PulseServer::pactl(const std::vector<std::string>& arguments) const {
    RunOptions options;
    options.environment = clientEnvironment();
    options.timeoutSeconds = 20;
    ProcessResult result = runProcess(findProgram("pactl"), arguments, options);
    if (result.exitCode != 0) {
        std::string line = "pactl";
        for (const std::string& a : arguments) line += " " + a;
        // The 20 s in the text repeats timeoutSeconds above; change both together.
        if (result.signal != 0) line += " was ended by signal " + std::to_string(result.signal) + " (no answer within 20 s)";
        throw std::runtime_error(line + " failed: " + result.err);
    }
    return result.out;
}

std::string PulseServer::loadModule(const std::string& name, const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{"load-module", name};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::string index = pactl(words);
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
}

void PulseServer::unloadSinkModule(const std::string& sink) const { unloadDeviceModule("sink", sink); }

void PulseServer::unloadSourceModule(const std::string& source) const { unloadDeviceModule("source", source); }

// Scans the long listing entry by entry. For "sink" an entry opens at "Sink #3", its "Name: " line
// decides whether it is the wanted one, and an "Owner Module: 12" line after that gives 12 to
// unload.
void PulseServer::unloadDeviceModule(const std::string& kind, const std::string& name) const {
    // "Sink #3" / "Source #3" opens each device's entry.
    const std::string opening = std::string(1, static_cast<char>(std::toupper(kind[0]))) + kind.substr(1) + " #";
    std::istringstream lines(pactl({"list", kind + "s"}));
    std::string line;
    bool inDevice = false;
    while (std::getline(lines, line)) {
        // On a blank line find_first_not_of() gives npos, which substr() would reject with an
        // exception; the line's size gives an empty text instead.
        auto text = line.substr(line.find_first_not_of(" \t") == std::string::npos ? line.size() : line.find_first_not_of(" \t"));
        if (text.rfind(opening, 0) == 0) inDevice = false;
        if (text == "Name: " + name) inDevice = true;
        if (inDevice && text.rfind("Owner Module: ", 0) == 0) {
            pactl({"unload-module", text.substr(std::strlen("Owner Module: "))});
            return;
        }
    }
    throw std::runtime_error("no module made " + kind + " " + name);
}

PulseServer::Player PulseServer::play(const std::string& file, const std::string& sink, const std::vector<std::string>& properties,
                                      const std::string& channelMap) const {
    std::vector<std::string> arguments{"-d", sink};
    for (const std::string& p : properties) arguments.push_back("--property=" + p);
    if (!channelMap.empty()) arguments.push_back("--channel-map=" + channelMap);
    arguments.push_back(file);
    // This returns once paplay is started, not once sound reaches the sink, and an error it prints
    // goes to /dev/null.
    pid_t pid = spawn(findProgram("paplay"), arguments, clientEnvironment());
    if (pid <= 0) throw std::runtime_error("cannot start paplay");
    return Player(pid);
}

PulseServer::Player PulseServer::playWith(const std::string& program, const std::string& file, const std::string& sink) const {
    pid_t pid = spawn(program, {"-d", sink, file}, clientEnvironment());
    if (pid <= 0) throw std::runtime_error("cannot start " + program);
    return Player(pid);
}

PulseServer::Player PulseServer::record(const std::string& source, const std::string& file,
                                        const std::string& clientProperties) const {
    Environment environment = clientEnvironment();
    if (!clientProperties.empty()) environment["PULSE_PROP"] = clientProperties;
    pid_t pid = spawn(findProgram("parecord"), {"-d", source, file}, environment);
    if (pid <= 0) throw std::runtime_error("cannot start parecord");
    return Player(pid);
}

PulseServer::Player& PulseServer::Player::operator=(Player&& other) noexcept {
    if (this != &other) {
        // The child already held is ended first, or its pid would be lost and nobody could reap
        // it.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// A paplay that finished its file by itself stays a zombie and keeps its pid until it is reaped
// here, so the signal cannot reach another process.
void PulseServer::Player::stop() {
    endChild(pid_, 2.0);
    pid_ = -1;
}

void writeSineWav(const std::string& path, double frequency, double seconds, double amplitude, int channels, int rate) {
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    const std::uint32_t dataBytes = frames * static_cast<std::uint32_t>(channels) * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // 36 bytes come between this field and the samples: 4 of "WAVE", 24 of the fmt chunk with its
    // header, and 8 of the data chunk's header.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = amplitude * std::sin(2.0 * M_PI * frequency * i / rate);
        // Clamping flattens the peaks of an amplitude above 1 where the 16-bit value would
        // otherwise wrap round. A `v` of 0.5 gives 16383.5, rounded to 16384.
        auto sample = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
        for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&sample), 2);
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

} // namespace tolvek::testing
