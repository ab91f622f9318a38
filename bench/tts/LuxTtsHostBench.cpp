// LuxTTS host text work: loading the lexicon of the resource bundle (beside this program:
// the CMU pronouncing dictionary converted at build time, with the authored rows), the
// resident memory the loaded converter adds, normalising and phonemizing 10,000 generated
// sentences with it, and loading a generated lexicon of 140,000 rows. Goals on one core:
// the bundled load under 300 ms with under 60 MB of resident growth, also as the first load
// of a fresh process (which a synthesizer's first sentence waits for, and which costs more
// than later loads: its memory is new to the process), under 0.2 ms per sentence, and the
// 140,000-row load under 300 ms. The reference is the raw inflate of the generated lexicon
// stream.
//
// The first loads come from fresh copies of this program, started with --first-load.
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"
#include "tests/support/Deflate.h"
#include "tests/support/Subprocess.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using kelvane::LuxTtsG2p;

namespace {

// Thread CPU time, so that other work on a shared machine counts as little as it can.
double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double secondsSince(double start) { return cpuSeconds() - start; }

// This program started afresh with --first-load, a number of times: each prints the CPU
// milliseconds of its one load, which are returned in start order.
std::vector<double> freshFirstLoads(int processes) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> loads;
    for (int i = 0; i < processes; ++i) {
        const auto result = tolvek::testing::runProcess(self, {"--first-load"});
        double cpu = 0;
        if (result.exitCode != 0 || std::sscanf(result.out.c_str(), "%lf", &cpu) != 1) {
            std::fprintf(stderr, "a fresh process could not load the lexicon: %s\n", result.err.c_str());
            continue;
        }
        loads.push_back(cpu);
    }
    return loads;
}

void printFirstLoads() {
    constexpr int processes = 7;
    auto loads = freshFirstLoads(processes);
    if (loads.empty()) return;
    std::string runs;
    for (const double cpu : loads) runs += (runs.empty() ? "" : ",") + std::to_string(static_cast<int>(cpu + 0.5));
    std::sort(loads.begin(), loads.end());
    std::printf("{\"what\":\"LuxTTS G2P first load of the bundled lexicon in a fresh process (CPU time of the loading thread, "
                "median of %zu processes)\",\"value\":%.1f,\"unit\":\"ms\",\"goal\":300,\"max\":%.1f,\"runs_ms\":[%s]}\n",
                loads.size(), loads[loads.size() / 2], loads.back(), runs.c_str());
}

