// The whole recognizer on oracle model sets: audio whose blocks encode tokens, so the
// transcript, durations and timings are known before decoding.
#include "platform/ml/KernelPath.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "platform/media/WavFile.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/TaskCancellation.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

using testing::OfflineScope;

// Oracle sets are written and loaded once per process and option set.
AsrModels oracleModels(const oracle::SetOptions& options) {
    // Keeps the directory next to the models loaded from it, so the files stay on disk as long as
    // the cached set, which lives in a static map.
    struct Loaded {
        std::unique_ptr<tolvek::testing::TempDir> dir;
        AsrModels models;
    };
    static std::mutex mutex;
    static std::map<std::string, Loaded> sets;
    std::ostringstream key;
    // Each flag prints as a single 0 or 1, so the last three characters are the flags and what
    // precedes them is the version. Version value 2 with only the middle flag set gives "2010".
    key << static_cast<int>(options.version) << options.timeMajorEncoder << options.timeMajorDecoder << options.objectVocabulary;
    // Held through writing and loading, so a second caller with the same key waits and then finds
    // the finished set instead of building its own.
    std::lock_guard lock(mutex);
    auto found = sets.find(key.str());
    if (found == sets.end()) {
        Loaded loaded{std::make_unique<tolvek::testing::TempDir>(), {}};
        const fs::path folder = fs::path(loaded.dir->path()) / AsrModelVersionInfo::repo(options.version).folderName();
        oracle::writeModelSet(folder, options);
        // Lasts to the end of this block and so covers just the load, leaving later downloads in
        // the same process unaffected.
        OfflineScope offline(true);
        loaded.models = AsrModels::load(folder, std::nullopt, options.version, options.precision);
        // Inserted only once the load has succeeded. If writing or loading throws, no entry
        // remains and the next call starts again with a new directory.
        found = sets.emplace(key.str(), std::move(loaded)).first;
    }
    return found->second.models;
}

ASRConfig engineConfig(int workers = 4) { return ASRConfig({.parallelChunkConcurrency = workers, .streamingEnabled = false}); }

// Checks ids, text, confidences and timings against the script; timings within
// `frameTolerance` frames.
void expectTranscript(const ASRResult& result, const std::vector<oracle::Item>& script, AsrModelVersion version,
                      int frameTolerance = 0) {
    const auto expected = oracle::expect(script);
    // A failed ASSERT returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(result.tokenTimings.has_value());
    const auto& timings = *result.tokenTimings;
    std::vector<int> ids;
    for (const auto& timing : timings) ids.push_back(timing.tokenId);
    // Must hold before the loop below, which uses one index for both the timings and the expected
    // arrays; equal ids also mean equal counts.
    ASSERT_EQ(ids, expected.ids);
    EXPECT_EQ(result.text, TokenProcessing::convertTokensToText(oracle::vocabulary(version), expected.ids));

    double sum = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        // A token starts one frame of 0.08 s before its scripted frame, but not before 0. Frame 5
        // gives 0.32 s, while frames 0 and 1 both give 0.
        const double start = std::max(expected.frames[i] - 1, 0) * 0.08;
        EXPECT_NEAR(timings[i].startTime, start, frameTolerance * 0.08 + 1e-9) << "token " << i;
        EXPECT_FLOAT_EQ(timings[i].confidence, expected.confidences[i]);
        // Ends are compared only when starts must be exact, because an end is computed from the
        // token's own start or from its neighbour's.
        if (frameTolerance == 0) {
            // A positive duration sets the end directly: frame 5 with duration 3 gives 0.32 + 0.24
            // = 0.56 s. With duration 0 the token runs to the next token's start but lasts at
            // least one frame: a next frame of 8 gives 0.56 s, and a next frame of 5 gives 0.40 s.
            // The last token gets one frame.
            const double end = expected.durations[i] > 0 ? start + expected.durations[i] * 0.08
                               : i + 1 < timings.size()  ? std::max(std::max(expected.frames[i + 1] - 1, 0) * 0.08, start + 0.08)
                                                         : start + 0.08;
            EXPECT_NEAR(timings[i].endTime, end, 1e-9) << "token " << i;
        }
        if (i > 0) {
            // Needed on its own when a tolerance is given: two tokens could each lie within it and
            // still come out in the wrong order.
            EXPECT_GE(timings[i].startTime, timings[i - 1].startTime) << "token " << i;
        }
        sum += expected.confidences[i];
    }
    // The overall confidence is the mean of the token confidences, capped at 1. An empty
    // transcript has no mean, and the guard also avoids dividing by zero.
    if (!timings.empty()) {
        EXPECT_NEAR(result.confidence, std::min(sum / static_cast<double>(timings.size()), 1.0), 1e-5);
    }
}

