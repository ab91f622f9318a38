/*
 * Runs the streaming recognizer over generated models and over scripted ones. Audio is appended,
 * processed window by window, and closed with finish(), after which transcript and timings are
 * compared. The first group of tests checks loading, window plans, buffer trimming, independence
 * from piece sizes and exact retries after a failure. The second group feeds one frame per window,
 * so that a script decides which tokens appear on which frame, and follows how vocabulary boosting
 * cuts, rescores and commits segments. The last test checks the two static helpers behind that
 * step.
 */
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Unified/UnifiedRecognizerSupport.h"
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"

#include <gtest/gtest.h>

#include <random>

namespace kelvane {
namespace {

using namespace unifiedtest;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModelConfiguration;

// Two of its sizes return throughout: a step of 16640 samples, and a first window that needs
// 33280, which is 2.08 s at 16 kHz.
const UnifiedConfig preset = UnifiedConfig::streaming2080ms();

std::string encoderFile(const UnifiedConfig& config) {
    return ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix());
}

void append(StreamingUnifiedAsrManager& recognizer, std::span<const float> samples) { recognizer.appendAudio(bufferOf(samples)); }

// Equality is exact, for times and confidences too, so two runs count as equal only when they
// agree on every token.
struct Outcome {
    std::string transcript;
    std::vector<TokenTiming> timings;
    bool operator==(const Outcome&) const = default;
};

// The generated 2080 ms set, shared by the tests of this file (loading is the slow part).
class UnifiedStreaming : public ::testing::Test {
protected:
    // Built once for the suite and deleted after its last test. Tests get only a const reference,
    // so none can change what the next one reads.
    static void SetUpTestSuite() { folder_ = new OracleFolder(preset); }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static const OracleFolder& folder() { return *folder_; }

    // Each call wraps the shared models anew, so observers and planned failures set by one test do
    // not reach another.
    static WrappedSet wrapped() { return WrappedSet(folder().folder, encoderFile(preset)); }

    // The audio fed in pieces of the given lengths (the last one takes the rest), each
    // followed by processBufferedAudio(), then finish().
    static Outcome run(StreamingUnifiedAsrManager& recognizer, const std::vector<float>& audio,
                       const std::vector<std::size_t>& pieces) {
        std::size_t at = 0;
        // The loop runs until the audio is used up, not until the list ends: {5000} means one
        // piece of 5000 samples and one with all the rest.
        for (std::size_t i = 0; at < audio.size(); ++i) {
            const std::size_t n = i < pieces.size() ? std::min(pieces[i], audio.size() - at) : audio.size() - at;
            append(recognizer, std::span<const float>(audio).subspan(at, n));
            at += n;
            recognizer.processBufferedAudio();
        }
        Outcome outcome;
        // finish() comes before the timings are taken, because it decodes the frames held back so
        // far and they add timings of their own.
        outcome.transcript = recognizer.finish();
        outcome.timings = recognizer.consumeTokenTimings();
        return outcome;
    }

private:
    static inline OracleFolder* folder_ = nullptr;
};

TEST_F(UnifiedStreaming, StartsEmptyWithItsStoredDefaults) {
    // No model configuration is given, so the stored default asks for the CPU and the Neural
    // Engine. A configuration passed in is kept as given, even for int8.
    StreamingUnifiedAsrManager recognizer(std::nullopt, UnifiedConfig::streaming640ms(), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(recognizer.displayName(), "Parakeet Unified 0.6B (640ms)");
    EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, preset, UnifiedEncoderPrecision::fp16).displayName(),
              "Parakeet Unified 0.6B (2080ms)");
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentSeconds, 15.0);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabPreRollSeconds, 1.0);
    const auto configuration = recognizer.mlConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    MLModelConfiguration given;
    given.computeUnits = MLComputeUnits::cpuOnly;
    EXPECT_EQ(StreamingUnifiedAsrManager(given, preset, UnifiedEncoderPrecision::int8).mlConfiguration().computeUnits,
              MLComputeUnits::cpuOnly);

    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_TRUE(recognizer.consumeTokenTimings().empty());
    EXPECT_EQ(recognizer.processedChunks(), 0);
    const auto buffers = recognizer.bufferState();
    EXPECT_EQ(buffers.samplesGlobalStart, 0);
    EXPECT_EQ(buffers.bufferedSamples, 0u);
    EXPECT_EQ(buffers.vocabAudioGlobalStart, 0);
    EXPECT_EQ(buffers.vocabAudioSamples, 0u);
    const auto windower = recognizer.windower();
    EXPECT_EQ(windower.consumedSamples, 0);
    EXPECT_EQ(windower.decodedFrames, 0);
    EXPECT_FALSE(windower.finalFlushEmitted);

    // Unloaded: processing refuses, appended audio stays buffered.
    append(recognizer, tones(4000));
    EXPECT_THROW(recognizer.processBufferedAudio(), ASRError);
    EXPECT_THROW(recognizer.finish(), ASRError);
    // The samples are still there after both refusals, so audio that arrives before loading is not
    // lost.
    EXPECT_EQ(recognizer.bufferState().bufferedSamples, 4000u);
}

