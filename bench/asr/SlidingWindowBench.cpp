// The sliding-window recognizer, fed like a live source (one-second buffers), with the
// default preset. Prints one JSON line per figure.
//
// 1. With an encoder of the real model's size (the conformer of TranscriptionBench: 24
//    layers, width 1024, int8 weights) and the oracle preprocessor, decoder and joint, on
//    10 minutes of audio queued at once: the real-time factor, and the share of the wall
//    time spent outside model predictions (windowing, decoding bookkeeping, confirmation).
//    Goal: under 5 %.
// 2. With the small oracle set, on one hour of audio: the host time of every window (the
//    recognition thread's CPU time less that of the model predictions). Goal: the last 100
//    windows take at most 1.2 times the first 100.
//
//   SlidingWindowBench [--minutes N] [--layers N] [--hours N]
#include "bench/asr/HostBenchSupport.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/Shared/Download/ModelHub.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tools/modelgen/ConformerEncoder.h"

#include <time.h>

#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kelvane;
using hostbench::figure;
using hostbench::threadCpuSeconds;
using hostbench::with;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double predictionSeconds(const AsrModels& models) {
    double total = 0;
    for (const auto& model : {models.preprocessor, models.encoder, models.decoder, models.joint})
        if (model) total += model->predictionSeconds();
    return total;
}

AudioPCMBuffer buffer(const std::vector<float>& audio, std::size_t start, std::size_t count) {
    AudioPCMBuffer pcm(*AudioFormat::floatNonInterleaved(16000), count);
    pcm.setFrameLength(count);
    std::copy_n(audio.data() + start, count, pcm.floatChannelData(0));
    return pcm;
}

// All audio queued at once, then finish(): how long the recognizer takes and how much of it
// is not model time.
void realSize(const AsrModels& models, const std::vector<float>& audio) {
    const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(models);
    const auto updates = recognizer->transcriptionUpdates();
    const double predictionsBefore = predictionSeconds(models);
    const auto start = Clock::now();
    recognizer->startStreaming();
    for (std::size_t k = 0; k < audio.size(); k += 16000)
        recognizer->streamAudio(buffer(audio, k, std::min<std::size_t>(16000, audio.size() - k)));
    const std::string text = recognizer->finish();
    const double wall = seconds(start);
    const double predictions = predictionSeconds(models) - predictionsBefore;
    recognizer->cancel();
    int windows = 0;
    std::size_t tokens = 0;
    while (const auto update = updates->next()) {
        ++windows;
        tokens += update->tokenIds.size();
    }

    const std::string note = with("audioSeconds", audioSeconds) + with("windows", windows) +
                             with("tokens", static_cast<double>(tokens)) +
                             with("failedWindows", static_cast<double>(recognizer->failedWindowCount()));
    figure("sliding window, real-size encoder: wall time", wall, "s", note);
    figure("sliding window, real-size encoder: real-time factor", wall / audioSeconds, "x", note);
    figure("sliding window, real-size encoder: share outside model predictions", 100.0 * (wall - predictions) / wall, "%",
           with("goal_below", 5.0) + with("wallSeconds", wall) + with("predictionSeconds", predictions));
}

// The recognition thread's CPU time between the starts of consecutive windows, less the CPU
// time of the model predictions in between: host work per window, whatever else the machine
// runs meanwhile (wall time would count every preemption).
struct CpuLedger {
    std::mutex mutex;
    double predictions = 0;                              // CPU seconds inside predictions so far
    std::vector<std::pair<double, double>> windowStarts; // (thread CPU, predictions) at each window
};

// A model that runs `inner` and books its CPU time; the preprocessor also marks window starts.
std::shared_ptr<tolvek::ml::MLModel> booked(std::shared_ptr<tolvek::ml::MLModel> inner, std::shared_ptr<CpuLedger> ledger,
                                            bool marksWindows) {
    using tolvek::ml::MLFeatureProvider;
    return tolvek::ml::MLModel::scripted(
        inner->modelDescription(),
        [inner, ledger, marksWindows](const MLFeatureProvider& input, tolvek::ml::MLState*) -> std::shared_ptr<MLFeatureProvider> {
            const double start = threadCpuSeconds();
            if (marksWindows) {
                std::lock_guard lock(ledger->mutex);
                ledger->windowStarts.emplace_back(start, ledger->predictions);
            }
            const auto output = inner->prediction(input);
            std::map<std::string, tolvek::ml::MLFeatureValue> values;
            for (const auto& name : output->featureNames()) values.emplace(name, *output->featureValue(name));
            auto copy = std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(values);
            std::lock_guard lock(ledger->mutex);
            ledger->predictions += threadCpuSeconds() - start;
            return copy;
        });
}