class OracleRecognizer : public ::testing::Test {
protected:
    // A fixture member, because gtest builds a new fixture for each test: the scope is in place
    // before the test body creates a manager and lasts until the body has ended.
    testing::EnvironmentScope delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
};

TEST_F(OracleRecognizer, TranscribesOneWindowToTheScriptedTokensAndTimings) {
    const auto manager = AsrManager::create(engineConfig(), oracleModels({}));
    const auto script = oracle::wordScript(12.0, AsrModelVersion::v3, 1);
    const auto audio = oracle::render(script);
    // 240000 samples are 15 s at 16 kHz. The 12 s script must stay within that for this to remain
    // a single-window test.
    ASSERT_LE(audio.size(), 240000u);
    TdtDecoderState state(manager->decoderLayerCount());
    const auto result = manager->transcribe(audio, state);
    expectTranscript(result, script, AsrModelVersion::v3);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(audio.size()) / 16000.0);
    EXPECT_GT(result.processingTime, 0.0);
    EXPECT_EQ(state.lastToken, oracle::expect(script).ids.back()) << "the caller's state carries the last token";
    // A decode that covers the whole audio in one window leaves no time jump behind in the state.
    EXPECT_FALSE(state.timeJump.has_value());
    // The oracle network adds 1 per run to the LSTM state it is given, in the caller's arrays.
    EXPECT_EQ(state.hiddenState[0], static_cast<double>(oracle::expect(script).ids.size() + 1));
}

TEST_F(OracleRecognizer, EveryKernelPathAndProductPrecisionGivesTheSameTokensAndTimings) {
    tolvek::testing::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / AsrModelVersionInfo::repo(AsrModelVersion::v3).folderName();
    // Written once and loaded again for each of the eight combinations below. The shared cache
    // isn't used, since it would hand back models already loaded under another path or precision.
    oracle::writeModelSet(folder, {});
    const auto script = oracle::wordScript(12.0, AsrModelVersion::v3, 5);
    const std::pair<tolvek::ml::KernelPath, const char*> paths[] = {{tolvek::ml::KernelPath::avx512, "avx512"},
                                                                    {tolvek::ml::KernelPath::avx2, "avx2"},
                                                                    {tolvek::ml::KernelPath::scalar, "scalar"},
                                                                    {tolvek::ml::KernelPath::blas, "blas"}};
    for (const auto& [path, name] : paths)
        for (auto precision :
             {tolvek::ml::MLProductPrecision::float32Activations, tolvek::ml::MLProductPrecision::quantizedActivations}) {
            SCOPED_TRACE(std::string(name) +
                         (precision == tolvek::ml::MLProductPrecision::quantizedActivations ? ", quantised activations" : ""));
            // Forced before the load, so that loading and inference both run under the chosen
            // path.
            tolvek::ml::forceKernelPath(path);
            MLModelConfiguration configuration;
            configuration.productPrecision = precision;
            OfflineScope offline(true);
            const auto manager = AsrManager::create(engineConfig(), AsrModels::load(folder, configuration, AsrModelVersion::v3));
            TdtDecoderState state(manager->decoderLayerCount());
            expectTranscript(manager->transcribe(oracle::render(script), state), script, AsrModelVersion::v3);
            // Keeps the forced path from reaching later iterations and tests. A failed check in
            // expectTranscript returns to this loop, so this line is still reached after a
            // mismatch.
            tolvek::ml::forceKernelPath(tolvek::ml::KernelPath::automatic);
        }
}

