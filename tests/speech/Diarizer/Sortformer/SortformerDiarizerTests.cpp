/*
 * Drives the streaming diarizer with a generated model and checks how audio becomes chunks,
 * predictions and speaker slots. Audio enters through addAudio() or process() and is turned into
 * mel frames, each full chunk makes one model call, and finalizeSession() drains the rest, so that
 * the frame count is samples / 1280 rounded up. The suite shares one loaded model, so call counts
 * are taken as differences, while each test builds its own diarizers. Tests that need a failure or
 * a fixed speaker slot wrap the model in a Script. After finalizing, audio is ignored until
 * reset().
 */
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/AudioWAV.h"
#include "tests/speech/Diarizer/Sortformer/support/SortformerFixture.h"
#include "tests/speech/Shared/StreamCapture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <fstream>
#include <random>

namespace kelvane {
namespace {

using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;

// Two voices in turn with pauses: a low hum and a brighter tone, amplitude changing.
std::vector<float> conversation(size_t count, unsigned seed = 1) {
    // The seed changes just the noise; turns and tones are the same for each seed.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> audio(count);
    for (size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // Turns last 0.7 s and repeat every 2.1 s: hum, tone, then noise alone as the pause. At t
        // = 1.5 s, int(1.5 / 0.7) % 3 is 2, a pause.
        const int turn = static_cast<int>(t / 0.7f) % 3;
        float v = noise(random);
        if (turn == 0) v += 0.4f * std::sin(2.0f * 3.14159265f * 45.0f * t);
        if (turn == 1) v += 0.2f * std::sin(2.0f * 3.14159265f * 90.0f * t) * (1.0f + 0.5f * std::sin(7.0f * t));
        audio[i] = v;
    }
    return audio;
}

// The generated model behind a scripted one whose calls the test can break or rewrite.
struct Script {
    std::shared_ptr<MLModel> real;
    // Numbers calls from 0 and rises even for a call that throws, so a retry gets the next number
    // and goes through.
    std::atomic<int> calls{0};
    int failCall = -1;                                // this call's prediction throws
    int shortCall = -1;                               // this call's predictions lose their last value
    std::function<void(std::vector<float>&)> rewrite; // changes every call's predictions
};

// Builds a model that forwards to script->real and applies the script to the answer. The lambda
// shares ownership of the script, so the script lives as long as the lambda, and a test can still
// change it after the model is installed.
std::shared_ptr<MLModel> scripted(const std::shared_ptr<Script>& script) {
    return MLModel::scripted(script->real->modelDescription(), [script](const MLFeatureProvider& input, tolvek::ml::MLState*) {
        const int call = script->calls++;
        // Thrown before the real model runs, so that call never reaches it.
        if (call == script->failCall) throw std::runtime_error("scripted model failure");
        auto output = script->real->prediction(input);
        // Calls with nothing to change return the real output object as it is; a rewrite or a cut
        // needs the rebuilt provider below.
        if (call != script->shortCall && !script->rewrite) return output;
        auto preds = output->featureValue("speaker_preds_out")->multiArrayValue()->toFloats();
        if (script->rewrite) script->rewrite(preds);
        // The cut comes after the rewrite, so it also holds when a script uses both.
        if (call == script->shortCall) preds.pop_back();
        // The array is sized from the values, so a shortened answer really is one value short. Its
        // shape is flat, whatever the real output had.
        tolvek::ml::MLMultiArray exact({static_cast<int64_t>(preds.size())}, tolvek::ml::MLMultiArrayDataType::float32);
        if (!preds.empty()) exact.assignFloats(preds.data());
        std::map<std::string, tolvek::ml::MLFeatureValue> values;
        // The other outputs are carried over by name. The predictions are copied too at first, and
        // insert_or_assign then replaces them; a plain insert would keep the old entry.
        for (const auto& name : output->featureNames()) values.emplace(name, *output->featureValue(name));
        values.insert_or_assign("speaker_preds_out", tolvek::ml::MLFeatureValue(exact));
        return std::static_pointer_cast<MLFeatureProvider>(std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(values));
    });
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    // Loads the model once for the suite. The directory has to exist first, as the package is
    // written into it, and teardown goes in reverse.
    static void SetUpTestSuite() {
        dir = new tolvek::testing::TempDir;
        models = new SortformerModels(SortformerModels::load(
            SortformerConfig::defaultConfig(), testing::writeSortformerStreamPackage(dir->path(), "stream"), MLComputeUnits::cpuOnly));
    }
    static void TearDownTestSuite() {
        delete models;
        delete dir;
    }
    // Nothing may reach standard output, the engine's event channel.
    void SetUp() override { stdoutCapture = std::make_unique<testing::StreamCapture>(1); }
    void TearDown() override { EXPECT_EQ(stdoutCapture->finish(), ""); }

    // Returns a diarizer with the models installed, the shared ones unless a test passes scripted
    // ones. The default argument is evaluated at each call, after SetUpTestSuite() has set the
    // pointer.
    static std::unique_ptr<SortformerDiarizer> ready(const SortformerModels& m = *models,
                                                     const SortformerConfig& config = SortformerConfig::defaultConfig()) {
        auto diarizer = std::make_unique<SortformerDiarizer>(config);
        diarizer->initialize(m);
        return diarizer;
    }
    static SortformerModels scriptedModels(const std::shared_ptr<Script>& script) {
        // Must come before scripted(), which reads the real model's description at once.
        script->real = models->mainModel();
        return SortformerModels(SortformerConfig::defaultConfig(), scripted(script), 0);
    }

    static tolvek::testing::TempDir* dir;
    static SortformerModels* models;
    std::unique_ptr<testing::StreamCapture> stdoutCapture;
};

tolvek::testing::TempDir* SortformerDiarizerTest::dir = nullptr;
SortformerModels* SortformerDiarizerTest::models = nullptr;

// Feeds `audio` in the given piece sizes (cycled), calling process() after each piece, and
// finalizes; returns the finalized predictions.
std::vector<float> stream(SortformerDiarizer& diarizer, const std::vector<float>& audio, const std::vector<size_t>& pieces,
                          std::optional<double> rate = std::nullopt) {
    size_t at = 0, k = 0;
    while (at < audio.size()) {
        // The last piece is cut to what is left. The list of pieces must not be empty, as its size
        // is the divisor, and it needs a size above 0 or the loop would not end.
        const size_t n = std::min(pieces[k++ % pieces.size()], audio.size() - at);
        diarizer.process(std::span<const float>(audio.data() + at, n), rate);
        at += n;
    }
    diarizer.finalizeSession();
    return diarizer.timeline()->finalizedPredictions();
}

// Draws 64 sizes from 1 to 5000; stream() starts the list again when it runs out. A piece is
// always smaller than the 7680 samples of a further chunk, so chunk borders fall inside pieces or
// between them.
std::vector<size_t> randomPieces(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> size(1, 5000);
    std::vector<size_t> out(64);
    for (auto& s : out) s = size(random);
    return out;
}

TEST_F(SortformerDiarizerTest, StoredDefaultsAndNoModel) {
    DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault();
    // The timeline config asks for 2 speakers, but the diarizer replaces that with the model's 4,
    // as checked below.
    timelineConfig.numSpeakers = 2;
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), timelineConfig);
    EXPECT_EQ(diarizer.logger().category(), "SortformerDiarizerPipeline");
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    // One output frame lasts 0.08 s, and 1 / 0.08 = 12.5.
    EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.state(), SortformerStreamingState(SortformerConfig::defaultConfig()));
    // Audio is turned into mel frames even without a model; a frame needs its whole window.
    diarizer.addAudio(std::vector<float>(199, 0.1f));
    EXPECT_EQ(diarizer.melFramesEmitted(), 0);
    // Sample 200, half of the 400-sample window, completes the first mel frame; each further one
    // takes 160 more.
    diarizer.addAudio(std::vector<float>(1, 0.1f));
    EXPECT_EQ(diarizer.melFramesEmitted(), 1);
    // Without a model these calls throw instead of returning nothing, even though 200 samples are
    // far too few for a chunk.
    EXPECT_THROW(diarizer.process(), SortformerError);
    EXPECT_THROW(diarizer.finalizeSession(), SortformerError);
    EXPECT_THROW(diarizer.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, {}), SortformerError);
}

