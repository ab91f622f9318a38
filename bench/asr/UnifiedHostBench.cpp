// The unified streaming recognizer's own work (everything but the models' predictions) on one
// hour of oracle audio through the 2080 ms preset, with generated models at the real model's
// input and output shapes (mel [1, 128, 769], decoder state [2, 1, 640]) and one thread for
// the model runtime, once with vocabulary boosting off and once on (10 terms, rescored by a
// boosting session over scripted CTC models).
//
// Host time is wall time minus the summed prediction time of every model (the recognizer's
// and, with boosting on, the CTC models'). The audio arrives one chunk (1040 ms) per call.
// After every call a counter checks that the kept audio never exceeds one window plus the
// audio not yet planned. Prints one JSON line per figure: host time as a share of the audio
// duration (goals: under 3 % with boosting off, under 6 % with it on), host time per window,
// and the buffer check. Run it on one core (taskset -c N); exits 1 when the buffer check
// fails.
//
//   UnifiedHostBench [--minutes N] [--seed N]
#include "HostBenchSupport.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/Threading.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tests/speech/ASR/Parakeet/support/UnifiedOracleModels.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kelvane;
using hostbench::figure;
using hostbench::with;
using tolvek::ml::MLModel;

// One 80 ms frame of a tone picked at random (or silence), so the oracle emits words.
void renderFrame(std::mt19937& random, float* out, std::size_t offset) {
    const int pick = static_cast<int>(random() % 9);
    const double hz = 250.0 + 400.0 * pick;
    for (std::size_t n = 0; n < 1280; ++n)
        out[n] = pick == 8 ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * hz * static_cast<double>(offset + n) / 16000.0));
}

struct Run {
    double wall = 0, predicted = 0;
    int windows = 0;
    std::int64_t bufferViolations = 0;
    std::size_t largestKept = 0;
    std::size_t transcriptBytes = 0;
    double ctcPredictions = 0;
};