TEST_F(OracleRecognizer, OnlyTheEncoderTakesTheConfigurationsProductPrecision) {
    using tolvek::ml::MLProductPrecision;
    tolvek::testing::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / AsrModelVersionInfo::repo(AsrModelVersion::v3).folderName();
    oracle::writeModelSet(folder, {});
    // Pairs a requested configuration with the precision the encoder must end up with; nullopt
    // stands for a caller who passes no configuration.
    struct Case {
        const char* name;
        std::optional<MLModelConfiguration> configuration;
        MLProductPrecision encoder;
    };
    MLModelConfiguration float32, quantized;
    float32.productPrecision = MLProductPrecision::float32Activations;
    quantized.productPrecision = MLProductPrecision::quantizedActivations;
    // The first and third rows expect the same encoder precision: quantised activations are what
    // the encoder gets when nothing is asked for. Only the second row moves it to fp32.
    const Case cases[] = {{"the default configuration", std::nullopt, MLProductPrecision::quantizedActivations},
                          {"fp32 activations asked for", float32, MLProductPrecision::float32Activations},
                          {"quantised activations asked for", quantized, MLProductPrecision::quantizedActivations}};
    OfflineScope offline(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto models = AsrModels::load(folder, c.configuration, AsrModelVersion::v3);
        // Checked first because the expectations below dereference all four models.
        ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
        EXPECT_EQ(models.encoder->configuration().productPrecision, c.encoder);
        // These three stay at fp32 activations in each case, also when the configuration asks for
        // quantised ones.
        for (const auto& other : {models.preprocessor, models.decoder, models.joint})
            EXPECT_EQ(other->configuration().productPrecision, MLProductPrecision::float32Activations);
    }
}

TEST_F(OracleRecognizer, EveryVersionDecodesWithItsOwnConstantsAndLayouts) {
    // v3 appears here with two of its flags set, since the other tests already run it with the
    // default options. The tdtJa row is the one that sets the last flag.
    const oracle::SetOptions sets[] = {
        {AsrModelVersion::v2, ParakeetEncoderPrecision::int8, false, false, false},
        {AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8, false, false, false},
        {AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8, false, false, true},
        {AsrModelVersion::v3, ParakeetEncoderPrecision::int8, true, true, false},
    };
    for (const auto& options : sets) {
        SCOPED_TRACE(AsrModelVersionInfo::name(options.version));
        const auto models = oracleModels(options);
        // Only tdtCtc110m comes without a separate encoder model, and the manager must still
        // report itself available with that pointer null.
        EXPECT_EQ(models.encoder == nullptr, options.version == AsrModelVersion::tdtCtc110m);
        const auto manager = AsrManager::create(engineConfig(), models);
        EXPECT_TRUE(manager->isAvailable());
        EXPECT_EQ(manager->decoderLayerCount(), AsrModelVersionInfo::decoderLayers(options.version));
        const auto script = oracle::wordScript(6.0, options.version, 3);
        // The layer count differs between versions, so the state is sized from the manager rather
        // than with a fixed 2 as in the v3 tests.
        TdtDecoderState state(manager->decoderLayerCount());
        // A language hint is ignored by every version but v3.
        expectTranscript(manager->transcribe(oracle::render(script), state, Language::english), script, options.version);
    }
}

TEST_F(OracleRecognizer, ScriptFilterUsesTheJointsTopKCandidates) {
    const auto manager = AsrManager::create(engineConfig(), oracleModels({}));
    // 8002 is "▁The", its top-K rival 8003 "▁при": Russian keeps tokens Cyrillic.
    const std::vector<oracle::Item> script{{200, 1, 4}, {8002, 2, 4}, {201, 1, 4}};
    TdtDecoderState state(2);
    const auto result = manager->transcribe(oracle::render(script), state, Language::russian);
    ASSERT_TRUE(result.tokenTimings);
    std::vector<int> ids;
    for (const auto& timing : *result.tokenTimings) ids.push_back(timing.tokenId);
    // Only the middle token changes. Its neighbours 200 and 201 pass the filter as they are, so
    // the hint replaces single tokens and doesn't drop or shift others.
    EXPECT_EQ(ids, (std::vector<int>{200, 8003, 201}));
    // The replacement reports its own confidence, not that of the token it displaced. The expected
    // value is the smaller share of a two-way softmax whose logits lie 1 apart: 1 / (1 + 2.718) =
    // 0.269.
    EXPECT_NEAR((*result.tokenTimings)[1].confidence, 1.0 / (1.0 + std::exp(1.0)), 1e-6);
}

