// Host time of Inflect synthesis from IPA: chunking, symbol ids, durations, the seeded
// prior latent, the cut, fade and clamp, and the joins, as wall time less the time spent in
// model predictions, over about 60 s of speech. The models are the small fixture bundles
// (micro, 192 channels, every symbol one frame), so the predictions are cheap and the host
// share is what remains. Everything runs on one thread. Prints one JSON line per figure.
//
//   InflectHostBench [--seconds N]
#include "bench/asr/HostBenchSupport.h"
#include "platform/ml/Threading.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/TTS/Inflect/Assets/InflectModelStore.h"
#include "speech/TTS/Inflect/InflectConstants.h"
#include "speech/TTS/Inflect/InflectManager.h"
#include "support/InflectFixtures.h"

#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kelvane;
using hostbench::figure;
using hostbench::with;

int main(int argc, char** argv) {
    const auto parsedSeconds = hostbench::parseSeconds(argc, argv, 60);
    if (!parsedSeconds) return 2;
    const double targetSeconds = *parsedSeconds;
    tolvek::ml::setThreadCount(1);
    openblas_set_num_threads(1);

    const auto folder = hostbench::makeTemporaryFolder("inflect-bench");
    if (!folder) return 1;
    const fs::path scratch = *folder;
    // The models are in place and the hub is offline, so nothing reaches the network; the
    // text front end is not used (it fails to prepare, with a warning).
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    HFClient::setOfflineMode(true);
    kelvane::testing::writeInflectFolder(scratch / "models" / "inflect-v2-coreml" / "micro", InflectVariant::micro);
    InflectManager manager(InflectVariant::micro, scratch / "models", tolvek::ml::MLComputeUnits::cpuOnly, 0.667f, 1.0f);
    manager.initialize();
    const auto store = manager.store();
    // Every bucket loaded up front, so model loads stay out of the figures.
    std::vector<std::shared_ptr<tolvek::ml::MLModel>> models{store->encoder()};
    for (const std::int64_t bucket : InflectConstants::frameBuckets) models.push_back(store->synthesizer(bucket).model);
    const auto predictionSeconds = [&models] {
        double total = 0;
        for (const auto& model : models) total += model->predictionSeconds();
        return total;
    };

    // Sentences of IPA, some long enough for two chunks.
    std::string paragraph;
    for (int i = 0; i < 6; ++i)
        paragraph +=
            "\u00F0\u0259 k\u02C8\u00E6t s\u02C8\u00E6t \u0251n \u00F0\u0259 m\u02C8\u00E6t, \u0251nd \u00F0\u0259 d\u02C8\u0254\u0261 sl\u02C8\u025Bpt. ";
    const std::vector<std::string> inputs{"h\u0259l\u02C8o\u028A w\u02C8\u025C\u0279ld!",
                                          "\u02C8\u0251\u0279 ju\u02D0 \u0279\u02C8\u025Bdi?", paragraph};
    const double startPredictions = predictionSeconds();
    const auto start = std::chrono::steady_clock::now();
    double audioSeconds = 0;
    int calls = 0;
    while (audioSeconds < targetSeconds) {
        const auto samples =
            manager.synthesizeIPA(inputs[static_cast<std::size_t>(calls) % inputs.size()], static_cast<std::uint64_t>(calls));
        audioSeconds += static_cast<double>(samples.size()) / InflectConstants::sampleRate;
        ++calls;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double predictions = predictionSeconds() - startPredictions;
    const double host = wall - predictions;
    figure("Inflect host time share of synthesised audio", 100.0 * host / audioSeconds, "%",
           with("hostSeconds", host) + with("wallSeconds", wall) + with("predictionSeconds", predictions) +
               with("audioSeconds", audioSeconds) + with("inputs", calls));
    figure("Inflect host time per input", 1000.0 * host / calls, "ms");
    fs::remove_all(scratch);
    return 0;
}
