// Grammar normalisation of long text: per language, ordinary prose of 100 B, 1 KB, 100 KB and
// 1 MB, set as paragraphs and as one line, each normalised in a child process of its own so
// that its peak resident memory is its own and a run that ends its process (or runs out of time)
// is reported instead of ending the benchmark.
//
// One JSON line per language, layout and size: wall and thread CPU seconds of the call, the
// cost per byte, the peak resident memory of the child and what the loaded grammars alone take,
// and how the child ended. Goals on one core: 100 KB in at most 2 s, 1 MB in at most 20 s and
// 300 MB resident, the cost per byte within 2x from 100 B to 1 MB.
//
//   LongTextBench [--languages en,de,...] [--sizes 100,1000,...] [--layouts paragraphs,line]
//                 [--timeout SECONDS] [--limit-mb MB]
//
// --limit-mb caps the child's address space (a run past it fails to allocate), --timeout ends
// a child that takes longer (default 600 s, and 4096 MB). --help prints the usage; any other
// flag, or one without its value, is refused with it (LongTextOptions.h).
#include "bench/textnorm/BenchSentences.h"
#include "bench/textnorm/LongTextOptions.h"
#include "bench/textnorm/Prose.h"
#include "speech/textnorm/textnorm.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0) return std::stod(line.substr(n)) / 1024.0;
    return 0;
}

struct Measured {
    double wall = 0, cpu = 0, grammarsMiB = 0;
    std::size_t outBytes = 0;
    int runs = 0;
};

// In the child: load the language, then normalise the document, repeated until a fifth of a
// second has passed for the short ones.
Measured measure(const std::string& lang, const std::string& text) {
    Measured m;
    nemo_free_string(nemo_tn_fst("1", lang.c_str()));
    m.grammarsMiB = statusMiB("VmHWM:");
    const textnorm::bench::Clock clock;
    do {
        char* out = nemo_tn_fst(text.c_str(), lang.c_str());
        m.outBytes = out ? std::strlen(out) : 0;
        nemo_free_string(out);
        ++m.runs;
    } while (text.size() < 100000 && clock.wallSince() < 200);
    m.wall = clock.wallSince() / 1e3 / m.runs;
    m.cpu = clock.cpuSince() / 1e3 / m.runs;
    return m;
}

std::string endedHow(int status, bool timedOut, int timeoutSeconds) {
    if (timedOut) return "timed out after " + std::to_string(timeoutSeconds) + " s";
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return std::string("ended by signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "ok";
}

void run(const textnorm::bench::Prose& p, const std::string& layout, std::size_t bytes, int timeoutSeconds, long limitMiB) {
    const std::string text = textnorm::bench::proseDocument(p, bytes, layout == "line");
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (limitMiB > 0) {
            const rlimit limit{rlim_t(limitMiB) << 20, rlim_t(limitMiB) << 20};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        const Measured m = measure(p.code, text);
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%.6f %.6f %.1f %zu %d\n", m.wall, m.cpu, m.grammarsMiB, m.outBytes, m.runs);
        if (n > 0 && ::write(fds[1], line, std::size_t(n)) != n) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The child is ended when it takes longer than the timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    rusage usage{};
    bool timedOut = false;
    for (;;) {
        const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline && !timedOut) {
            ::kill(child, SIGKILL);
            timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, std::size_t(n));
    ::close(fds[0]);
    Measured m;
    const bool measured = std::sscanf(reply.c_str(), "%lf %lf %lf %zu %d", &m.wall, &m.cpu, &m.grammarsMiB, &m.outBytes, &m.runs) == 5;
    const double peakMiB = double(usage.ru_maxrss) / 1024.0;
    const double goalSeconds = bytes >= 1000000 ? 20 : bytes >= 100000 ? 2 : 0;
    std::printf("{\"what\":\"textnorm long text\",\"language\":\"%s\",\"layout\":\"%s\",\"bytes\":%zu", p.code, layout.c_str(),
                text.size());
    if (measured)
        std::printf(
            ",\"seconds\":%.4f,\"cpu_seconds\":%.4f,\"us_per_byte\":%.2f,\"output_bytes\":%zu,\"runs\":%d,\"grammars_mb\":%.1f",
            m.wall, m.cpu, m.cpu * 1e6 / double(text.size()), m.outBytes, m.runs, m.grammarsMiB);
    std::printf(",\"peak_mb\":%.1f,\"ended\":\"%s\"", peakMiB, endedHow(status, timedOut, timeoutSeconds).c_str());
    if (goalSeconds > 0) std::printf(",\"goal_seconds\":%.0f,\"goal_peak_mb\":300", goalSeconds);
    std::printf("}\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    using textnorm::bench::ParsedLongTextOptions;
    const auto parsed = textnorm::bench::parseLongTextOptions(argc, argv);
    if (parsed.outcome == ParsedLongTextOptions::Outcome::help) {
        std::fputs(textnorm::bench::kLongTextUsage, stdout);
        return 0;
    }
    if (parsed.outcome == ParsedLongTextOptions::Outcome::refused) {
        std::fprintf(stderr, "LongTextBench: %s\n%s", parsed.error.c_str(), textnorm::bench::kLongTextUsage);
        return 2;
    }
    const auto& [languages, layouts, sizes, timeoutSeconds, limitMiB] = parsed.options;
    for (const auto& lang : languages) {
        const auto& all = textnorm::bench::prose();
        const auto p = std::find_if(all.begin(), all.end(), [&](const textnorm::bench::Prose& x) { return lang == x.code; });
        if (p == all.end()) {
            std::fprintf(stderr, "no prose for %s\n", lang.c_str());
            return 2;
        }
        for (const auto& layout : layouts)
            for (std::size_t bytes : sizes) run(*p, layout, bytes, timeoutSeconds, limitMiB);
    }
    return 0;
}