TEST_F(UnifiedStreaming, LoadsFromAFolderAndFromABaseFolderWithoutDownloading) {
    // In force for the whole test, so both ways of loading have to make do with the files on disk.
    const testing::OfflineScope offline(true);
    testing::MessageCapture log("UnifiedStreaming");
    StreamingUnifiedAsrManager fromFolder(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    fromFolder.loadModelsFrom(folder().folder);
    const auto audio = tones(60000);
    const auto expected = run(fromFolder, audio, {audio.size()});
    EXPECT_FALSE(expected.transcript.empty());
    // Read before the second recognizer runs, so these are the lines of the first load and run
    // only.
    const auto lines = log.messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(log.startingWith("Loading Parakeet Unified CoreML models from " + folder().folder.string() + "...").size(), 1u);
    EXPECT_EQ(log.startingWith("Parakeet Unified models loaded (latency 2080ms).").size(), 1u);
    // No log line carries recognized text.
    for (const auto& line : lines) EXPECT_EQ(line.text.find(expected.transcript), std::string::npos) << line.text;

    StreamingUnifiedAsrManager fromBase(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    // Takes the base folder and finds the model folder below it, whereas loadModelsFrom takes the
    // model folder itself. Equal results show that both reach the same files.
    fromBase.loadModels(folder().base(), std::nullopt);
    EXPECT_EQ(run(fromBase, audio, {audio.size()}), expected);

    fromBase.cleanup();
    EXPECT_EQ(log.startingWith("StreamingUnifiedAsrManager resources cleaned up").size(), 1u);
    // After cleanup() the recognizer counts as unloaded again and refuses to process, as a new one
    // does.
    EXPECT_THROW(fromBase.processBufferedAudio(), ASRError);

    // A base folder of "/" is refused before anything on disk is touched.
    StreamingUnifiedAsrManager refused(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    EXPECT_THROW(refused.loadModels(fs::path("/"), std::nullopt), ASRError);
    // The refused load leaves the recognizer in its unloaded state.
    EXPECT_THROW(refused.processBufferedAudio(), ASRError);
}

TEST_F(UnifiedStreaming, TheInt8EncoderAsksForTheNeuralEngineAndExplainsAFailedLoad) {
    MLModelConfiguration all;
    all.computeUnits = MLComputeUnits::all;
    MLModelConfiguration gpu;
    gpu.computeUnits = MLComputeUnits::cpuAndGPU;
    // Only the combination of int8 and all units is narrowed. Other precisions, and a choice that
    // is already narrower, pass through unchanged.
    EXPECT_EQ(UnifiedModelLoading::encoderConfiguration(UnifiedEncoderPrecision::int8, all).computeUnits,
              MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(UnifiedModelLoading::encoderConfiguration(UnifiedEncoderPrecision::fp16, all).computeUnits, MLComputeUnits::all);
    EXPECT_EQ(UnifiedModelLoading::encoderConfiguration(UnifiedEncoderPrecision::int8, gpu).computeUnits, MLComputeUnits::cpuAndGPU);

    {
        // The loaded encoder carries the narrowed units; decoder and joint run on the CPU alone.
        const auto models = UnifiedModelLoading::load(folder().folder, encoderFile(preset), UnifiedEncoderPrecision::int8, all,
                                                      AppLogger("UnifiedStreaming"));
        EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.jointDecision->configuration().computeUnits, MLComputeUnits::cpuOnly);
    }

    // A folder without the encoder: the int8 line is logged, the error passed on.
    tolvek::testing::TempDir empty;
    for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
        testing::MessageCapture log("UnifiedStreaming");
        StreamingUnifiedAsrManager broken(std::nullopt, preset, precision);
        // The type of the error is left open, since it comes from the layer that fails to open the
        // model and is passed on as it is.
        EXPECT_ANY_THROW(broken.loadModelsFrom(empty.path()));
        const auto lines =
            log.startingWith("int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
                             "execution plan on any compute unit even from an intact download \u2014 retry with "
                             "encoderPrecision: .fp16");
        if (precision == UnifiedEncoderPrecision::int8) {
            ASSERT_EQ(lines.size(), 1u);
            // The hint ends with the original error, so the cause stays in the log next to the
            // advice.
            EXPECT_NE(lines[0].find(". Underlying error: "), std::string::npos);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // A failed load must not leave a half-loaded set behind that processing would accept.
        EXPECT_THROW(broken.processBufferedAudio(), ASRError);
    }
}

// The window plans of the 2080 ms preset as the recognizer runs them.
TEST_F(UnifiedStreaming, PlansDecodesAndHoldsBackFramesWindowByWindow) {
    auto set = wrapped();
    std::vector<int> melLengths;
    // Records the valid mel length of every encoder call. The size of the list therefore tells how
    // many windows ran, and its values tell how long each was.
    set.encoder->observe = [&](const tolvek::ml::MLFeatureProvider& in) {
        melLengths.push_back(static_cast<int>((*in.featureValue("mel_length")->multiArrayValue())[0]));
    };
    const auto audio = tones(49920);
    for (const bool finishEarly : {true, false}) {
        SCOPED_TRACE(finishEarly ? "finish after the first window" : "three windows");
        // Both rounds share one model set and so one list, which has to start empty for each
        // recognizer.
        melLengths.clear();
        StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
        recognizer.loadModels(set.models());
        // 30000 samples are short of the 33280 the first window needs, so nothing may run yet.
        append(recognizer, std::span(audio).first(30000));
        recognizer.processBufferedAudio();
        EXPECT_TRUE(melLengths.empty());
        EXPECT_EQ(recognizer.getPartialTranscript(), "");

        // 3280 more samples reach 33280 exactly. At 160 samples per mel frame that is 208, and at
        // 1280 per encoder frame it is 26. The later 13 frames serve as look-ahead and are held
        // back.
        append(recognizer, std::span(audio).subspan(30000, 3280));
        recognizer.processBufferedAudio();
        // Window [0, 33280): 208 valid mel frames, 26 encoder frames, of which [0, 13) are decoded.
        EXPECT_EQ(melLengths, (std::vector<int>{208}));
        EXPECT_EQ(recognizer.windower().consumedSamples, 33280);
        EXPECT_EQ(recognizer.windower().decodedFrames, 13);
        if (finishEarly) {
            // The same 208 mel frames are encoded once more, and this time the window has no
            // look-ahead to hold back.
            recognizer.finish();
            // The final window has no new audio and releases the 13 held-back frames.
            EXPECT_EQ(melLengths, (std::vector<int>{208, 208}));
            EXPECT_EQ(recognizer.windower().decodedFrames, 26);
            EXPECT_TRUE(recognizer.windower().finalFlushEmitted);
            const auto transcript = recognizer.getPartialTranscript();
            // The final flush happens once: a second call returns the same text without running
            // the encoder.
            EXPECT_EQ(recognizer.finish(), transcript) << "a second finish plans nothing";
            EXPECT_EQ(melLengths.size(), 2u);
            // The steps below belong to the round with three windows.
            continue;
        }
        // One more step of 16640 samples gives 49920, or 312 mel frames. The window still begins
        // at 0, so earlier audio serves as context while only 13 new frames are decoded.
        append(recognizer, std::span(audio).subspan(33280, 16640));
        recognizer.processBufferedAudio();
        // Window [0, 49920): 39 encoder frames; [13, 26) are decoded.
        EXPECT_EQ(melLengths, (std::vector<int>{208, 312}));
        EXPECT_EQ(recognizer.windower().decodedFrames, 26);
        recognizer.finish();
        EXPECT_EQ(melLengths, (std::vector<int>{208, 312, 312}));
        EXPECT_EQ(recognizer.windower().decodedFrames, 39);
    }
}

// The buffer keeps one window before the unplanned audio.
TEST_F(UnifiedStreaming, TrimsTheBufferToOneWindowPlusTheUnplannedAudio) {
    const auto set = wrapped();
    StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    recognizer.loadModels(set.models());
    // 20 s in pieces of 7000 samples. The piece size does not divide the step of 16640, so the
    // buffer is checked at many different fill levels.
    const auto audio = tones(16000 * 20);
    for (std::size_t at = 0; at < audio.size(); at += 7000) {
        append(recognizer, std::span(audio).subspan(at, std::min<std::size_t>(7000, audio.size() - at)));
        recognizer.processBufferedAudio();
        const auto buffers = recognizer.bufferState();
        const auto consumed = recognizer.windower().consumedSamples;
        const auto received = static_cast<std::int64_t>(std::min(audio.size(), at + 7000));
        // The limit is one window of context plus whatever was received but not yet planned.
        // Trimming less would let the buffer grow with the stream.
        EXPECT_LE(static_cast<std::int64_t>(buffers.bufferedSamples), preset.windowSamples() + (received - consumed));
        // Start plus length must equal all samples received, so trimming removes only from the
        // front and the global position stays exact.
        EXPECT_EQ(buffers.samplesGlobalStart + static_cast<std::int64_t>(buffers.bufferedSamples), received);
    }
    // Makes sure that trimming took place at all. Without this, the two checks above would also
    // hold for a buffer that still begins at 0.
    EXPECT_GT(recognizer.bufferState().samplesGlobalStart, 0);
}

// One piece, many pieces and random pieces give the same transcript and timings.
TEST_F(UnifiedStreaming, PiecesOfAnySizeGiveTheSameResult) {
    const auto set = wrapped();
    // The extra 777 samples make the stream end in the middle of a frame, so the handling of a
    // partial tail is compared as well.
    const auto audio = tones(16000 * 7 + 777);
    StreamingUnifiedAsrManager whole(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    whole.loadModels(set.models());
    const auto expected = run(whole, audio, {audio.size()});
    // Guards against an empty comparison: with few or no tokens, equal results would prove little.
    ASSERT_GE(expected.timings.size(), 8u);
    EXPECT_NE(expected.transcript.find(' '), std::string::npos);

    // A fixed seed, so the same pieces come back in every run. They lie between 1 and 9000
    // samples, some shorter than one encoder frame.
    std::mt19937 random(7);
    std::vector<std::size_t> randomPieces;
    for (int i = 0; i < 200; ++i) randomPieces.push_back(1 + random() % 9000);
    // 400 * 320 = 128000 covers the 112777 samples in 20 ms pieces. The second list uses exactly
    // one step per piece.
    const std::vector<std::vector<std::size_t>> piecings{std::vector<std::size_t>(400, 320), std::vector<std::size_t>(20, 16640),
                                                         randomPieces};
    for (const auto& pieces : piecings) {
        StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
        recognizer.loadModels(set.models());
        EXPECT_EQ(run(recognizer, audio, pieces), expected) << pieces.size() << " pieces";
    }

    // After reset() the same stream gives the same result again: frames and times restart at 0.
    whole.reset();
    EXPECT_EQ(whole.windower().consumedSamples, 0);
    EXPECT_EQ(run(whole, audio, {5000}), expected);

    // Timings run in order, each ending no later than the next starts; word timings group them.
    for (std::size_t i = 1; i < expected.timings.size(); ++i) {
        EXPECT_LE(expected.timings[i - 1].startTime, expected.timings[i].startTime);
        EXPECT_LE(expected.timings[i - 1].endTime, expected.timings[i].startTime + 1e-9);
    }
    for (const auto& timing : expected.timings) EXPECT_NE(timing.tokenId, 5) << "an id without a piece adds no timing";
}

// Timings are handed over and not copied: a second request is empty until new tokens are decoded,
// while the transcript is unaffected.
TEST_F(UnifiedStreaming, ConsumingTakesTimingsOutOnce) {
    const auto set = wrapped();
    StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    recognizer.loadModels(set.models());
    const auto audio = tones(16000 * 4);
    append(recognizer, audio);
    recognizer.processBufferedAudio();
    const auto first = recognizer.consumeTokenTimings();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(recognizer.consumeTokenTimings().empty());
    recognizer.finish();
    const auto words = recognizer.consumeWordTimings();
    EXPECT_FALSE(words.empty());
    // The word timings hold only tokens decoded after the first request, so they begin no earlier
    // than the last token already taken.
    EXPECT_GE(words.front().startTime, first.back().startTime);
    EXPECT_TRUE(recognizer.consumeWordTimings().empty());
}

// A failure at the encoder, the decoder or inside the joint's steps of window k, then a
// retry: the stream ends exactly as an undisturbed one.
TEST_F(UnifiedStreaming, RetryAfterAFailedWindowIsExact) {
    const auto audio = tones(16000 * 6);
    const std::size_t piece = static_cast<std::size_t>(preset.chunkSamples());
    Outcome expected;
    std::vector<std::string> expectedPartials;
    {
        auto set = wrapped();
        StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
        recognizer.loadModels(set.models());
        // Partials are recorded in the undisturbed run too, to show later that a failed window
        // neither reports text nor reports it twice.
        recognizer.setPartialTranscriptCallback([&](const std::string& text) { expectedPartials.push_back(text); });
        expected = run(recognizer, audio, std::vector<std::size_t>(100, piece));
        ASSERT_GE(expected.timings.size(), 6u);
    }
    struct Case {
        const char* model;
        int ahead; // the failing call, counted from the start of window k
    };
    // Decoder call 3 and joint call 4 fail after earlier steps of the same window have succeeded,
    // so part of the work must be undone. Window 0 starts from an empty state, and window 2 from
    // one carried over.
    for (const Case c : {Case{"encoder", 1}, Case{"decoder", 1}, Case{"decoder", 3}, Case{"joint", 1}, Case{"joint", 4}}) {
        for (const int k : {0, 2}) {
            SCOPED_TRACE(std::string(c.model) + " call " + std::to_string(c.ahead) + " of window " + std::to_string(k));
            auto set = wrapped();
            Wrapped& failing = std::string(c.model) == "encoder"   ? *set.encoder
                               : std::string(c.model) == "decoder" ? *set.decoder
                                                                   : *set.joint;
            StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
            recognizer.loadModels(set.models());
            std::vector<std::string> partials;
            recognizer.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
            // Window k is completed by piece k (the first piece holds the look-ahead too).
            std::size_t at = 0;
            std::vector<TokenTiming> timings;
            // The first piece is 16640 + 16640 samples and completes window 0. Each later piece of
            // 16640 completes one more, which keeps the loop counter equal to the window number.
            for (int window = 0; at < audio.size(); ++window) {
                const std::size_t n =
                    std::min(audio.size() - at, piece + (window == 0 ? static_cast<std::size_t>(preset.rightSamples()) : 0));
                append(recognizer, std::span(audio).subspan(at, n));
                at += n;
                if (window == k) {
                    const auto windower = recognizer.windower();
                    const auto transcript = recognizer.getPartialTranscript();
                    const auto buffers = recognizer.bufferState();
                    const auto chunks = recognizer.processedChunks();
                    // Set right before the call, so the count begins with this window. It affects
                    // that single call, and the retry below goes through.
                    failing.failIn(c.ahead);
                    EXPECT_ANY_THROW(recognizer.processBufferedAudio());
                    EXPECT_EQ(recognizer.windower().consumedSamples, windower.consumedSamples);
                    EXPECT_EQ(recognizer.windower().decodedFrames, windower.decodedFrames);
                    EXPECT_EQ(recognizer.getPartialTranscript(), transcript);
                    EXPECT_EQ(recognizer.bufferState().bufferedSamples, buffers.bufferedSamples);
                    EXPECT_EQ(recognizer.processedChunks(), chunks);
                }
                // For window k this is the retry. No audio is appended again, so the failed call
                // must have left the samples in the buffer.
                recognizer.processBufferedAudio();
                // Consuming part-way must not disturb anything either.
                const auto taken = recognizer.consumeTokenTimings();
                timings.insert(timings.end(), taken.begin(), taken.end());
            }
            Outcome outcome;
            outcome.transcript = recognizer.finish();
            const auto rest = recognizer.consumeTokenTimings();
            timings.insert(timings.end(), rest.begin(), rest.end());
            outcome.timings = timings;
            // Timings consumed part-way keep the end a later token would have cut back.
            ASSERT_EQ(outcome.timings.size(), expected.timings.size());
            EXPECT_EQ(outcome.transcript, expected.transcript);
            for (std::size_t i = 0; i < timings.size(); ++i) {
                EXPECT_EQ(timings[i].tokenId, expected.timings[i].tokenId);
                EXPECT_EQ(timings[i].startTime, expected.timings[i].startTime);
            }
            // The whole sequence is compared, so a partial that is dropped, repeated or out of
            // order after the retry would show.
            EXPECT_EQ(partials, expectedPartials);
        }
    }
}

// --- Vocabulary boosting, driven by scripted models and a scripted rescoring step ---

// One new 80 ms frame per window, no context: the encoder's k-th call is frame k.
const UnifiedConfig oneFrame{0, 1, 0, 16000, 1280, 128, 2, 8, 1024, 10};

// Pieces with the mark begin a word, and the others continue one. Id 7 is left out on purpose, so
// that a script can emit an id without a piece.
const std::map<int, std::string> boostPieces{{1, "\u2581Hel"}, {2, "lo"}, {3, "\u2581wor"}, {4, "ld"}, {6, "\u2581Helo"}, {8, "ng"}};

// What the rescoring step was given. Of the audio only the length is kept, since the samples are
// constant.
struct RescoreCall {
    std::string text;
    std::vector<TokenTiming> timings;
    std::size_t audioSamples = 0;
};

class UnifiedBoosting : public ::testing::Test {
protected:
    // Declared before the recognizer, so it is destroyed after it. The lambda makes the k-th
    // encoder call count as frame k, and that number is the key used in set.script.
    ScriptedSet set{oneFrame, oneFrame.windowSamples(), boostPieces, [](int call) { return call; }};
    StreamingUnifiedAsrManager recognizer{std::nullopt, oneFrame, UnifiedEncoderPrecision::int8};
    std::vector<RescoreCall> calls;
    // Left empty, the step gives back no result and the segment is committed as it was recognized.
    std::optional<std::string> answer; // what the rescoring step gives back
    std::vector<std::string> partials;
    int frames = 0;

    UnifiedBoosting() {
        recognizer.loadModels(set.models());
        recognizer.setPartialTranscriptCallback([this](const std::string& text) { partials.push_back(text); });
    }
    // Separate from the constructor, because one test needs tokens that were decoded before
    // boosting begins. The 10 is the number of terms named in the log line.
    void boost() {
        recognizer.configureVocabularyBoosting(
            [this](const std::string& text, const std::vector<TokenTiming>& timings,
                   const std::vector<float>& audio) -> std::optional<VocabularyRescorer::RescoreOutput> {
                calls.push_back({text, timings, audio.size()});
                if (!answer) return std::nullopt;
                return VocabularyRescorer::RescoreOutput{*answer, {}, true};
            },
            10);
    }
    // Appends `count` frames of audio and processes them.
    void feed(int count, bool process = true) {
        append(recognizer, std::vector<float>(static_cast<std::size_t>(count) * 1280, 0.01f));
        frames += count;
        if (process) recognizer.processBufferedAudio();
    }
};

// 100 frames are 8 s and commit nothing. 190 frames are 15.2 s, so a cut is due. It is made before
// the last word start, " wor", because that word may still grow, and only " Hello" is rescored.
TEST_F(UnifiedBoosting, CutsBeforeTheLastWordStartOnceFifteenSecondsAreKept) {
    testing::MessageCapture log("UnifiedStreaming");
    boost();
    EXPECT_EQ(log.startingWith("Vocabulary boosting configured with 10 terms").size(), 1u);
    set.script = {{10, {1}}, {11, {2}}, {12, {3}}, {13, {4}}};
    feed(100);
    EXPECT_TRUE(calls.empty()) << "less than 15 s: nothing committed";
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello world");
    feed(90); // 190 frames: 243200 samples
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, " Hello");
    ASSERT_EQ(calls[0].timings.size(), 2u);
    EXPECT_DOUBLE_EQ(calls[0].timings[0].startTime, 0.8);
    // The step gets all the audio kept so far, not just the stretch in which the segment was
    // spoken.
    EXPECT_EQ(calls[0].audioSamples, 190u * 1280);
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello world");
    // The rest starts at 0.96 s, so the pre-roll keeps all the audio.
    EXPECT_EQ(recognizer.bufferState().vocabAudioGlobalStart, 0);

    EXPECT_EQ(recognizer.finish(), "Hello world");
    // finish() does not wait for a following word start and hands over everything that is still
    // pending.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].text, " world");
    EXPECT_EQ(recognizer.bufferState().vocabAudioSamples, 0u) << "finish drops all boosting audio";
    // Covers the log lines of the boosting step as well: none of them may carry recognized text.
    for (const auto& message : log.messages()) EXPECT_EQ(message.text.find("Hel"), std::string::npos);
}

TEST_F(UnifiedBoosting, ARescoredSegmentIsCommittedAndReported) {
    boost();
    set.script = {{10, {6}}, {200, {3}}, {201, {4}}};
    // Without a leading space, unlike the segment " Helo" it replaces. The expected transcript
    // shows that the word boundary is still right.
    answer = "Hello";
    feed(210);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, " Helo");
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello world");
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), "Hello world");
    // The kept audio now starts 1 s before " wor" (16 s).
    EXPECT_EQ(recognizer.bufferState().vocabAudioGlobalStart, 15 * 16000);

    // Unchanged text (apart from the leading space): no report from the segment step.
    answer = "world";
    // Taken just before finish(), so the comparison covers that call alone.
    const auto reports = partials.size();
    recognizer.finish();
    EXPECT_EQ(partials.size(), reports);
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello world");
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].timings.size(), 2u);
    EXPECT_NEAR(calls[1].timings[0].startTime, 1.0, 1e-9) << "timings relative to the kept audio";
}

