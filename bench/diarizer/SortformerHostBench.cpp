// Host-side cost of the streaming Sortformer diarizer: one hour of 16 kHz audio added in
// 100 ms pieces to a diarizer over the `sortformer_stream` test model at the default shapes.
// Host time (mel, state update and cache compression, timeline) is wall time minus the
// model's own prediction time. Run pinned to one core (taskset -c 0) for the goal.
//
// Prints JSON lines: host seconds and their share of the audio duration (goal < 2 %), the
// prediction seconds, and the host time per chunk over the first and the last ten minutes
// (flat across the hour).

#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "tests/speech/Diarizer/Sortformer/support/SortformerFixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void print(nlohmann::json line) { std::printf("%s\n", line.dump().c_str()); }

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 3600.0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sortformer-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto package = kelvane::testing::writeSortformerStreamPackage(dir, "stream");
    const auto models =
        kelvane::SortformerModels::load(kelvane::SortformerConfig::defaultConfig(), package, tolvek::ml::MLComputeUnits::cpuOnly);
    kelvane::SortformerDiarizer diarizer;
    diarizer.initialize(models);
    const auto& model = *models.mainModel();

    const int rate = 16000, piece = rate / 10;
    std::vector<float> samples(static_cast<std::size_t>(piece));
    const auto pieces = static_cast<std::int64_t>(seconds * 10);
    const std::int64_t window = std::min<std::int64_t>(pieces / 2, 10 * 60 * 10); // ten minutes of pieces
    struct Mark {
        double wall = 0, prediction = 0;
        std::uint64_t chunks = 0;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto mark = [&] {
        return Mark{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), model.predictionSeconds(),
                    model.predictionCount()};
    };
    Mark firstEnd, lastStart;
    for (std::int64_t p = 0; p < pieces; ++p) {
        for (int i = 0; i < piece; ++i) {
            const double t = static_cast<double>(p * piece + i) / rate;
            const int turn = static_cast<int>(t / 2.3) % 4;
            samples[static_cast<std::size_t>(i)] = static_cast<float>(turn == 3 ? 0.001 * std::sin(2 * M_PI * 50.0 * t)
                                                                                : 0.4 * std::sin(2 * M_PI * (40.0 + 30.0 * turn) * t));
        }
        if (p == pieces - window) lastStart = mark();
        diarizer.process(samples, std::nullopt);
        if (p == window - 1) firstEnd = mark();
    }
    const Mark lastEnd = mark();
    diarizer.finalizeSession();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double prediction = model.predictionSeconds();
    const double host = wall - prediction;
    const auto perChunk = [](const Mark& from, const Mark& to) {
        return (to.wall - from.wall - (to.prediction - from.prediction)) /
               static_cast<double>(std::max<std::uint64_t>(1, to.chunks - from.chunks)) * 1e3;
    };
    print({{"what", "sortformer_host_seconds"}, {"value", host}, {"unit", "s"}, {"audio_seconds", seconds}});
    print({{"what", "sortformer_host_share"}, {"value", host / seconds * 100.0}, {"unit", "% of audio"}, {"goal", 2.0}});
    print({{"what", "sortformer_prediction_seconds"}, {"value", prediction}, {"unit", "s"}, {"predictions", model.predictionCount()}});
    print({{"what", "sortformer_host_ms_per_chunk_first_window"}, {"value", perChunk(Mark{}, firstEnd)}, {"unit", "ms"}});
    print({{"what", "sortformer_host_ms_per_chunk_last_window"}, {"value", perChunk(lastStart, lastEnd)}, {"unit", "ms"}});
    std::filesystem::remove_all(dir);
    return 0;
}
