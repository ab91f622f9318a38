// Host-side cost of the streaming LS-EEND diarizer: one hour of 48 kHz audio added in 20 ms
// pieces to a diarizer over the `lseend` test model, its block cut to the step of the
// catalogue's default variant (one model step per 100 ms of audio). Host time (resampling,
// mel, running mean, block assembly, per-block snapshots, timeline) is wall time minus the
// model's own prediction time.
//
// Prints JSON lines: the geometry, host seconds and their share of the audio duration (goal
// < 2 % on one core), prediction seconds, resident memory every ten minutes of audio, and
// peak resident memory after the first minute and at the end.

#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void print(nlohmann::json line) { std::printf("%s\n", line.dump().c_str()); }

double statusMiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}
double peakResidentMiB() { return statusMiB("VmHWM:"); }
double residentMiB() { return statusMiB("VmRSS:"); }

// The test model's geometry with one step lasting the default step of the catalogue.
kelvane::LSEENDMetadata defaultVariantGeometry() {
    namespace LSEEND = kelvane::ModelNames::LSEEND;
    kelvane::LSEENDMetadata geometry = kelvane::testing::lseendGeometry();
    const double stepSeconds = std::stod(LSEEND::StepSize(LSEEND::defaultStep).description()) / 1000.0;
    geometry.chunkSize = std::max<std::int64_t>(1, std::llround(stepSeconds / static_cast<double>(geometry.frameDurationSeconds)));
    return geometry;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 3600.0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lseend-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    namespace LSEEND = kelvane::ModelNames::LSEEND;
    const kelvane::LSEENDMetadata geometry = defaultVariantGeometry();
    const std::string name = LSEEND::Variant(LSEEND::defaultVariant).name(LSEEND::defaultStep);
    print({{"what", "lseend_geometry"},
           {"model", name},
           {"chunk_size", geometry.chunkSize},
           {"mel_frames", geometry.melFrames()},
           {"step", LSEEND::StepSize(LSEEND::defaultStep).description()},
           {"sample_rate", geometry.sampleRate}});
    const auto bundle = kelvane::testing::writeLseendBundle(dir, name, geometry);
    auto model = std::make_shared<kelvane::LSEENDModel>(bundle, tolvek::ml::MLComputeUnits::cpuOnly);
    kelvane::LSEENDDiarizer diarizer(
        model, kelvane::DiarizerTimelineConfig(3, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0, kelvane::DiarizerActivityType::sigmoids, 3000));
    const int rate = 48000, piece = rate / 50;
    // Two tones taking 2.3 s turns with a pause: the pattern repeats every 6.9 s (a whole
    // number of periods of both tones and of 20 ms pieces), so it is made once, outside the
    // timed loop.
    const std::size_t period = static_cast<std::size_t>(69 * rate / 10);
    std::vector<float> pattern(period);
    for (std::size_t i = 0; i < period; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int turn = static_cast<int>(t / 2.3) % 3;
        pattern[i] = static_cast<float>(turn == 2 ? 0.0 : 0.4 * std::sin(2 * M_PI * (turn ? 3100.0 : 190.0) * t));
    }
    const std::int64_t pieces = static_cast<std::int64_t>(seconds * 50);
    double firstMinuteMiB = 0;
    nlohmann::json residentEveryTenMinutes = nlohmann::json::array();
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t p = 0; p < pieces; ++p) {
        const std::size_t at = static_cast<std::size_t>(p * piece) % period;
        const std::span<const float> samples(pattern.data() + at, static_cast<std::size_t>(piece));
        diarizer.process(samples, static_cast<double>(rate));
        if (p == 50 * 60) firstMinuteMiB = peakResidentMiB();
        if ((p + 1) % (50 * 600) == 0) residentEveryTenMinutes.push_back(residentMiB());
    }
    diarizer.finalizeSession();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double prediction = model->model()->predictionSeconds();
    const double host = wall - prediction;
    print({{"what", "lseend_host_seconds"}, {"value", host}, {"unit", "s"}, {"audio_seconds", seconds}});
    print({{"what", "lseend_host_share"}, {"value", host / seconds * 100.0}, {"unit", "% of audio"}, {"goal", 2.0}});
    print({{"what", "lseend_prediction_seconds"},
           {"value", prediction},
           {"unit", "s"},
           {"predictions", model->model()->predictionCount()}});
    print({{"what", "lseend_rss_every_ten_minutes"}, {"value", residentEveryTenMinutes}, {"unit", "MiB"}});
    // The timeline keeps every segment (the one part that grows with the hour) and the last
    // 3000 frames of probabilities.
    std::size_t segments = 0;
    for (const auto& [slot, speaker] : diarizer.timeline()->speakers()) segments += speaker->finalizedSegments().size();
    print({{"what", "lseend_stored_segments"}, {"value", segments}});
    print({{"what", "lseend_peak_rss_first_minute"}, {"value", firstMinuteMiB}, {"unit", "MiB"}});
    print({{"what", "lseend_peak_rss_end"}, {"value", peakResidentMiB()}, {"unit", "MiB"}});
    std::filesystem::remove_all(dir);
    return 0;
}