TEST_F(OracleRecognizer, ShortSilentAndUnloadedInputs) {
    // Created without models on purpose: the manager must answer queries in this state, with 2
    // decoder layers as the default and no worker clone to offer.
    const auto manager = AsrManager::create(engineConfig());
    TdtDecoderState state(2);
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(manager->decoderLayerCount(), 2);
    EXPECT_EQ(manager->makeWorkerClone(), nullptr);
    try {
        // One second of audio is long enough to be accepted, so the error can only come from the
        // models not being loaded.
        manager->transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL() << "expected notInitialized";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::notInitialized);
    }

    manager->loadModels(oracleModels({}));
    ASSERT_TRUE(manager->makeWorkerClone()->isAvailable());
    // The empty input and the longest one that is still refused: 4799 is one sample short of 4800,
    // which is 0.3 s at 16 kHz.
    for (const std::size_t length : {std::size_t{0}, std::size_t{4799}}) {
        try {
            manager->transcribe(std::vector<float>(length, 0.0f), state);
            FAIL() << "expected invalidAudioData for " << length;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
        }
    }
    // The shortest accepted length and a full 15 s. Each run gets a fresh state so that nothing
    // carries over from the one before.
    for (const std::size_t length : {std::size_t{4800}, std::size_t{240000}}) {
        TdtDecoderState fresh(2);
        const auto silent = manager->transcribe(std::vector<float>(length, 0.0f), fresh);
        EXPECT_EQ(silent.text, "");
        // Silence yields a timings list that is present but empty, which differs from having no
        // list at all.
        EXPECT_TRUE(silent.tokenTimings->empty());
        // With no tokens there is no mean to report, so the result carries the fixed value 0.1.
        EXPECT_FLOAT_EQ(silent.confidence, 0.1f);
        EXPECT_DOUBLE_EQ(silent.duration, static_cast<double>(length) / 16000.0);
    }

    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    // After cleanup the manager is back in its unloaded state, so audio that is long enough throws
    // again.
    EXPECT_THROW(manager->transcribe(std::vector<float>(16000, 0.0f), state), ASRError);
}

TEST_F(OracleRecognizer, AnEncoderInputNoModelProvidesIsNamed) {
    tolvek::testing::TempDir temp;
    const fs::path folder = fs::path(temp.path()) / "parakeet-tdt-0.6b-v2";
    oracle::writeModelSet(folder, {AsrModelVersion::v2});
    // The whole model folder goes first, so no file of the regular encoder is left beside those of
    // the replacement written below.
    fs::remove_all(folder / "Encoder.mlmodelc");
    tolvek::modelgen::ModelBuilder encoder;
    encoder.input("mel", tolvek::ml::MLMultiArrayDataType::float32, {1, 1, 188});
    // The manager can supply mel but has nothing called mystery, so this is the one input that
    // can't be filled. Routing it to encoder_length makes it a used input of a complete model, and
    // the failure comes at transcription rather than at load.
    const auto mystery = encoder.input("mystery", tolvek::ml::MLMultiArrayDataType::int32, {1});
    encoder.output(encoder.op("identity", {{"x", mystery}}, tolvek::modelgen::OutType{tolvek::ml::mil::ScalarType::int32, {1}},
                              "encoder_length"));
    encoder.write(folder / "Encoder.mlmodelc");
    OfflineScope offline(true);
    const auto manager = AsrManager::create(engineConfig(), AsrModels::load(folder, std::nullopt, AsrModelVersion::v2));
    TdtDecoderState state(2);
    try {
        manager->transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL() << "expected an error";
    } catch (const ASRError& e) {
        // The text is compared in full because it must name the missing input and list both the
        // available inputs and the fallback ones.
        EXPECT_STREQ(e.what(), "ASR processing failed: Missing required encoder input: mystery. Available inputs: mel, mel_length, "
                               "fallback inputs: audio_length, audio_signal");
    }
}

