// `tolvek-core process` on a synthetic two-track meeting (60 minutes by default) with the
// oracle recognizer and the synthetic diarizer. Prints one JSON line per figure: the wall
// time, the peak resident memory of the process, the seconds and share of each progress
// stage (timed by when its events arrive), and the time outside model work (resampling and
// merging) per hour of audio. Goal: under 10 s.
//
// With `--real-size` the recognizer's front end and encoder are of the real model's size
// (the generated 24-layer conformer with int8 weights, see OracleModels.h) and the diarizer's
// segmentation and embedding carry the real models' weights (SyntheticDiarizer.h), so the
// figures are those of a real meeting's memory and model work. Goals: under 110 s and a peak
// under 1.3 GB for the hour.
//
// A stage runs from its first progress event to the one that completes it ("emit" from the
// first segment to "done"); stages may overlap. While the child runs, its resident set and CPU
// time are read every 20 ms and put down to the stages running at the time: one "phase" line
// set per combination of stages (wall time, cores busy, peak resident memory), and the stages
// running when the sampled resident set was largest.
//
// A first line names the product kernels the engine runs on this processor. Every event but
// progress (segments, non-fatal errors, done) goes into a digest, printed with
// the figures; with `--before CORE` (tolvek-core built from another tree) that build runs the
// same meeting too, alternating with this one `--rounds` times (default 1), its lines tagged
// "build": "before", and a last line says whether every run's events were byte-identical.
//
//   ProcessBench [--minutes N] [--real-size] [--layers N] [--before CORE] [--rounds N]
#include "platform/ml/KernelPath.h"
#include "tests/engine/Process/support/MeetingFixture.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"
#include "tests/support/Subprocess.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvek::engine::processtest;
using Clock = std::chrono::steady_clock;

void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.4f, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