TEST_F(SortformerDiarizerTest, FirstChunkAfter16680Samples) {
    auto diarizer = ready();
    const auto audio = conversation(20000);
    // The first chunk needs (6 + 7) × 8 = 104 mel frames. The 104th is complete at 200 + 103 × 160
    // = 16680 samples, so 16679 give no update.
    EXPECT_FALSE(diarizer->process(std::span<const float>(audio.data(), 16679), std::nullopt));
    auto update = diarizer->process(std::span<const float>(audio.data() + 16679, 1), std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    // The seven look-ahead frames are tentative: they count neither as processed nor towards the
    // FIFO, which both stand at 6 below.
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    EXPECT_EQ(diarizer->state().fifoLength, 6);
}

// A mel frame is computed once its window is complete, so how the audio is cut never
// changes what the model sees.
TEST_F(SortformerDiarizerTest, PiecesDoNotMatter) {
    const auto audio = conversation(3 * 16000 + 123);
    const auto callsOf = [&](const std::vector<size_t>& pieces, std::vector<float>& predictions, std::vector<float>& features) {
        // Each way of cutting gets a new diarizer, but the model's call counter runs on across
        // them, hence the difference.
        auto diarizer = ready();
        const auto before = models->mainModel()->predictionCount();
        predictions = stream(*diarizer, audio, pieces);
        // The mel frames left after finalizing must agree as well, which the predictions alone
        // would not show.
        features = diarizer->featureBuffer();
        return models->mainModel()->predictionCount() - before;
    };
    std::vector<float> whole, wholeFeatures;
    // 48123 samples are enough for five chunks, 16680 + 4 × 7680 = 47400, but not for the 55080 of
    // a sixth.
    const auto wholeCalls = callsOf({audio.size()}, whole, wholeFeatures);
    // Five chunks with their look-ahead reach frame 37; the drain's sixth covers the last
    // 123 samples' frame 38 (it was 5 calls and 37 frames before the drain).
    EXPECT_EQ(wholeCalls, 6u);
    // Six chunks confirm 36 frames, and the last two come from the sixth chunk's look-ahead,
    // ending where the audio ends: 48123 / 1280 rounded up is 38.
    EXPECT_EQ(whole.size(), size_t(38 * 4));
    for (const auto& [name, pieces] :
         std::vector<std::pair<const char*, std::vector<size_t>>>{{"one sample", {1}}, {"random", randomPieces(3)}}) {
        SCOPED_TRACE(name);
        std::vector<float> predictions, features;
        EXPECT_EQ(callsOf(pieces, predictions, features), wholeCalls);
        EXPECT_EQ(predictions, whole);
        EXPECT_EQ(features, wholeFeatures);
    }
}

TEST_F(SortformerDiarizerTest, OneResamplerPerSession) {
    const auto audio = conversation(3 * 48000);
    auto one = ready();
    const auto whole = stream(*one, audio, {audio.size()}, 48000.0);
    auto many = ready();
    // The resampler has to carry its state from one process() call to the next. A new one for each
    // piece would leave a seam at each cut, and the predictions would drift from the uncut run.
    const auto pieces = stream(*many, audio, randomPieces(5), 48000.0);
    ASSERT_EQ(pieces.size(), whole.size());
    // At 48 kHz the two runs are held to 1e-6, not to exact equality as at 16 kHz.
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(pieces[i], whole[i], 1e-6) << i;
    // 3 s at 48 kHz are 3 s at 16 kHz: 48000 samples lie in 38 frames of 1280 (37, five
    // chunks of 6 and the last look-ahead, before the drain).
    EXPECT_EQ(whole.size(), size_t(38 * 4));
}

TEST_F(SortformerDiarizerTest, WholeRecordingEqualsStreamingAndFinalize) {
    const auto audio = conversation(5 * 16000 + 77);
    auto streamed = ready();
    const auto expected = stream(*streamed, audio, randomPieces(9));
    auto whole = ready();
    auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(timeline->finalizedPredictions(), expected);
    EXPECT_EQ(whole->numFramesProcessed(), streamed->numFramesProcessed());
    // Compares cache and FIFO too. A difference there could stay hidden in these predictions and
    // show up only in later chunks.
    EXPECT_EQ(whole->state(), streamed->state());
}

TEST_F(SortformerDiarizerTest, WholeRecordingFromAFile) {
    const auto audio = conversation(3 * 48000);
    const auto bytes = AudioWAV::data(audio, 48000, false);
    const std::string path = dir->file("speech.wav");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before processComplete() opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto fromFile = ready();
    // This overload gets no sample rate and takes it from the file, while the run on samples below
    // is told 48000.
    const auto predictions = fromFile->processComplete(std::filesystem::path(path), std::nullopt, true, {})->finalizedPredictions();
    auto fromSamples = ready();
    const auto expected = fromSamples->processComplete(audio, 48000.0, std::nullopt, true, {})->finalizedPredictions();
    // The sizes must agree first, since the loop below reads both arrays by one index.
    ASSERT_EQ(predictions.size(), expected.size());
    EXPECT_EQ(predictions.size(), size_t(38 * 4)); // 37 before the drain
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(predictions[i], expected[i], 0.02) << i;
}

TEST_F(SortformerDiarizerTest, WholeRecordingFigures) {
    auto diarizer = ready();
    // One entry per progress call: samples done, samples in total, chunks done.
    std::vector<std::array<int64_t, 3>> progress;
    diarizer->processComplete(conversation(160000), std::nullopt, std::nullopt, false,
                              [&](int64_t done, int64_t total, int64_t chunks) {
                                  progress.push_back({done, total, chunks});
                              });
    // 10 s lie in 125 frames of 0.08 s. Nineteen chunks of audio reach frame 121 (the
    // figures before the drain: 121 frames, 19 chunks, last progress 145920); a twentieth
    // over the drain's silence covers the last four.
    EXPECT_EQ(diarizer->numFramesProcessed(), 125);
    // Twenty chunks confirm 20 × 6 = 120 frames; the other five come from the last chunk's
    // look-ahead.
    EXPECT_EQ(diarizer->diarizerChunkIndex(), 20);
    ASSERT_EQ(progress.size(), 20u);
    // The first figure counts chunk cores, 20 × 48 mel frames × 160 samples = 153600, so it can
    // end below the total although 125 × 1280 = 160000 samples have frames.
    EXPECT_EQ(progress.back(), (std::array<int64_t, 3>{153600, 160000, 20}));
    EXPECT_EQ(diarizer->timeline()->numFrames(), 125);

    // However short the recording, its samples get frames (16367 samples ran no chunk and
    // gave no frame before the drain).
    for (const auto& [samples, frames] : std::vector<std::pair<size_t, int64_t>>{{0, 0}, {1, 1}, {16367, 13}, {16368, 13}}) {
        // No samples give no frame, a single one gives a whole frame, and 16367 / 1280 rounded up
        // is 13.
        auto fresh = ready();
        fresh->processComplete(conversation(samples), std::nullopt, std::nullopt, true, {});
        EXPECT_EQ(fresh->numFramesProcessed(), frames) << samples;
    }
}

// The drain: every appended sample ends up in a frame that has a prediction, streamed and
// finalized or run whole, and both ways give the same predictions.
TEST_F(SortformerDiarizerTest, EverySampleEndsInAFrameWithAPrediction) {
    // The lengths sit on the borders: 1279 to 1281 around one output frame, 16679 to 16681 around
    // the first chunk, and 24360 = 16680 + 7680 exactly at the second.
    for (const size_t samples : {size_t(1), size_t(1279), size_t(1280), size_t(1281), size_t(16679), size_t(16680), size_t(16681),
                                 size_t(24360), size_t(50000), size_t(160000)}) {
        SCOPED_TRACE(samples);
        const auto audio = conversation(samples, 4);
        // Division rounded up: 1280 samples give 1 frame, 1281 give 2.
        const auto frames = static_cast<int64_t>((samples + 1279) / 1280);
        auto streamed = ready();
        const auto predictions = stream(*streamed, audio, randomPieces(11));
        EXPECT_EQ(streamed->numFramesProcessed(), frames);
        EXPECT_EQ(streamed->timeline()->numFrames(), frames);
        EXPECT_EQ(predictions.size(), static_cast<size_t>(frames * 4));
        // Finalizing settles the look-ahead, so no tentative frame may remain.
        EXPECT_TRUE(streamed->timeline()->tentativePredictions().empty());
        auto whole = ready();
        EXPECT_EQ(whole->processComplete(audio, std::nullopt, std::nullopt, true, {})->finalizedPredictions(), predictions);
        EXPECT_EQ(whole->numFramesProcessed(), frames);
    }
}

// A failed chunk leaves the diarizer as it was; calling again gives the undisturbed result.
// Pieces of one chunk each: the first chunk needs 16680 samples, every further one 7680.
TEST_F(SortformerDiarizerTest, RetryAfterAFailedChunkIsExact) {
    // Seven pieces, each completing exactly one chunk, so call numbers and chunk numbers agree
    // until a call fails.
    const auto audio = conversation(16680 + 6 * 7680);
    auto plain = ready();
    const auto expected = stream(*plain, audio, {16680, 7680, 7680, 7680, 7680, 7680, 7680});
    for (const char* where : {"model", "update"}) {
        SCOPED_TRACE(where);
        // Call 3, the fourth chunk, goes wrong in one of two places. With failCall the model
        // itself throws; with shortCall it answers one value short, so the failure comes when the
        // diarizer uses the answer. The conditional below yields the chosen field itself, which is
        // then set.
        auto script = std::make_shared<Script>();
        (std::string(where) == "model" ? script->failCall : script->shortCall) = 3;
        auto diarizer = ready(scriptedModels(script));
        std::vector<float> collected;
        size_t at = 0;
        bool failed = false;
        while (at < audio.size()) {
            const size_t n = at == 0 ? 16680 : 7680;
            // The audio is handed over once. After a failure just process() is repeated, so the
            // diarizer must still hold the features of the failed chunk.
            diarizer->addAudio(std::span<const float>(audio.data() + at, n));
            at += n;
            for (;;) {
                // Taken anew before each attempt, because a chunk that succeeds moves all three
                // on.
                const auto stateBefore = diarizer->state();
                const auto featuresBefore = diarizer->featureBuffer();
                const auto framesBefore = diarizer->numFramesProcessed();
                try {
                    diarizer->process();
                    break;
                } catch (const std::exception&) {
                    failed = true;
                    // Had the failed call already shifted the FIFO or used up features, the retry
                    // would run on different input and miss the expected predictions.
                    EXPECT_EQ(diarizer->state(), stateBefore);
                    EXPECT_EQ(diarizer->featureBuffer(), featuresBefore);
                    EXPECT_EQ(diarizer->numFramesProcessed(), framesBefore);
                }
            }
        }
        diarizer->finalizeSession();
        // Without this check the test would also pass if the scripted failure never came up.
        EXPECT_TRUE(failed);
        EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), expected);
    }
}

