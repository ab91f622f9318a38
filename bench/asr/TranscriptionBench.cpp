// The recognizer on 10 minutes of audio with an encoder of the real model's size (the
// conformer of the model-runtime benchmark: 24 layers, width 1024, int8 weights) and the
// oracle preprocessor, decoder and joint (reading the encoder's output as it comes, so
// tokens fall at about every other frame). Prints one JSON line per figure: the real-time
// factor with the engine's four workers and with one, and, for one worker, the time and
// share of the front end (preprocessor and encoder), of the decoding loop and of the chunk
// bookkeeping (layout, reads, merging, seam repair, result). Goal: decoding loop and
// bookkeeping under 5 % of the total.
//
//   TranscriptionBench [--minutes N] [--layers N] [--workers a,b]   (workers: 4,1 by default)
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/SampleSpanSource.h"
#include "speech/Shared/Download/ModelHub.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tools/modelgen/ConformerEncoder.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ml = tolvek::ml;
using namespace kelvane;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// `extra` is pasted in unchanged before the closing brace, so it must be empty or start with a
// comma and hold valid JSON members. Nothing is escaped. The flush lets each figure show as soon
// as it is measured, even when the output goes to a pipe.
void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.4f, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

// Runs windows like the recognizer does, timing the front end and the decoding loop apart.
class TimedRecognizer final : public WindowRecognizer {
public:
    TimedRecognizer(AsrManager& manager, const AsrModels& models) : manager_(manager), models_(models) {}

    // Both sums grow over every window run through this object, in seconds. timeParts reads them
    // before and after a step to learn how much of that step was model work.
    double frontEnd = 0;
    double decodingLoop = 0;
    int windows = 0;

    // Needs a value in `actualAudioFrames`, which is dereferenced without a test. The decoder
    // state belongs to the caller and is handed on by reference to the decoding.
    WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int> originalLength,
                                                        std::optional<int> actualAudioFrames, TdtDecoderState& state,
                                                        const TdtWindowOptions& options) override {
        auto start = Clock::now();
        const auto input = manager_.preparePreprocessorInput(samples, originalLength);
        const auto features = models_.preprocessor->prediction(*input, manager_.predictionOptions());
        const auto encoded = models_.encoder->prediction(*features, manager_.predictionOptions());
        frontEnd += seconds(start);
        // Unpacking the encoder's output falls between the two timers. timeParts subtracts just
        // the two sums from its own clock, so this time ends up in the bookkeeping share.
        const auto encoder = *encoded->featureValue("encoder")->multiArrayValue();
        const int length = static_cast<int>((*encoded->featureValue("encoder_length")->multiArrayValue())[0]);
        start = Clock::now();
        auto hypothesis = manager_.tdtDecodeWithTimings(encoder, length, *actualAudioFrames, state, options);
        decodingLoop += seconds(start);
        ++windows;
        return {std::move(hypothesis), length};
    }

private:
    // Both are references, so the manager and the models must outlive the recognizer.
    AsrManager& manager_;
    const AsrModels& models_;
};