// Resident set size of this process in MB, from /proc/self/statm.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<std::string> sentences(int count) {
    const std::vector<std::string> words = {"I",       "read", "the",  "record", "on",         "Monday", "and",      "we",
                                            "will",    "lead", "you",  "to",     "present",    "it",     "in",       "March",
                                            "because", "they", "have", "live",   "NASA",       "iPhone", "meetings", "don't",
                                            "it's",    "Dr.",  "Mr.",  "etc.",   "well-known", "their"};
    const std::vector<std::string> forms = {"42",
                                            "1,234",
                                            "3rd",
                                            "3.14",
                                            "$5.50",
                                            "\xC2\xA3"
                                            "1,000",
                                            "50%",
                                            "3/4",
                                            "2005"};
    const std::vector<std::string> marks = {",", ".", "!", "?", ";", "\xE2\x80\x94", "..."};
    std::mt19937 rng(63);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s;
        while (s.size() < 100) {
            if (!s.empty()) s += ' ';
            s += rng() % 5 == 0 ? forms[rng() % forms.size()] : words[rng() % words.size()];
            if (rng() % 6 == 0) s += marks[rng() % marks.size()];
        }
        out.push_back(s + ".");
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--first-load") {
        const double cpuStart = cpuSeconds();
        const LuxTtsG2p g2p;
        std::printf("%.3f\n", secondsSince(cpuStart) * 1000.0);
        return 0;
    }
    printFirstLoads();

    // The bundled lexicon, first: the resident growth of the first converter is measured
    // before anything else has touched the heap.
    const double residentBefore = residentMegabytes();
    auto loadStart = cpuSeconds();
    auto first = std::make_unique<LuxTtsG2p>();
    double bundledLoad = secondsSince(loadStart);
    const double residentGrowth = residentMegabytes() - residentBefore;
    for (int run = 0; run < 2; ++run) {
        first.reset();
        loadStart = cpuSeconds();
        first = std::make_unique<LuxTtsG2p>();
        bundledLoad = std::min(bundledLoad, secondsSince(loadStart));
    }
    std::printf(
        "{\"what\":\"LuxTTS G2P load of the bundled lexicon, later loads (best of 3, CPU time)\",\"value\":%.1f,\"unit\":\"ms\","
        "\"goal\":300,\"rows\":%zu}\n",
        bundledLoad * 1000.0, first->entries().size());
    std::printf("{\"what\":\"LuxTTS G2P resident growth of the first converter over the bundled lexicon\",\"value\":%.1f,"
                "\"unit\":\"MB\",\"goal\":60}\n",
                residentGrowth);

    // Text conversion with the bundled lexicon.
    const LuxTtsG2p& g2p = *first;
    const auto texts = sentences(10000);
    std::size_t characters = 0;
    const auto start = cpuSeconds();
    for (const auto& text : texts) characters += g2p.phonemize(text).size();
    const double convertSeconds = secondsSince(start);
    std::printf(
        "{\"what\":\"LuxTTS normalise and phonemize, 10000 generated sentences of about 100 characters, one thread, CPU time\","
        "\"value\":%.4f,\"unit\":\"ms per sentence\",\"goal\":0.2,\"output_bytes\":%zu}\n",
        convertSeconds * 1000.0 / static_cast<double>(texts.size()), characters);

    // A generated lexicon of 140,000 rows (word, mid and some variants).
    const std::string phones = "abdefhiklmnoprstuvwz";
    std::mt19937 rng(140000);
    std::string tsv;
    for (int i = 0; i < 140000; ++i) {
        std::string word;
        for (int n = i + 1; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
        std::string pron = "\xCB\x88";
        for (int k = 0; k < 6; ++k) pron += phones[rng() % phones.size()];
        tsv += word + "\t" + pron;
        if (i % 3 == 0) tsv += "\t" + pron + "\t\t" + pron + "\xC9\xB9";
        tsv += "\n";
    }
    const fs::path dir = fs::temp_directory_path() / ("luxtts-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string compressed = tolvek::testing::deflated(tsv, -15, 9);
    std::ofstream(dir / "lexicon.tsv.zz", std::ios::binary) << compressed;
    std::ofstream(dir / "aux.json", std::ios::binary) << R"({"phrases":{},"homographs":{},"flag_sets":{},"letters":{}})";
    double best = 1e9;
    std::size_t rows = 0;
    for (int run = 0; run < 3; ++run) {
        const auto loadStart = cpuSeconds();
        const LuxTtsG2p big(dir / "lexicon.tsv.zz", dir / "aux.json");
        best = std::min(best, secondsSince(loadStart));
        rows = big.entries().size();
    }
    std::printf("{\"what\":\"LuxTTS G2P load of a generated 140000-row lexicon (best of 3, CPU time)\",\"value\":%.1f,\"unit\":\"ms\","
                "\"goal\":300,\"rows\":%zu,\"compressed_bytes\":%zu}\n",
                best * 1000.0, rows, compressed.size());

    std::string inflated(tsv.size(), '\0');
    uLongf size = static_cast<uLongf>(inflated.size());
    const auto inflateStart = cpuSeconds();
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
    stream.avail_out = static_cast<uInt>(size);
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    std::printf("{\"what\":\"reference: raw inflate of the same lexicon stream\",\"value\":%.1f,\"unit\":\"ms\"}\n",
                secondsSince(inflateStart) * 1000.0);
    fs::remove_all(dir);
    return 0;
}