TEST_F(SortformerDiarizerTest, RefusesAModelBuiltForAnotherChunking) {
    // One package states a chunk length of 7 against the config's 6; the other carries no
    // metadata.
    testing::SortformerStreamOptions seven, bare;
    seven.chunkLenText = "7";
    bare.omitMetadata = true;
    SortformerDiarizer diarizer;
    // Captures standard error, since a mismatch is logged there as well as thrown.
    testing::StreamCapture errors(2);
    try {
        diarizer.initialize(testing::writeSortformerStreamPackage(dir->path(), "seven", seven), MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "installed";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
        EXPECT_NE(std::string(error.what())
                      .find("diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs "
                            "model(chunkLen=7, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188)"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_NE(errors.finish().find("Sortformer config mismatch \u2014 diarizer config does not match the loaded model."),
              std::string::npos);
    // The refused model must not stay installed. The same diarizer then accepts the package
    // without metadata, which states no lengths to compare.
    EXPECT_FALSE(diarizer.isAvailable());
    diarizer.initialize(testing::writeSortformerStreamPackage(dir->path(), "bare", bare), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(diarizer.isAvailable());
}

TEST_F(SortformerDiarizerTest, FinalizedSessionsDropAudioUntilReset) {
    auto diarizer = ready();
    testing::StreamCapture errors(2);
    EXPECT_FALSE(diarizer->finalizeSession()); // nothing streamed: no update
    // Finalizing a second time is allowed and again gives no update.
    EXPECT_FALSE(diarizer->finalizeSession());
    // In an open session 20000 samples would complete the first chunk, so the lack of an update
    // shows that they were dropped.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(diarizer->process(conversation(20000), std::nullopt));
    diarizer->addAudio(conversation(100));
    const std::string text = errors.finish();
    const std::string warning = "Audio added after finalizeSession is ignored; call reset() to start a new session";
    const auto first = text.find(warning);
    EXPECT_NE(first, std::string::npos);
    // Four calls were ignored, yet the warning is logged once: the search from first + 1 skips the
    // hit already found.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
    EXPECT_EQ(diarizer->melFramesEmitted(), 0);
    diarizer->reset();
    // reset() keeps the model, so the same audio now gives an update without another initialize().
    EXPECT_TRUE(diarizer->process(conversation(20000), std::nullopt));
    // Unlike reset(), cleanup() also lets the model go, and it leaves the state without its
    // silence embedding.
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_TRUE(diarizer->state().meanSilenceEmbedding.empty());
}

TEST_F(SortformerDiarizerTest, DebugLineGoesToTheLog) {
    SortformerConfig config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    auto diarizer = ready(*models, config);
    // With debugMode on, the check on the debug output is the one in TearDown(): standard output
    // must still be empty.
    diarizer->processComplete(conversation(20000), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer->numFramesProcessed(), 16); // 20000 samples lie in 16 frames (13 before the drain)
}

// Every frame speaks in `slot` (probability 0.9), the others stay silent.
std::function<void(std::vector<float>&)> onlySlot(const std::shared_ptr<std::atomic<int>>& slot) {
    // Predictions are flat with four values per frame, so i % 4 is the speaker. The slot is read
    // at each model call, so a test can move the voice with store() and keep the same model.
    return [slot](std::vector<float>& preds) {
        for (size_t i = 0; i < preds.size(); ++i) preds[i] = static_cast<int>(i % 4) == slot->load() ? 0.9f : 0.05f;
    };
}

TEST_F(SortformerDiarizerTest, EnrollmentNamesTheSlotItLandsIn) {
    auto script = std::make_shared<Script>();
    auto slot = std::make_shared<std::atomic<int>>(2);
    // With this rewrite the audio has no say in which slot speaks; `slot` alone decides it.
    script->rewrite = onlySlot(slot);
    auto diarizer = ready(scriptedModels(script));
    testing::StreamCapture errors(2);

    // Enrolling after some streaming: the stream is dropped, the cache and FIFO kept.
    diarizer->process(conversation(40000), std::nullopt);
    // 8000 samples are half a second. The log line below asks for 1.04 s, which is 13 frames of
    // 0.08 s: 6 of chunk and 7 of look-ahead.
    EXPECT_FALSE(diarizer->enrollSpeaker(conversation(8000), std::nullopt, std::string("Ann"), false));
    auto ann = diarizer->enrollSpeaker(conversation(32000), std::nullopt, std::string("Ann"), false);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->index(), 2);
    // Neither the earlier stream nor the enrolment audio counts as processed, but the FIFO stays
    // filled, and later audio is judged against it.
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_GT(diarizer->state().fifoLength, 0);

    // The model puts the next voice into Ann's slot: refused unless overwriting is allowed.
    EXPECT_FALSE(diarizer->enrollSpeaker(conversation(32000, 2), std::nullopt, std::string("Bob"), false));
    EXPECT_EQ(diarizer->timeline()->speakers().at(2)->name(), std::optional<std::string>("Ann"));
    // Overwriting is allowed here, so an enrolment without a name succeeds although slot 2 is
    // already Ann's.
    auto unnamed = diarizer->enrollSpeaker(conversation(32000, 3), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(unnamed);
    // From here on the model puts the voice into slot 1, which nobody holds, so Cyd needs no
    // permission to overwrite.
    slot->store(1);
    auto cyd = diarizer->enrollSpeaker(conversation(32000, 4), std::nullopt, std::string("Cyd"), false);
    ASSERT_TRUE(cyd);
    EXPECT_EQ(cyd->index(), 1);
    // These are slots 1 and 2; the refused Bob added none.
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);

    const std::string text = errors.finish();
    for (
        const char* line :
        {"Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at least 1.04 seconds of speech.",
         "Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ann' at index 2 and overwritingAssignedSpeakerName=false",
         "Newly-enrolled speaker (no name) will overwrite the old one named Ann at index 2"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // A whole recording right after enrolling keeps the enrolled speakers and state; after
    // that run, absent means a fresh start.
    diarizer->processComplete(conversation(20000), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(diarizer->timeline()->speakers().at(1)->name(), std::optional<std::string>("Cyd"));
    EXPECT_GT(diarizer->state().fifoLength, 6);
    diarizer->processComplete(conversation(20000), std::nullopt, std::nullopt, true, {});
    // The script still makes slot 1 speak, so the entry exists after the fresh start, but its name
    // is gone.
    EXPECT_EQ(diarizer->timeline()->speakers().at(1)->name(), std::nullopt);
    EXPECT_EQ(diarizer->state().fifoLength, 12); // two chunks, the second the drain's (one before it)
}

} // namespace
} // namespace kelvane