TEST_F(UnifiedBoosting, NoWordStartMeansNothingIsCommittedBeforeFinish) {
    boost();
    // Neither "lo" nor "ng" begins a word, so there is no place to cut even though 200 frames, or
    // 16 s, pass the limit.
    set.script = {{10, {2}}, {11, {8}}};
    feed(200);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(recognizer.getPartialTranscript(), "long");
    EXPECT_EQ(recognizer.finish(), "long");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "long");
}

// During silence no token needs the audio, so only the newest frame is kept. After 300 frames that
// one starts at 299 * 1280, and a long pause does not make the buffer grow.
TEST_F(UnifiedBoosting, WithNothingPendingTheKeptAudioStaysWithinOneWindow) {
    boost();
    feed(300);
    EXPECT_EQ(recognizer.bufferState().vocabAudioSamples, static_cast<std::size_t>(oneFrame.windowSamples()));
    EXPECT_EQ(recognizer.bufferState().vocabAudioGlobalStart, 299 * 1280);
}

TEST_F(UnifiedBoosting, TextBeforeConfigurationStaysAndEarlierTokensAreNotRescored) {
    set.script = {{10, {1}}, {11, {2}}, {30, {3}}, {31, {4}}, {100, {1}}, {101, {2}}};
    feed(20);
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello");
    feed(20, false); // received, not yet decoded
    boost();
    // Boosting audio begins with the first sample received after configuration, at 40 * 1280 =
    // 51200 samples or 3.2 s, although only 20 frames are decoded by then.
    EXPECT_EQ(recognizer.bufferState().vocabAudioGlobalStart, 40 * 1280);
    // After 240 frames the boosting audio spans 16 s and a cut is due before the last word start,
    // " Hello" on frame 100 at 8 s.
    feed(200);
    // " world" (2.4 s) lies before the kept audio (3.2 s): committed as recognized.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello world Hello");
    // One second of pre-roll before that word at 8 s.
    EXPECT_EQ(recognizer.bufferState().vocabAudioGlobalStart, 7 * 16000);
    recognizer.finish();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, " Hello");
    EXPECT_NEAR(calls[0].timings[0].startTime, 1.0, 1e-9);

    // reset() clears the boosting buffers but keeps the session.
    recognizer.reset();
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_EQ(recognizer.bufferState().vocabAudioGlobalStart, 0);
    // If reset() had ended boosting, this audio would reach only the recognizer's buffer, and the
    // count below would be 0.
    append(recognizer, std::vector<float>(1280, 0.01f));
    EXPECT_EQ(recognizer.bufferState().vocabAudioSamples, 1280u);
}