// The word of the script that covers each frame: [first block, last block] per word.
std::vector<std::pair<int, int>> wordSpans(const std::vector<oracle::Item>& script, AsrModelVersion version) {
    std::vector<std::pair<int, int>> spans;
    int frame = 0;
    for (const auto& item : script) {
        // An id from firstContinuation upwards extends the current word, or opens one if there is
        // none yet. Id 0 adds no span and only moves the frame on. Spans of 4 (word), 3
        // (continuation), 2 (id 0) and 5 (word) give [0, 6] and [9, 13].
        if (item.id >= oracle::firstContinuation(version) && !spans.empty()) spans.back().second = frame + item.span - 1;
        else if (item.id != 0) spans.emplace_back(frame, frame + item.span - 1);
        frame += item.span;
    }
    return spans;
}

TEST_F(OracleRecognizer, TenMinutesInChunksComeOutAsTheExactScript) {
    const auto manager = AsrManager::create(engineConfig(), oracleModels({}));
    const auto script = oracle::wordScript(600.0, AsrModelVersion::v3, 7);
    const auto audio = oracle::render(script);

    // Most seams cut through a word.
    const auto plan = ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(audio)).planChunks(true, AsrModelVersion::v3);
    // More than 40 chunks for 600 s means that chunks start less than 15 s apart on average, so
    // there are plenty of seams to test.
    ASSERT_GT(plan.size(), 40u);
    int insideWords = 0;
    for (const auto& chunk : plan) {
        // One frame is 1280 samples, 80 ms at 16 kHz, so a nominal start of 192000 is frame 150.
        // The comparison below is strict on the left: for a word on frames 10 to 14, seams 11 to
        // 14 cut it, while a seam at 10 falls just before it.
        const int seam = static_cast<int>(chunk.nominalStart / 1280);
        for (const auto& [first, last] : wordSpans(script, AsrModelVersion::v3))
            if (first < seam && seam <= last) ++insideWords;
    }
    EXPECT_GT(insideWords, static_cast<int>(plan.size()) / 2);

    std::vector<double> progress;
    std::exception_ptr streamError;
    // Opened before transcribe starts, so that the initial 0.0 is among the values received.
    const auto stream = manager->transcriptionProgressStream();
    // transcribe blocks this thread, so the stream is read on another one. Exceptions are stored
    // because one that escapes a std::thread ends the process. The vector needs no lock: it is
    // read here only after the join.
    std::thread consumer([&] {
        try {
            while (const auto value = stream->next()) progress.push_back(*value);
        } catch (...) {
            streamError = std::current_exception();
        }
    });
    TdtDecoderState state(2);
    const auto result = manager->transcribe(audio, state);
    // Returns once the stream has ended, so this also shows that transcribe closes it; a stream
    // left open would hang the test here.
    consumer.join();

    // Tokens and their timings are exact, also for chunks that read a frame of context.
    expectTranscript(result, script, AsrModelVersion::v3);
    EXPECT_NEAR(result.duration, 600.0, 1.0);
    EXPECT_FALSE(streamError);
    // At least one value per planned chunk. Together with the checks below, progress runs from
    // exactly 0 to exactly 1 and never repeats a value.
    ASSERT_GE(progress.size(), plan.size());
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    EXPECT_FALSE(state.lastToken.has_value()) << "chunked input leaves the caller's state alone";
}