void hostTimePerWindow(AsrModels models, const std::vector<float>& audio) {
    const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
    const auto ledger = std::make_shared<CpuLedger>();
    models.preprocessor = booked(models.preprocessor, ledger, true);
    models.encoder = booked(models.encoder, ledger, false);
    models.decoder = booked(models.decoder, ledger, false);
    models.joint = booked(models.joint, ledger, false);
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(models);
    recognizer->startStreaming();
    for (std::size_t k = 0; k < audio.size(); k += 16000)
        recognizer->streamAudio(buffer(audio, k, std::min<std::size_t>(16000, audio.size() - k)));
    recognizer->finish();

    std::vector<double> host;
    {
        std::lock_guard lock(ledger->mutex);
        for (std::size_t k = 0; k + 1 < ledger->windowStarts.size(); ++k) {
            const auto& [cpu, predictions] = ledger->windowStarts[k];
            const auto& [nextCpu, nextPredictions] = ledger->windowStarts[k + 1];
            host.push_back((nextCpu - cpu) - (nextPredictions - predictions));
        }
    }
    double total = 0;
    for (const double seconds : host) total += seconds;
    const std::string note = with("audioSeconds", audioSeconds) + with("windows", static_cast<double>(host.size()));
    figure("sliding window, oracle set: host CPU time per window", 1000.0 * total / std::max<double>(1, host.size()), "ms", note);
    figure("sliding window, oracle set: host CPU time share of audio", 100.0 * total / audioSeconds, "%", note);
    if (host.size() >= 200) {
        const std::size_t n = 100;
        const double first = hostbench::sum(host, 0, n);
        const double last = hostbench::sum(host, host.size() - n, n);
        figure("sliding window, oracle set: host time of the last 100 windows over the first 100", last / first, "ratio",
               with("goal", 1.2) + with("firstMs", 1000.0 * first) + with("lastMs", 1000.0 * last));
        const std::vector<double> head(host.begin(), host.begin() + n);
        const std::vector<double> tail(host.end() - n, host.end());
        figure("sliding window, oracle set: median host time per window, last 100 over first 100",
               hostbench::median(tail) / hostbench::median(head), "ratio",
               with("goal", 1.2) + with("firstMedianMs", 1000.0 * hostbench::median(head)) +
                   with("lastMedianMs", 1000.0 * hostbench::median(tail)));
    }
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    double hours = 1;
    int layers = tolvek::modelgen::ConformerEncoderConfig().layers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc) minutes = std::max(0.5, std::atof(argv[++i]));
        else if (arg == "--layers" && i + 1 < argc) layers = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--hours" && i + 1 < argc) hours = std::max(0.1, std::atof(argv[++i]));
        else {
            std::fprintf(stderr, "usage: SlidingWindowBench [--minutes N] [--layers N] [--hours N]\n");
            return 2;
        }
    }
    const auto root = hostbench::makeTemporaryFolder("tolvek-sliding-window-bench");
    if (!root) return 1;
    int status = 0;
    try {
        ModelHub::setOfflineMode(true);
        const fs::path realFolder = *root / "real" / Repo(Repo::parakeetV3).folderName();
        auto start = Clock::now();
        oracle::writeRealSizeModelSet(realFolder, layers);
        figure("encoder bundle generation", seconds(start), "s", with("layers", layers));
        realSize(AsrModels::load(realFolder), oracle::render(oracle::wordScript(minutes * 60.0, AsrModelVersion::v3, 42)));

        const fs::path smallFolder = *root / "small" / Repo(Repo::parakeetV3).folderName();
        oracle::writeModelSet(smallFolder);
        // The vocabulary spells about 20 minutes of distinct words: ten-minute scripts in a row.
        std::vector<float> hour;
        for (double done = 0; done < hours * 3600.0; done += 600.0) {
            const auto part = oracle::render(
                oracle::wordScript(std::min(600.0, hours * 3600.0 - done), AsrModelVersion::v3, 43 + static_cast<unsigned>(done)));
            hour.insert(hour.end(), part.begin(), part.end());
        }
        hostTimePerWindow(AsrModels::load(smallFolder), hour);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "SlidingWindowBench: %s\n", e.what());
        status = 1;
    }
    std::error_code error;
    fs::remove_all(*root, error);
    return status;
}
