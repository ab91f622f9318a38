// CTC prefix beam search over one hour of output: 45,000 frames of 1025 log-probabilities
// (the published CTC models' frame rate and vocabulary), beam 8, 20 token candidates per
// frame, with a bigram model of 50,000 bigrams over the words the pieces spell. The matrix
// is made here, blank-dominated like a real CTC output, speaking words of the model.
// Run it on one core (taskset -c N). Prints one JSON line per figure: the time of the
// search (goal: under 10 s; its processor time too) beside one plain read of the matrix,
// and the search's allocations and peak live heap over a tenth of the input and over all
// of it (goal: allocations bounded by the beam, not growing with the input). The live
// heap holds the surviving prefixes, so it follows the decoded text (printed too).
//
//   CtcBeamBench [--frames N]
#include "bench/asr/CtcBenchSupport.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakLiveBytes{0};

void* counted(std::size_t size, std::size_t alignment = 0) {
    void* p = alignment ? std::aligned_alloc(alignment, (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment)
                        : std::malloc(std::max<std::size_t>(size, 1));
    if (!p) throw std::bad_alloc();
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t live = liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                              static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = peakLiveBytes.load(std::memory_order_relaxed);
    while (live > peak && !peakLiveBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return counted(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return counted(size, static_cast<std::size_t>(alignment)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvane;
using ctcbench::blankId;
using ctcbench::classes;
using ctcbench::cpuSeconds;
using ctcbench::Random;
using ctcbench::seconds;

constexpr int beamWidth = 8;
constexpr int tokenCandidates = 20;
constexpr int wordCount = 5000;
constexpr int bigramCount = 50000;

struct SearchFigures {
    std::string text;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::uint64_t allocations = 0;
    std::int64_t peakExtraBytes = 0; // live heap above what was live before the search
};

SearchFigures measure(const CtcLogProbRows& rows, const TokenVocabulary& vocabulary, const ARPALanguageModel& lm) {
    SearchFigures figures;
    const std::int64_t before = liveBytes.load();
    peakLiveBytes.store(before);
    const std::uint64_t allocationsBefore = allocations.load();
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    figures.text = ctcBeamSearch(rows, vocabulary, &lm, beamWidth, 0.5f, 1.0f, blankId, tokenCandidates);
    figures.cpuSeconds = cpuSeconds() - cpuStart;
    figures.wallSeconds = seconds(start);
    figures.allocations = allocations.load() - allocationsBefore;
    figures.peakExtraBytes = peakLiveBytes.load() - before;
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    int frames = 45000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--frames") frames = std::max(10, std::atoi(argv[i + 1]));
    }

    // Pieces: a quarter begin a word ("▁" + two letters), the rest continue one.
    Random random(37);
    TokenVocabulary vocabulary;
    const auto letters = [&](int n) {
        std::string text;
        for (int k = 0; k < n; ++k) text += static_cast<char>('a' + random.below(26));
        return text;
    };
    for (int id = 0; id < blankId; ++id) vocabulary[id] = id % 4 == 0 ? "\u2581" + letters(2) : letters(2);

    // Words of one to three pieces, and the bigram model over them.
    std::vector<std::vector<int>> words(wordCount);
    std::vector<std::string> spellings(wordCount);
    for (int w = 0; w < wordCount; ++w) {
        words[w].push_back(4 * random.below(blankId / 4));
        for (int extra = random.below(3); extra > 0; --extra)
            words[w].push_back(1 + 4 * random.below(blankId / 4 - 1) + random.below(3));
        for (const int id : words[w]) spellings[w] += vocabulary[id];
        spellings[w].erase(0, std::string("\u2581").size());
    }
    ARPALanguageModel lm;
    for (int w = 0; w < wordCount; ++w) lm.unigrams[spellings[w]] = {random.uniform(-6.0f, -2.0f), random.uniform(-1.0f, -0.1f)};
    for (int b = 0; b < bigramCount; ++b)
        lm.bigrams[spellings[random.below(wordCount)]][spellings[random.below(wordCount)]] = {random.uniform(-3.0f, -0.5f), 0.0f};

    // Frames: background far below; a spoken word's pieces one to two frames each with a
    // close competitor, then one to four frames of blank.
    CtcLogProbRows rows(static_cast<std::size_t>(frames));
    for (std::size_t t = 0; t < rows.size();) {
        const auto& word = words[static_cast<std::size_t>(random.below(wordCount))];
        for (const int id : word) {
            for (int span = 1 + random.below(2); span > 0 && t < rows.size(); --span, ++t) {
                auto& row = rows[t];
                row.resize(classes);
                for (float& x : row) x = random.uniform(-30.0f, -18.0f);
                row[static_cast<std::size_t>(random.below(blankId))] = random.uniform(-3.0f, -1.0f);
                row[static_cast<std::size_t>(id)] = random.uniform(-0.4f, -0.05f);
                row[blankId] = random.uniform(-4.0f, -1.5f);
            }
        }
        for (int span = 1 + random.below(4); span > 0 && t < rows.size(); --span, ++t) {
            auto& row = rows[t];
            row.resize(classes);
            for (float& x : row) x = random.uniform(-30.0f, -18.0f);
            row[blankId] = random.uniform(-0.05f, -0.001f);
        }
    }

    // The reference: one plain read of every entry.
    auto start = Clock::now();
    double sum = 0;
    for (const auto& row : rows)
        for (const float x : row) sum += x;
    const double readSeconds = seconds(start);

    const CtcLogProbRows tenth(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 10));
    const SearchFigures part = measure(tenth, vocabulary, lm);
    const SearchFigures whole = measure(rows, vocabulary, lm);

    std::printf("{\"what\": \"beam search %d frames x %d, beam %d, %d candidates, %d bigrams\", \"value\": %.4f, \"unit\": \"s\", "
                "\"goal\": 10.0, \"processor\": %.4f, \"reference\": {\"what\": \"one read of the matrix\", \"value\": %.4f, "
                "\"unit\": \"s\", \"checksum\": %.1f}}\n",
                frames, classes, beamWidth, tokenCandidates, bigramCount, whole.wallSeconds, whole.cpuSeconds, readSeconds, sum);
    std::printf("{\"what\": \"search allocations\", \"value\": %llu, \"unit\": \"count\", \"reference\": {\"what\": \"over a tenth "
                "of the frames\", \"value\": %llu, \"unit\": \"count\"}}\n",
                static_cast<unsigned long long>(whole.allocations), static_cast<unsigned long long>(part.allocations));
    std::printf("{\"what\": \"search peak live heap\", \"value\": %.1f, \"unit\": \"kB\", \"reference\": {\"what\": \"over a tenth "
                "of the frames\", \"value\": %.1f, \"unit\": \"kB\"}}\n",
                static_cast<double>(whole.peakExtraBytes) / 1e3, static_cast<double>(part.peakExtraBytes) / 1e3);
    std::printf("{\"what\": \"decoded text\", \"value\": %zu, \"unit\": \"bytes\", \"reference\": {\"what\": \"over a tenth of the "
                "frames\", \"value\": %zu, \"unit\": \"bytes\"}}\n",
                whole.text.size(), part.text.size());
    return 0;
}