// With dual-decode arbitration switched on (and no mel context), v3 long audio takes the
// arbitration path; with mel context the regular chunk loop runs as before.
TEST_F(OracleRecognizer, DualDecodeArbitrationTranscribesLongAudio) {
    const auto script = oracle::wordScript(40.0, AsrModelVersion::v3, 17);
    const auto audio = oracle::render(script);
    const auto config = [](bool melChunkContext, bool dualDecode) {
        return ASRConfig({.parallelChunkConcurrency = 2,
                          .streamingEnabled = false,
                          .melChunkContext = melChunkContext,
                          .dualDecodeArbitration = dualDecode});
    };

    // This is the only one of the three managers with arbitration on and mel context off, the
    // combination that selects the arbitration path.
    const auto arbitrated = AsrManager::create(config(false, true), oracleModels({}));
    TdtDecoderState state(2);
    const ASRResult result = arbitrated->transcribe(audio, state);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_FALSE(result.tokenTimings->empty());
    for (std::size_t i = 1; i < result.tokenTimings->size(); ++i)
        EXPECT_GE((*result.tokenTimings)[i].startTime, (*result.tokenTimings)[i - 1].startTime) << "token " << i;
    // Starts may be off by one frame, 0.08 s, on this path. A nonzero tolerance also skips the
    // comparison of end times.
    expectTranscript(result, script, AsrModelVersion::v3, 1);
    EXPECT_NEAR(result.duration, static_cast<double>(audio.size()) / 16000.0, 1e-9);

    const auto regular = AsrManager::create(config(true, false), oracleModels({}));
    const auto withContext = AsrManager::create(config(true, true), oracleModels({}));
    // One state for each run, so that the second can't be influenced by what the first left
    // behind.
    TdtDecoderState first(2), second(2);
    const ASRResult expected = regular->transcribe(audio, first);
    const ASRResult actual = withContext->transcribe(audio, second);
    EXPECT_EQ(actual.text, expected.text);
    // Exact equality, timings included: with mel context on, switching arbitration on must make no
    // difference at all.
    EXPECT_EQ(actual.tokenTimings, expected.tokenTimings);
}

TEST_F(OracleRecognizer, CancellationStopsBetweenChunksAndEndsTheProgressStream) {
    // A single worker takes the chunks one after another, so a cancel after the first progress
    // leaves nearly all of the 300 s undone.
    const auto manager = AsrManager::create(engineConfig(1), oracleModels({}));
    const auto audio = oracle::render(oracle::wordScript(300.0, AsrModelVersion::v3, 11));
    TaskCancellation::Token token;
    std::vector<double> progress;
    std::exception_ptr streamError;
    const auto stream = manager->transcriptionProgressStream();
    std::thread consumer([&] {
        try {
            while (const auto value = stream->next()) {
                progress.push_back(*value);
                // The opening 0.0 is ignored, so the cancel arrives while chunks are being
                // processed and not before the work has begun.
                if (*value > 0) token.cancel();
            }
        } catch (...) {
            streamError = std::current_exception();
        }
    });
    TdtDecoderState state(2);
    {
        // Limited to this block, so the token applies to the transcribe call and not to the checks
        // after it.
        TaskCancellation::Scope scope(token);
        EXPECT_THROW(manager->transcribe(audio, state), CancellationError);
    }
    consumer.join();
    // Cancellation ends the stream with an exception rather than a normal end of values, so the
    // reader leaves through its catch. Without a stored exception the rethrow below would be
    // undefined.
    ASSERT_TRUE(streamError);
    EXPECT_THROW(std::rethrow_exception(streamError), CancellationError);
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.back(), 0.5) << "decoding stopped long before the end";
}

void writeFloatWav(const std::string& path, const std::vector<float>& samples, unsigned sampleRate) {
    tolvek::media::WavWriter writer(path, {sampleRate, 1, tolvek::media::WavSampleFormat::float32});
    writer.write(samples.data(), samples.size());
    // Completes the file before the function returns, since the caller hands the path to a reader
    // straight away.
    writer.finish();
}

