// Host-side cost of the streaming LS-EEND diarizer: one hour of 48 kHz audio added in 20 ms
// pieces to a diarizer over the `lseend` test model. Host time (resampling, mel, running
// mean, block assembly, timeline) is wall time minus the model's own prediction time.
//
// Prints JSON lines: host seconds and their share of the audio duration (goal < 2 % on one
// core), prediction seconds, and peak resident memory after the first and the last minute.

#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void print(nlohmann::json line) { std::printf("%s\n", line.dump().c_str()); }

double peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 3600.0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lseend-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto bundle = kelvane::testing::writeLseendBundle(dir, "lseend", kelvane::testing::lseendGeometry());
    auto model = std::make_shared<kelvane::LSEENDModel>(bundle, tolvek::ml::MLComputeUnits::cpuOnly);
    kelvane::LSEENDDiarizer diarizer(model, kelvane::DiarizerTimelineConfig(3, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0,
                                                                          kelvane::DiarizerActivityType::sigmoids, 3000));
    const int rate = 48000, piece = rate / 50;
    std::vector<float> samples(static_cast<std::size_t>(piece));
    const std::int64_t pieces = static_cast<std::int64_t>(seconds * 50);
    double firstMinuteMiB = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t p = 0; p < pieces; ++p) {
        for (int i = 0; i < piece; ++i) {
            const double t = static_cast<double>(p * piece + i) / rate;
            const int turn = static_cast<int>(t / 2.3) % 3;
            samples[static_cast<std::size_t>(i)] = static_cast<float>(turn == 2 ? 0.0 : 0.4 * std::sin(2 * M_PI * (turn ? 3100.0 : 190.0) * t));
        }
        diarizer.process(samples, static_cast<double>(rate));
        if (p == 50 * 60) firstMinuteMiB = peakResidentMiB();
    }
    diarizer.finalizeSession();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double prediction = model->model()->predictionSeconds();
    const double host = wall - prediction;
    print({{"what", "lseend_host_seconds"}, {"value", host}, {"unit", "s"}, {"audio_seconds", seconds}});
    print({{"what", "lseend_host_share"}, {"value", host / seconds * 100.0}, {"unit", "% of audio"}, {"goal", 2.0}});
    print({{"what", "lseend_prediction_seconds"}, {"value", prediction}, {"unit", "s"}, {"predictions", model->model()->predictionCount()}});
    print({{"what", "lseend_peak_rss_first_minute"}, {"value", firstMinuteMiB}, {"unit", "MiB"}});
    print({{"what", "lseend_peak_rss_end"}, {"value", peakResidentMiB()}, {"unit", "MiB"}});
    std::filesystem::remove_all(dir);
    return 0;
}
