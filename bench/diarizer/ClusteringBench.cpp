// The clustering stage of offline diarization (agglomerative warm start + VBx, then
// centroids and per-window assignment) on the embeddings of a synthetic two-hour meeting
// of three speakers: windows every 2 s, each with the local speakers that talk at least
// 2 s in it (the extraction rule), or only the one who talks most.
//
// Prints one JSON line per figure: seconds and peak resident memory of the stage, and a
// dgemm reference measured in the same run.

#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "speech/Diarizer/Offline/Core/OfflineClusteringStage.h"

#include <cblas.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

using namespace kelvane;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peak resident memory since the last reset, from the kernel's high-water mark.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMemoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1.0;
}

struct Meeting {
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> embeddings;
};

std::vector<float> unitRandom(std::mt19937_64& rng, size_t size) {
    std::normal_distribution<float> normal;
    std::vector<float> v(size);
    double norm = 0.0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// Turns of 2 to 25 s among three speakers, then per 10 s window (2 s step) every speaker's
// talk time; each kept local speaker gets its voice direction plus noise (within-speaker
// cosine about 0.8), and a PLDA-like rho of length √128.
Meeting synthesize(double seconds, bool dominantOnly, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<float>> voices, rhoVoices;
    for (int s = 0; s < 3; ++s) {
        voices.push_back(unitRandom(rng, 256));
        rhoVoices.push_back(unitRandom(rng, 128));
    }
    std::vector<int> speakerAt(static_cast<size_t>(seconds * 10)); // every 0.1 s
    std::uniform_real_distribution<double> length(2.0, 25.0);
    std::uniform_int_distribution<int> pick(0, 2);
    for (size_t t = 0; t < speakerAt.size();) {
        const int speaker = pick(rng);
        const auto end = std::min(speakerAt.size(), t + static_cast<size_t>(length(rng) * 10));
        for (; t < end; ++t) speakerAt[t] = speaker;
    }
    Meeting meeting;
    const auto windows = static_cast<int64_t>(seconds / 2.0);
    meeting.segmentation.numChunks = windows;
    meeting.segmentation.numFrames = 589;
    meeting.segmentation.numSpeakers = 3;
    meeting.segmentation.frameDuration = 10.0 / 589.0;
    std::normal_distribution<float> noise(0.0f, 0.045f);
    for (int64_t w = 0; w < windows; ++w) {
        meeting.segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(w));
        std::vector<double> talk(3, 0.0);
        for (size_t t = static_cast<size_t>(w * 20); t < static_cast<size_t>(w * 20 + 100) && t < speakerAt.size(); ++t) {
            talk[static_cast<size_t>(speakerAt[t])] += 0.1;
        }
        const auto loudest = static_cast<int>(std::max_element(talk.begin(), talk.end()) - talk.begin());
        for (int s = 0; s < 3; ++s) {
            if (dominantOnly ? s != loudest : talk[static_cast<size_t>(s)] < 2.0) continue;
            TimedEmbedding e;
            e.chunkIndex = w;
            e.speakerIndex = s; // slots are per window; the stage never relies on them matching
            e.startTime = 2.0 * static_cast<double>(w);
            e.endTime = e.startTime + 10.0;
            e.embedding256 = voices[static_cast<size_t>(s)];
            for (auto& x : e.embedding256) x = (x + noise(rng)) * 7.0f;
            std::vector<float> rho = rhoVoices[static_cast<size_t>(s)];
            double norm = 0.0;
            for (auto& x : rho) {
                x += noise(rng);
                norm += x * x;
            }
            for (auto& x : rho) e.rho128.push_back(x / std::sqrt(norm) * std::sqrt(128.0));
            meeting.embeddings.push_back(std::move(e));
        }
    }
    return meeting;
}

double dgemmGflops() {
    const int n = 512;
    std::vector<double> a(static_cast<size_t>(n * n), 1.0), b(a), c(a.size());
    const auto started = Clock::now();
    for (int i = 0; i < 4; ++i) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
    }
    return 4.0 * 2.0 * n * n * n / secondsSince(started) / 1e9;
}

void print(nlohmann::json line) { std::printf("%s\n", line.dump().c_str()); }

void run(const char* name, bool dominantOnly, double seconds) {
    const auto meeting = synthesize(seconds, dominantOnly, 2024);
    const auto config = OfflineDiarizerConfig::defaultConfig();
    const std::vector<double> psi(128, 1.0);
    const AppLogger logger("ClusteringBench");

    std::vector<std::vector<double>> features, rho;
    for (const auto& e : meeting.embeddings) {
        features.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rho.push_back(e.rho128);
    }
    resetPeakMemory();
    auto started = Clock::now();
    const auto labels = AHCClustering{}.cluster(features, config.clustering.threshold);
    const double ahc = secondsSince(started);
    started = Clock::now();
    const auto vbx = VBxClustering{config, psi}.refine(rho, labels);
    const double vbxSeconds = secondsSince(started);
    started = Clock::now();
    const auto decision = OfflineClusteringStage::decide(meeting.segmentation, meeting.embeddings, config, psi, logger);
    const double stage = secondsSince(started);
    const double peak = peakMemoryMiB();

    const nlohmann::json common = {{"case", name}, {"embeddings", meeting.embeddings.size()}, {"audio_seconds", seconds}};
    auto line = [&](const char* what, double value, const char* unit, double goal) {
        nlohmann::json j = common;
        j["what"] = what;
        j["value"] = value;
        j["unit"] = unit;
        if (goal > 0) j["goal"] = goal;
        print(j);
    };
    line("ahc_seconds", ahc, "s", 0);
    line("vbx_seconds", vbxSeconds, "s", 0);
    line("ahc_plus_vbx_seconds", ahc + vbxSeconds, "s", 5.0);
    line("clustering_stage_seconds", stage, "s", 0);
    line("peak_resident_mib", peak, "MiB", 1024.0);
    nlohmann::json clusters = common;
    clusters["what"] = "clusters";
    clusters["ahc"] = *std::max_element(labels.begin(), labels.end()) + 1;
    clusters["vbx_assigned"] = vbx.assignedClusterCount();
    clusters["centroids"] = decision.centroids.size();
    print(clusters);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 7200.0;
    if (!(seconds >= 20.0)) {
        std::fprintf(stderr, "usage: ClusteringBench [seconds of meeting, at least 20]\n");
        return 2;
    }
    print({{"what", "reference_dgemm_gflops"}, {"value", dgemmGflops()}, {"unit", "GFLOP/s"}});
    run("one_per_window", true, seconds);
    run("every_local_speaker", false, seconds);
    return 0;
}
