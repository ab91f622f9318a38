// The diarizer timeline over a two-hour stream: 90,000 frames of 0.08 s for 4 speaker
// slots, added as a streaming diarizer adds them (6 finalized and 7 tentative frames per
// update) with the latest 3,000 finalized frames stored.
//
// Prints one JSON line per figure: total time, the time of the first and the last 1,000
// updates and their ratio, peak resident memory after the first 1,000 updates and at the
// end, and a reference measured in the same run (copying the whole stream once).

#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Shared/SystemInfo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

using namespace kelvane;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSlots = 4;
constexpr int64_t kFrames = 90000;
constexpr int64_t kFinalizedPerUpdate = 6;
constexpr int64_t kTentativePerUpdate = 7;
constexpr int64_t kStoredFrames = 3000;
constexpr int64_t kWindow = 1000; // updates compared at the start and the end

void print(nlohmann::json line) { std::printf("%s\n", line.dump().c_str()); }

double mib(std::optional<std::uint64_t> bytes) { return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0) : -1.0; }

// A meeting of four people: turns of 2 to 25 s, now and then someone talking over the
// current speaker, probabilities with noise around speech and silence. Two minutes of it
// repeat for the whole stream, so that the first and the last 1,000 updates (6,000 frames,
// a whole number of repeats) see the same data and differ only in what the timeline has
// accumulated.
std::vector<float> meeting(uint64_t seed) {
    constexpr int64_t period = 1500;
    static_assert(kFrames % period == 0 && (kWindow * kFinalizedPerUpdate) % period == 0);
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> turn(25, 312);
    std::uniform_int_distribution<int64_t> who(0, kSlots - 1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(kFrames * kSlots));
    for (int64_t f = 0; f < period;) {
        const int64_t speaker = who(rng);
        const int64_t other = unit(rng) < 0.2f ? who(rng) : -1;
        const int64_t end = std::min(period, f + turn(rng));
        for (; f < end; ++f) {
            for (int64_t s = 0; s < kSlots; ++s) {
                const bool talking = s == speaker || (s == other && unit(rng) < 0.5f);
                values[static_cast<size_t>(f * kSlots + s)] = talking ? 0.55f + 0.45f * unit(rng) : 0.4f * unit(rng);
            }
        }
    }
    for (size_t i = period * kSlots; i < values.size(); ++i) values[i] = values[i - period * kSlots];
    return values;
}

double referenceCopySeconds(const std::vector<float>& stream) {
    std::vector<float> copy(stream.size());
    const auto started = Clock::now();
    std::memcpy(copy.data(), stream.data(), stream.size() * sizeof(float));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    volatile float kept = copy[copy.size() / 2]; // the copy must not be optimised away
    (void)kept;
    return seconds;
}

struct Run {
    double total = 0.0;       // seconds for every update, chunk copies included
    double firstWindow = 0.0; // seconds of the first kWindow updates
    double lastWindow = 0.0;  // seconds of the last kWindow updates
    std::optional<std::uint64_t> peakAfterWindow;
    size_t finalizedSegments = 0;
    size_t storedFrames = 0;
};

Run run(const std::vector<float>& stream) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = kStoredFrames;
    DiarizerTimeline timeline(config);

    const int64_t updates = kFrames / kFinalizedPerUpdate;
    Run result;
    const auto started = Clock::now();
    for (int64_t u = 0; u < updates; ++u) {
        const auto first = stream.begin() + u * kFinalizedPerUpdate * kSlots;
        const auto middle = first + kFinalizedPerUpdate * kSlots;
        const auto last = std::min(middle + kTentativePerUpdate * kSlots, stream.end());
        const auto before = Clock::now();
        const auto update = timeline.addPredictions(std::vector<float>(first, middle), std::vector<float>(middle, last));
        const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
        if (u < kWindow) result.firstWindow += seconds;
        if (u >= updates - kWindow) result.lastWindow += seconds;
        result.finalizedSegments += update.finalizedSegments.size();
        if (u + 1 == kWindow) result.peakAfterWindow = SystemInfo::peakResidentMemoryBytes();
    }
    result.total = std::chrono::duration<double>(Clock::now() - started).count();
    result.storedFrames = timeline.finalizedPredictions().size() / kSlots;
    return result;
}

} // namespace

int main(int argc, char** argv) {
    // The best of a few runs of each figure, so that a busy machine's interruptions do not
    // pass for the timeline's own cost.
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 9;
    if (repetitions < 1) {
        std::fprintf(stderr, "usage: TimelineBench [repetitions, at least 1]\n");
        return 2;
    }
    const auto stream = meeting(2024);
    const double reference = referenceCopySeconds(stream);

    Run best = run(stream);
    for (int r = 1; r < repetitions; ++r) {
        const Run next = run(stream);
        best.total = std::min(best.total, next.total);
        best.firstWindow = std::min(best.firstWindow, next.firstWindow);
        best.lastWindow = std::min(best.lastWindow, next.lastWindow);
    }
    const auto peakAtEnd = SystemInfo::peakResidentMemoryBytes();

    const nlohmann::json common = {{"frames", kFrames},
                                   {"slots", kSlots},
                                   {"updates", kFrames / kFinalizedPerUpdate},
                                   {"max_stored_frames", kStoredFrames},
                                   {"repetitions", repetitions}};
    auto line = [&](const char* what, double value, const char* unit, std::optional<double> goal, bool met) {
        nlohmann::json j = common;
        j["what"] = what;
        j["value"] = value;
        j["unit"] = unit;
        if (goal) {
            j["goal"] = *goal;
            j["met"] = met;
        }
        print(j);
    };
    print({{"what", "reference_copy_stream_seconds"}, {"value", reference}, {"unit", "s"}, {"bytes", stream.size() * sizeof(float)}});
    line("total_seconds", best.total, "s", 0.5, best.total < 0.5);
    line("first_1000_updates_seconds", best.firstWindow, "s", std::nullopt, true);
    line("last_1000_updates_seconds", best.lastWindow, "s", std::nullopt, true);
    line("last_over_first_ratio", best.lastWindow / best.firstWindow, "ratio", 1.2, best.lastWindow <= 1.2 * best.firstWindow);
    // Memory of the first run: after its first 1,000 updates, and the peak of all runs.
    line("peak_resident_after_1000_updates_mib", mib(best.peakAfterWindow), "MiB", std::nullopt, true);
    line("peak_resident_at_end_mib", mib(peakAtEnd), "MiB", std::nullopt, true);
    line("peak_resident_growth_mib", mib(peakAtEnd) - mib(best.peakAfterWindow), "MiB", std::nullopt, true);
    nlohmann::json counts = common;
    counts["what"] = "segments";
    counts["finalized"] = best.finalizedSegments;
    counts["stored_frames"] = best.storedFrames;
    print(counts);
    return 0;
}