Run runHour(const fs::path& folder, const UnifiedConfig& config, double minutes, unsigned seed, const CtcModels* ctcModels) {
    UnifiedModels models;
    models.encoder = MLModel::load(
        folder / ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix()));
    models.decoder = MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile);
    models.jointDecision = MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    const auto predictionSeconds = [&] {
        double total =
            models.encoder->predictionSeconds() + models.decoder->predictionSeconds() + models.jointDecision->predictionSeconds();
        if (ctcModels) total += ctcModels->melSpectrogram()->predictionSeconds() + ctcModels->encoder()->predictionSeconds();
        return total;
    };

    StreamingUnifiedAsrManager recognizer(std::nullopt, config, UnifiedEncoderPrecision::int8);
    recognizer.loadModels(models);
    if (ctcModels) {
        std::vector<CustomVocabularyTerm> terms;
        for (const char* word :
             {"zentrix", "kelvane", "tolvek", "parakeet", "nemotron", "sortformer", "quorvan", "belmira", "dastrel", "omnivox"})
            terms.emplace_back(word);
        recognizer.configureVocabularyBoosting(CustomVocabularyContext(terms, 0.5f, -12.0f, 0.52f, 0.54f, 3), *ctcModels);
    }
    Run run;
    recognizer.setPartialTranscriptCallback([&](const std::string& transcript) { run.transcriptBytes = transcript.size(); });

    std::mt19937 random(seed);
    const auto chunkSamples = static_cast<std::size_t>(config.chunkSamples());
    const auto format = *AudioFormat::floatNonInterleaved(16000);
    AudioPCMBuffer buffer(format, chunkSamples);
    buffer.setFrameLength(chunkSamples);
    const auto calls = static_cast<std::int64_t>(minutes * 60.0 * config.sampleRate / static_cast<double>(chunkSamples));
    std::int64_t received = 0;
    for (std::int64_t call = 0; call < calls; ++call) {
        for (std::size_t frame = 0; frame < chunkSamples / 1280; ++frame)
            renderFrame(random, buffer.floatChannelData(0) + frame * 1280, static_cast<std::size_t>(received) + frame * 1280);
        const double predictedBefore = predictionSeconds();
        const auto start = Clock::now();
        recognizer.appendAudio(buffer);
        recognizer.processBufferedAudio();
        run.wall += std::chrono::duration<double>(Clock::now() - start).count();
        run.predicted += predictionSeconds() - predictedBefore;
        received += static_cast<std::int64_t>(chunkSamples);

        const auto kept = recognizer.bufferState().bufferedSamples;
        const auto unplanned = received - recognizer.windower().consumedSamples;
        run.largestKept = std::max(run.largestKept, kept);
        if (static_cast<std::int64_t>(kept) > config.windowSamples() + unplanned) ++run.bufferViolations;
    }
    const double predictedBefore = predictionSeconds();
    const auto start = Clock::now();
    recognizer.finish();
    run.wall += std::chrono::duration<double>(Clock::now() - start).count();
    run.predicted += predictionSeconds() - predictedBefore;
    run.windows = recognizer.processedChunks();
    if (ctcModels) run.ctcPredictions = static_cast<double>(ctcModels->encoder()->predictionCount());
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = hostbench::parseOptions(argc, argv, "UnifiedHostBench", 40);
    if (!options) return 2;
    tolvek::ml::setThreadCount(1);
    const auto scratch = hostbench::makeTemporaryFolder("unified-host-bench");
    if (!scratch) return 1;
    const fs::path root = *scratch;
    // The boosting session reads the CTC tokenizer from the models' default folder.
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    oracle_parts::writeText(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json",
                            ctcfixture::tokenizerJson());

    const UnifiedConfig config = UnifiedConfig::streaming2080ms();
    const fs::path folder = root / "parakeet-unified-en-0.6b";
    fs::create_directories(folder);
    unified_oracle::writeEncoder(
        folder / ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix()), config,
        config.windowSamples());
    unified_oracle::writeDecoder(folder / ModelNames::ParakeetUnified::decoderFile, config);
    unified_oracle::writeJoint(folder / ModelNames::ParakeetUnified::jointDecisionFile, config);
    std::string vocab = "{";
    for (int id = 1; id < 1024; ++id)
        vocab += (id > 1 ? ",\"" : "\"") + std::to_string(id) + "\":\"" + (id % 3 == 1 ? "\u2581w" : "") + std::to_string(id) + "\"";
    oracle_parts::writeText(folder / ModelNames::ParakeetUnified::vocab, vocab + "}");

    // Blank everywhere: the spotter runs its whole search and finds nothing to replace.
    std::vector<std::vector<float>> scores(ctcfixture::windowFrames, std::vector<float>(ctcfixture::classes, 0.0f));
    for (auto& row : scores) row[ctcfixture::blankId] = 10.0f;
    const CtcModels ctcModels = ctcfixture::scriptedModels(scores);

    bool bufferBounded = true;
    for (const bool boosting : {false, true}) {
        const std::string mode = boosting ? "boosting on, 10 terms" : "boosting off";
        const Run run = runHour(folder, config, options->minutes, options->seed, boosting ? &ctcModels : nullptr);
        const double audioSeconds = options->minutes * 60.0;
        const double host = run.wall - run.predicted;
        figure("unified2080 host time share of audio (" + mode + ")", 100.0 * host / audioSeconds, "%",
               with("goal", boosting ? 6.0 : 3.0) + with("hostSeconds", host) + with("audioSeconds", audioSeconds) +
                   with("wallSeconds", run.wall) + with("predictionSeconds", run.predicted));
        figure("unified2080 host time per window (" + mode + ")", 1000.0 * host / std::max(run.windows, 1), "ms",
               with("windows", run.windows) + with("ctcPredictions", run.ctcPredictions));
        figure("unified2080 calls keeping more than one window plus the unplanned audio (" + mode + ")",
               static_cast<double>(run.bufferViolations), "calls",
               with("largestKeptSamples", static_cast<double>(run.largestKept)) + with("windowSamples", config.windowSamples()) +
                   with("transcriptBytes", static_cast<double>(run.transcriptBytes)));
        if (run.bufferViolations > 0) bufferBounded = false;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return bufferBounded ? 0 : 1;
}