// FNV-1a over the bytes of every line given, each with its newline.
struct Digest {
    std::uint64_t value = 0xcbf29ce484222325ull;
    void add(const std::string& line) {
        for (const char c : line + "\n") value = (value ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
        return text;
    }
};

// When each stage ran, from the child's events; read by the sampler while they arrive.
class Stages {
public:
    void event(const std::string& stage, bool completes, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        Span& span = spans_[stage];
        if (!span.first) span.first = at;
        span.last = at;
        span.complete = span.complete || completes;
    }
    // "asr_mic+diarize": the stages started and not yet complete, by name; "other" for none.
    std::string running() const {
        std::lock_guard lock(mutex_);
        std::string names;
        for (const auto& [stage, span] : spans_)
            if (span.first && !span.complete) names += (names.empty() ? "" : "+") + stage;
        return names.empty() ? "other" : names;
    }
    std::optional<Clock::time_point> firstEvent() const {
        std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> first;
        for (const auto& [stage, span] : spans_)
            if (span.first && (!first || *span.first < *first)) first = span.first;
        return first;
    }
    // Seconds from each stage's first event to its last.
    std::map<std::string, double> seconds() const {
        std::lock_guard lock(mutex_);
        std::map<std::string, double> result;
        for (const auto& [stage, span] : spans_)
            if (span.first) result[stage] = std::chrono::duration<double>(span.last - *span.first).count();
        return result;
    }

private:
    struct Span {
        std::optional<Clock::time_point> first;
        Clock::time_point last;
        bool complete = false;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Span> spans_;
};

struct Phase {
    double wall = 0, cpu = 0; // seconds
    long peakKilobytes = 0;
};

struct ChildUsage {
    long peakKilobytes = 0;
    double cpuSeconds = 0; // user and system
    std::map<std::string, Phase> phases;
    long sampledPeakKilobytes = 0;
    std::string peakPhase;
};

// The resident set (kB) and the user and system CPU time (s) of a running process.
std::optional<std::pair<long, double>> readUsage(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status");
    long resident = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) resident = std::atol(line.c_str() + 6);
    std::ifstream statFile(folder + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto name = stat.rfind(')');
    if (resident < 0 || name == std::string::npos) return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14) ticks += std::atof(field.c_str());
    return std::pair{resident, ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// Samples `pid` every 20 ms until `stop`, putting each interval down to the stages running.
void sample(pid_t pid, const Stages& stages, const std::atomic<bool>& stop, ChildUsage& used) {
    auto previousTime = Clock::now();
    double previousCpu = 0;
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto usage = readUsage(pid);
        if (!usage) continue;
        const auto now = Clock::now();
        Phase& phase = used.phases[stages.running()];
        phase.wall += std::chrono::duration<double>(now - previousTime).count();
        phase.cpu += usage->second - previousCpu;
        phase.peakKilobytes = std::max(phase.peakKilobytes, usage->first);
        if (usage->first > used.sampledPeakKilobytes) {
            used.sampledPeakKilobytes = usage->first;
            used.peakPhase = stages.running();
        }
        previousTime = now;
        previousCpu = usage->second;
    }
}

// Runs `program` (a tolvek-core) and hands each output line to `onLine` as it arrives; `used`
// receives the child's peak resident set, its CPU time and the samples of both by phase.
int runCore(const std::string& program, const std::vector<std::string>& arguments,
            const std::function<void(const std::string&)>& onLine, const Stages& stages, ChildUsage& used) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::atomic<bool> stop{false};
    std::thread sampler([&] { sample(child, stages, stop, used); });
    std::string pending;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            onLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    ::close(pipeEnds[0]);
    stop.store(true);
    sampler.join();
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    used.peakKilobytes = usage.ru_maxrss;
    const auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    used.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    bool realSize = false;
    int layers = 24, rounds = 1;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) before = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--layers") == 0 && i + 1 < argc) layers = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--real-size") == 0) realSize = true;
    }
    // The engine picks its product kernels as this process does, on the same processor: the
    // line says which ran, so that figures of different processors are never compared unawares.
    std::printf("{\"what\": \"kernels\", \"value\": \"%s\"}\n", tolvek::ml::kernelPathDescription().c_str());
    std::fflush(stdout);
    const double seconds = minutes * 60;
    // Turns of 7.5 to 9.5 s, alternating voices, half a second apart; the microphone
    // speaks for 4 s every 30 s.
    std::vector<Speech> system, mic;
    for (double t = 0; t < seconds; t += 9.0)
        system.push_back({static_cast<int>(system.size() % 2), t, std::min(seconds, t + 7.5 + std::fmod(t, 2.0))});
    for (double t = 5; t + 4 < seconds; t += 30) mic.push_back({2, t, t + 4});

    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    writeFlac(folder / "mic.flac", renderTrack(mic, seconds, 1000).samples);
    writeFlac(folder / "system.flac", renderTrack(system, seconds, 200).samples);
    tolvek::testing::TempDir realModels;
    if (realSize) {
        const auto start = Clock::now();
        kelvane::oracle::writeRealSizeModelSet(fs::path(realModels.path()) / "parakeet-tdt-0.6b-v3", layers);
        kelvane::testing::writeDiarizerRepository(realModels.path(), kelvane::testing::Variant::realSize);
        figure("real-size model generation", std::chrono::duration<double>(Clock::now() - start).count(), "s");
    }
    ::setenv("TOLVEK_MODELS_DIRECTORY", realSize ? realModels.path().c_str() : modelCache().c_str(), 1);
    ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);

    struct Build {
        std::string label, program;
    };
    std::vector<Build> builds;
    if (!before.empty()) builds.push_back({"before", before});
    builds.push_back({"this", tolvek::testing::binaryPath("tolvek-core")});
    std::string firstDigest;
    bool identical = true;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& build : builds) {
            const std::string tag = before.empty() && rounds == 1
                                        ? std::string()
                                        : ", \"build\": \"" + build.label + "\", \"round\": " + std::to_string(round + 1);
            Stages stages;
            Digest digest;
            ChildUsage used;
            std::optional<Clock::time_point> doneAt;
            const auto begin = Clock::now();
            const int status = runCore(
                build.program, {"process", folder.string()},
                [&](const std::string& line) {
                    const auto event = nlohmann::json::parse(line, nullptr, false);
                    if (event.is_discarded()) return;
                    const std::string kind = event.value("event", "");
                    const auto now = Clock::now();
                    if (kind == "progress") {
                        const auto fraction = event.find("fraction");
                        const bool completes = fraction != event.end() && fraction->is_number() && fraction->get<double>() >= 1.0;
                        stages.event(event.value("stage", ""), completes, now);
                        return;
                    }
                    digest.add(line);
                    if (kind == "segment") stages.event("emit", false, now);
                    if (kind == "done") {
                        stages.event("emit", true, now);
                        doneAt = now;
                    }
                },
                stages, used);
            const auto end = Clock::now();
            if (status != 0) {
                std::fprintf(stderr, "process failed with status %d (%s build)\n", status, build.label.c_str());
                return 1;
            }
            const double wall = std::chrono::duration<double>(end - begin).count();
            const auto secondsBetween = [](Clock::time_point from, Clock::time_point to) {
                return std::chrono::duration<double>(to - from).count();
            };
            figure("audio", seconds, "s", tag);
            figure("process wall time", wall, "s", tag);
            figure("process CPU time", used.cpuSeconds, "s", tag);
            figure("process peak resident memory", static_cast<double>(used.peakKilobytes) / 1024.0, "MB", tag);
            std::map<std::string, double> spent = stages.seconds();
            spent["start"] = secondsBetween(begin, stages.firstEvent().value_or(end));
            spent["exit"] = secondsBetween(doneAt.value_or(end), end);
            for (const auto& [stage, time] : spent) {
                figure("stage " + stage, time, "s", tag);
                figure("share " + stage, 100 * time / wall, "%", tag);
            }
            for (const auto& [running, phase] : used.phases) {
                figure("phase " + running + " wall time", phase.wall, "s", tag);
                figure("phase " + running + " cores busy", phase.wall > 0 ? phase.cpu / phase.wall : 0, "", tag);
                figure("phase " + running + " peak resident memory", static_cast<double>(phase.peakKilobytes) / 1024.0, "MB", tag);
            }
            figure("sampled peak resident memory", static_cast<double>(used.sampledPeakKilobytes) / 1024.0, "MB",
                   tag + ", \"stages\": \"" + used.peakPhase + "\"");
            const double outsideModels = spent["start"] + spent["resample"] + spent["merge"] + spent["emit"] + spent["exit"];
            figure("outside model work per hour of audio", outsideModels * 3600 / seconds, "s", tag);
            std::printf("{\"what\": \"transcript events digest\", \"value\": \"%s\"%s}\n", digest.hex().c_str(), tag.c_str());
            std::fflush(stdout);
            if (firstDigest.empty()) firstDigest = digest.hex();
            identical = identical && digest.hex() == firstDigest;
        }
    }
    if (builds.size() > 1 || rounds > 1) figure("transcript events identical in every run", identical ? 1 : 0, "");
    return 0;
}
