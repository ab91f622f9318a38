// `tolvek-core inspect` on a FLAC stream header followed by 2 GiB of zero bytes, the shape of
// a recording whose space was taken but whose audio never came (a preallocated or cut-off
// file). Every byte after the header has to be looked at, so the figure to compare with is
// the time a plain read(2) of the same file in 1 MiB pieces takes, measured in the same run.
// Prints one JSON line per round and one with the medians (wall and CPU seconds of the
// program, and the plain read). Goal: inspect under 2 s.
//
// The zeros are a hole in a sparse file unless `--written` writes them out first (they are
// then read from the page cache, as a file written just before would be).
//
//   InspectZerosBench [--gib N] [--rounds N] [--written]
#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "fLaC" and a lone STREAMINFO block: 48 kHz, mono, 16 bits, blocks of 4096, no length.
std::vector<unsigned char> streamHeader() {
    std::vector<unsigned char> bytes = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22, 0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
    const std::uint64_t packed = (std::uint64_t{48000} << 44) | (std::uint64_t{15} << 36);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(packed >> shift));
    bytes.resize(bytes.size() + 16, 0); // MD5 of nothing known
    return bytes;
}

void makeFile(const std::string& path, std::uint64_t zeros, bool written) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const auto header = streamHeader();
    bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
    if (written) {
        const std::vector<char> block(1 << 20, 0);
        for (std::uint64_t left = zeros; ok && left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
            left -= n;
        }
    } else {
        ok = ok && ::ftruncate(fd, static_cast<off_t>(header.size() + zeros)) == 0;
    }
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

double plainRead(const std::string& path) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> block(1 << 20);
    while (fd >= 0 && ::read(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
    return secondsSince(start);
}

// CPU seconds (user and system) of the children waited for so far.
double childrenCpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    double gib = 2;
    int rounds = 3;
    bool written = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--gib" && i + 1 < argc) gib = std::atof(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--written") written = true;
        else {
            std::fprintf(stderr, "usage: InspectZerosBench [--gib N] [--rounds N] [--written]\n");
            return 2;
        }
    }
    const tolvek::testing::TempDir dir;
    const std::string file = dir.file("zeros.flac");
    makeFile(file, static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024), written);

    std::vector<double> inspect, cpu, read;
    for (int round = 0; round < rounds; ++round) {
        read.push_back(plainRead(file));
        const double cpuBefore = childrenCpuSeconds();
        const auto start = Clock::now();
        const auto result = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), {"inspect", file},
                                                        tolvek::testing::RunOptions{.timeoutSeconds = 300});
        inspect.push_back(secondsSince(start));
        cpu.push_back(childrenCpuSeconds() - cpuBefore);
        const auto lines = result.outLines();
        std::printf("{\"what\": \"inspect_zeros_round\", \"round\": %d, \"value\": %.3f, \"unit\": \"s\", \"cpu_s\": %.3f, "
                    "\"read_s\": %.3f, \"exit\": %d, \"answer\": %s}\n",
                    round, inspect.back(), cpu.back(), read.back(), result.exitCode,
                    jsonText(lines.empty() ? "" : lines.front()).c_str());
    }
    std::printf("{\"what\": \"inspect_zeros\", \"value\": %.3f, \"unit\": \"s\", \"goal\": 2.0, \"cpu_s\": %.3f, \"gib\": %g, "
                "\"written\": %s, \"reference_read_s\": %.3f}\n",
                median(inspect), median(cpu), gib, written ? "true" : "false", median(read));
    return 0;
}