TEST_F(OracleRecognizer, FilesAreReadIntoMemoryOrFromDiskByTheirLength) {
    tolvek::testing::TempDir temp;
    // 40 s is well beyond the 15 s window, so both ways of reading the file go through chunked
    // transcription.
    const auto script = oracle::wordScript(40.0, AsrModelVersion::v3, 13);
    const std::string path = temp.file("speech.wav");
    writeFloatWav(path, oracle::render(script), 16000);
    const AsrModels models = oracleModels({});
    const fs::path scratch = fs::path(temp.path()) / "scratch";
    fs::create_directory(scratch);
    // Points temporary files at an empty folder that can be inspected afterwards. The optional
    // allows the scope to be ended by hand before the test does.
    std::optional<testing::EnvironmentScope> tmp;
    tmp.emplace("TMPDIR", scratch.c_str());
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "disk-backed" : "in memory");
        // Manager and state live inside the loop body, so both are destroyed before the scratch
        // folder is inspected; whatever they hold open has been released by then.
        const auto manager = AsrManager::create(ASRConfig({.parallelChunkConcurrency = 2, .streamingEnabled = streaming}), models);
        TdtDecoderState state(2);
        expectTranscript(manager->transcribe(fs::path(path), state), script, AsrModelVersion::v3, 1);
    }
    tmp.reset();
    // Any entry still here is a temporary file that wasn't removed. Each one is reported without
    // stopping the test.
    for (const auto& entry : fs::directory_iterator(scratch)) ADD_FAILURE() << "left behind: " << entry.path();

    // A header that claims 0 Hz is refused with an error, never divided by.
    std::vector<std::uint8_t> header{'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,
                                     0,   0,   3,   0,   1,  0, 0, 0, 0,   0,   0,   0,   0,   0,   4,   0,   32, 0,
                                     'd', 'a', 't', 'a', 8,  0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0};
    const std::string broken = temp.file("zero.wav");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the manager opens it.
    std::ofstream(broken, std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    const auto manager = AsrManager::create(ASRConfig(), oracleModels({}));
    TdtDecoderState state(2);
    // Accepts any standard exception: the test requires a refusal but doesn't fix which layer
    // raises it.
    EXPECT_THROW(manager->transcribe(fs::path(broken), state), std::exception);
}

// Every file of a folder, by its path relative to the folder.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes unchanged on platforms that translate line endings; model
        // files must be served exactly as written.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // generic_string uses forward slashes on each platform, which is the form the hub's
        // request paths need.
        files[fs::relative(entry.path(), folder).generic_string()] = content.str();
    }
    return files;
}

TEST_F(OracleRecognizer, AMissingModelSetDownloadsLoadsAndTranscribes) {
    tolvek::testing::TempDir source;
    const fs::path published = fs::path(source.path()) / "set";
    oracle::writeModelSet(published, {});
    tolvek::testing::FakeHub hub;
    const std::string repo = Repo(Repo::parakeetV3).remotePath();
    // Publishes each file under its path relative to the set, so the encoder's files sit below
    // Encoder.mlmodelc/, the prefix counted further down.
    for (const auto& [path, content] : filesBelow(published)) hub.addFile(repo, path, content);
    // Must be in place before downloadAndLoad, so that the requests go to the local fake hub. The
    // hub is declared earlier and therefore outlives this scope.
    testing::EnvironmentScope registry("REGISTRY_URL", hub.baseUrl().c_str());
    OfflineScope online(false);

    tolvek::testing::TempDir cache;
    // Only the parent directory exists at this point, so the existence check is false and the
    // download has to create the folder.
    const fs::path folder = fs::path(cache.path()) / "parakeet-tdt-0.6b-v3";
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    const AsrModels models = AsrModels::downloadAndLoad(folder);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    // Shows that the encoder really came over the hub and wasn't picked up from another place on
    // disk.
    EXPECT_GT(hub.countRequests("/" + repo + "/resolve/main/Encoder.mlmodelc/"), 0u);

    const auto manager = AsrManager::create(engineConfig(), models);
    const auto script = oracle::wordScript(5.0, AsrModelVersion::v3, 5);
    TdtDecoderState state(2);
    expectTranscript(manager->transcribe(oracle::render(script), state), script, AsrModelVersion::v3);

    // A complete set is not fetched again.
    hub.clearRequests();
    // The earlier requests were cleared just before, so an empty list afterwards means that this
    // call found the set complete and returned the folder without contacting the hub.
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace kelvane