TEST_F(UnifiedBoosting, TimingsAndTextFollowThePiecesThatExist) {
    // Two tokens in one frame: the first ends where the second starts. Id 7 has no piece.
    set.script = {{3, {1, 2}}, {4, {7}}, {6, {3}}};
    feed(10);
    EXPECT_EQ(recognizer.getPartialTranscript(), "Hello wor") << "no leading space";
    const auto timings = recognizer.consumeTokenTimings();
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, " Hel");
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.24);
    // Both tokens belong to frame 3, so the first one is cut back to a length of zero.
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.24);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.32);
    EXPECT_EQ(timings[2].tokenId, 3);
    EXPECT_FLOAT_EQ(timings[2].confidence, 0.5f);
}

// The session path: a boosting session over scripted CTC models that hear only blanks, so
// every segment is rescored and kept as recognized. Without the CTC tokenizer the session
// cannot be made: the error passes on and boosting stays off.
TEST_F(UnifiedBoosting, ABoostingSessionRescoresSegmentsAndAFailedOneChangesNothing) {
    tolvek::testing::TempDir home;
    // Moves the default cache folder into a temporary directory for this test. It has to be set
    // before that folder is first asked for.
    const testing::EnvironmentScope xdg("XDG_DATA_HOME", home.path().c_str());
    std::vector<std::vector<float>> scores(ctcfixture::windowFrames, std::vector<float>(ctcfixture::classes, 0.0f));
    // The blank score of 10 stands far above the zeros, so the keyword search hears nothing and
    // has no reason to change the text.
    for (auto& row : scores) row[ctcfixture::blankId] = 10.0f;
    const CtcModels ctcModels = ctcfixture::scriptedModels(scores);
    const CustomVocabularyContext vocabulary({CustomVocabularyTerm("zentrix")}, 0.5f, -12.0f, 0.52f, 0.54f, 3);

    // Fails because the tokenizer file is written only further down. The audio appended next shows
    // that the failed call did not switch boosting on.
    EXPECT_ANY_THROW(recognizer.configureVocabularyBoosting(vocabulary, ctcModels));
    append(recognizer, std::vector<float>(1280, 0.01f));
    EXPECT_EQ(recognizer.bufferState().vocabAudioSamples, 0u) << "boosting stayed off";

    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    fs::create_directories(folder);
    oracle_parts::writeText(folder / "tokenizer.json", ctcfixture::tokenizerJson());
    testing::MessageCapture log("UnifiedStreaming");
    recognizer.configureVocabularyBoosting(vocabulary, ctcModels);
    EXPECT_EQ(log.startingWith("Vocabulary boosting configured with 1 terms").size(), 1u);
    set.script = {{10, {1}}, {11, {2}}, {200, {3}}, {201, {4}}};
    feed(210);
    // The text alone could not tell whether boosting ran, since it stays as recognized. The use of
    // the CTC encoder does.
    EXPECT_GE(ctcModels.encoder()->predictionCount(), 1u);
    EXPECT_EQ(recognizer.finish(), "Hello world");
}