// The whole chunked path with one worker, each part timed: what process() does, step by step.
void timeParts(AsrManager& manager, const AsrModels& models, const std::vector<float>& audio, double audioSeconds) {
    TimedRecognizer recognizer(manager, models);
    const auto start = Clock::now();
    // Bookkeeping is not measured directly: it is a step's wall time less what the recognizer's
    // two sums gained during it. If decodeChunk takes 2.0 s and the sums grow by 1.9 s, 0.1 s is
    // added here.
    double bookkeeping = 0;
    auto mark = Clock::now();
    const ChunkProcessor processor(std::make_shared<SampleSpanSource>(audio));
    const auto plan = processor.planChunks(true, AsrModelVersion::v3);
    bookkeeping += seconds(mark);

    std::vector<std::vector<ChunkToken>> chunks;
    for (const auto& chunk : plan) {
        const double before = recognizer.frontEnd + recognizer.decodingLoop;
        mark = Clock::now();
        chunks.push_back(processor.decodeChunk(recognizer, chunk, 2, std::nullopt));
        bookkeeping += seconds(mark) - (recognizer.frontEnd + recognizer.decodingLoop - before);
    }

    // A new snapshot is needed because the seam repair below is given the recognizer too. The
    // model time of any window it decodes again must count as front end or decoding loop, not as
    // bookkeeping.
    const double before = recognizer.frontEnd + recognizer.decodingLoop;
    mark = Clock::now();
    const auto vocabulary = manager.vocabulary();
    const auto safe = ChunkProcessor::spliceSafeTokenIds(*vocabulary);
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(*vocabulary);
    // front() needs a plan with at least one chunk. With exactly one, the merge loop does not run
    // and that chunk's tokens go on as they are.
    std::vector<ChunkToken> merged = chunks.front();
    // Chunks are folded in from left to right, each merged with the result so far: three chunks
    // give merge(merge(c0, c1), c2). They must therefore stay in the order of the plan.
    for (std::size_t k = 1; k < chunks.size(); ++k) merged = processor.mergeChunks(merged, chunks[k], &*safe, &*variants);
    // The inner call runs first, so the duplicate search sees timestamps that are already in
    // order.
    merged = processor.collapseSeamWordDuplicates(ChunkProcessor::enforceMonotonicTimestamps(std::move(merged)), *vocabulary);
    merged = processor.repairSeamGaps(std::move(merged), recognizer, 2, 240000, 1.5, processor.adaptiveSpeechRmsThreshold(), &*safe,
                                      *vocabulary, std::nullopt);
    const ChunkTokenColumns columns(merged);
    // The text is thrown away; the call is here so that its cost is part of the bookkeeping time.
    manager.convertTokensToText(columns.ids);
    const auto timings = manager.createTokenTimings(columns.ids, columns.timestamps, columns.confidences, columns.durations);
    bookkeeping += seconds(mark) - (recognizer.frontEnd + recognizer.decodingLoop - before);
    const double total = seconds(start);

    const std::string note =
        ", \"windows\": " + std::to_string(recognizer.windows) + ", \"tokens\": " + std::to_string(timings.size());
    figure("chunked path by parts, 1 worker", total, "s", note);
    // Time spent per second of audio, so lower is better: 30 s for 600 s of audio gives 0.05, and
    // anything below 1 is faster than real time.
    figure("real-time factor by parts, 1 worker", total / audioSeconds, "x");
    figure("front end (preprocessor + encoder)", recognizer.frontEnd, "s",
           ", \"share_percent\": " + std::to_string(100 * recognizer.frontEnd / total));
    figure("decoding loop (decoder, joint, greedy search)", recognizer.decodingLoop, "s",
           ", \"share_percent\": " + std::to_string(100 * recognizer.decodingLoop / total));
    figure("chunk bookkeeping (layout, reads, merging, seam repair, result)", bookkeeping, "s",
           ", \"share_percent\": " + std::to_string(100 * bookkeeping / total));
    // With 3 s of decoding loop and 1 s of bookkeeping in a total of 100 s this prints 4. The goal
    // is only printed beside it; missing it does not change the exit status.
    figure("decoding loop and chunk bookkeeping share", 100 * (recognizer.decodingLoop + bookkeeping) / total, "%",
           ", \"goal_below\": 5");
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    tolvek::modelgen::ConformerEncoderConfig encoderConfig;
    std::vector<int> workerCounts{4, 1};
    // Options are read as name and value pairs. A last option without a value is ignored, and an
    // unknown one is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        // atof gives 0 for text that is not a number, so such input ends up at the lower limit of
        // half a minute.
        if (arg == "--minutes") minutes = std::max(0.5, std::atof(argv[i + 1]));
        else if (arg == "--layers") encoderConfig.layers = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--workers") {
            // The given list replaces the default one. "8,2" runs eight workers and then two, an
            // item that is not a number counts as 1, and an empty value leaves no runs at all.
            workerCounts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) workerCounts.push_back(std::max(1, std::atoi(item.c_str())));
        }
    }

    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp writes the chosen name over the X's in
    // place, so afterwards `pattern` holds the real path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-asr-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "TranscriptionBench: cannot create a temporary folder\n");
        return 1;
    }
    const fs::path root(pattern);
    int status = 0;
    // An exception ends the measuring but not the program: it sets the status to 1, and the
    // temporary folder is still removed below.
    try {
        // The oracle v3 set with the front end and encoder swapped for real-sized ones.
        const fs::path folder = root / Repo(Repo::parakeetV3).folderName();
        auto start = Clock::now();
        oracle::writeRealSizeModelSet(folder, encoderConfig.layers);
        figure("encoder bundle generation", seconds(start), "s", ", \"layers\": " + std::to_string(encoderConfig.layers));

        // The order counts: the model set is written first, then offline mode is switched on, and
        // then the load reads the folder just filled.
        ModelHub::setOfflineMode(true);
        start = Clock::now();
        const AsrModels models = AsrModels::load(folder);
        figure("model set load", seconds(start), "s");

        const auto audio = oracle::render(oracle::wordScript(minutes * 60.0, AsrModelVersion::v3, 42));
        // Taken from the samples really rendered, not from the minutes asked for: 9,600,000
        // samples at 16 kHz are 600 s.
        const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;
        const std::string audioNote = ", \"audio_seconds\": " + std::to_string(audioSeconds);

        for (const int workers : workerCounts) {
            const auto manager =
                AsrManager::create(ASRConfig({.parallelChunkConcurrency = workers, .streamingEnabled = false}), models);
            // The manager and the decoder state are new for each worker count, so no run starts
            // from what the one before left behind. Creating them is outside the timed part.
            TdtDecoderState state(2);
            start = Clock::now();
            const auto result = manager->transcribe(audio, state);
            const double total = seconds(start);
            const std::string tokens = ", \"tokens\": " + std::to_string(result.tokenTimings ? result.tokenTimings->size() : 0);
            figure("transcription, " + std::to_string(workers) + " workers", total, "s", audioNote + tokens);
            figure("real-time factor, " + std::to_string(workers) + " workers", total / audioSeconds, "x", audioNote);
            // The split into parts works on one worker only, as the recognizer's sums are plain
            // fields without a lock. With "--workers 4" it is not printed.
            if (workers == 1) timeParts(*manager, models, audio, audioSeconds);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TranscriptionBench: %s\n", e.what());
        status = 1;
    }
    // With the error code the removal reports a failure instead of throwing, and the exit status
    // stays that of the benchmark.
    std::error_code error;
    fs::remove_all(root, error);
    return status;
}