// A cut is the index of the first token that stays pending. Without the final flag it is the last
// word start, provided that something lies before it. With the flag it is the number of tokens.
TEST(UnifiedBoostingCut, CutsAndLocalTimings) {
    const auto t = [](const std::string& token, double start, double end) { return TokenTiming{token, 0, start, end, 1}; };
    const std::vector<TokenTiming> hello{t(" Hel", 1, 2), t("lo", 2, 3), t(" wor", 3, 4), t("ld", 4, 5)};
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(hello, false), 2u);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(hello, true), 4u);
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({t("lo", 1, 2), t("ng", 2, 3)}, false), std::nullopt);
    // The only word start is at index 0, and cutting there would give an empty segment, so there
    // is no cut.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({t(" Hel", 1, 2), t("lo", 2, 3)}, false), std::nullopt);
    // An empty list in the final step gives 0 and not an empty optional, so the final step has a
    // cut even without tokens.
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut({}, true), 0u);

    // An offset of 2 s is subtracted and no time falls below 0: " c" from 3 to 4 becomes 1 to 2.
    // Of the three tokens only two remain, so the result can be shorter than the input.
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings({t(" a", 0.5, 1.5), t(" b", 2, 1.9), t(" c", 3, 4)}, 2);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_DOUBLE_EQ(local[0].startTime, 0);
    EXPECT_DOUBLE_EQ(local[0].endTime, 0);
    EXPECT_DOUBLE_EQ(local[1].startTime, 1);
    EXPECT_DOUBLE_EQ(local[1].endTime, 2);
}

} // namespace
} // namespace kelvane
