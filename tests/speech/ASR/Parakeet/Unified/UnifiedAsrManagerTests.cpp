/*
 * Exercises the offline recognizer from window planning to final text. Most tests drive it with a
 * scripted encoder that emits chosen tokens at chosen global frames, so the expected text and
 * times can be computed from the script and the clip length. The scripted encoder finds its place
 * in the recording from its call count, which is why tests reset that count between recordings.
 * The last test instead loads generated models from disk and compares the two ways of loading
 * them.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/speech/ASR/Parakeet/Unified/UnifiedRecognizerSupport.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace unifiedtest;

const UnifiedConfig offline = UnifiedConfig::offline15s();

// A word every third frame, from frame 2 up to `lastFrame`, each a different piece from its
// neighbours.
std::map<int, std::vector<int>> everyThirdFrame(int lastFrame) {
    // Frame 2 gets piece 1, frame 5 piece 2, and so on to frame 119 with piece 40; frame 122
    // starts again at 1. A piece thus recurs only after 120 frames, far more than the 25 frames
    // two windows share, so no overlap holds the same piece twice.
    std::map<int, std::vector<int>> script;
    for (int frame = 2, k = 0; frame <= lastFrame; frame += 3, ++k) script[frame] = {1 + k % 40};
    return script;
}

std::map<int, std::string> wordPieces() {
    std::map<int, std::string> pieces;
    // The leading U+2581 marks the start of a word; it comes out as a space in token timings and
    // separates words in the text.
    for (int id = 1; id <= 40; ++id) pieces[id] = "\u2581w" + std::to_string(id);
    return pieces;
}

std::string scriptText(const std::map<int, std::vector<int>>& script, std::int64_t samples) {
    std::string text;
    for (const auto& [frame, tokens] : script) {
        // A frame covers 1280 samples and counts only if it starts before the clip ends. With
        // 160000 samples, frame 122 (sample 156160) is kept and frame 125, which would start
        // exactly at 160000, is not. The map is ordered by frame, so the loop can stop there.
        if (static_cast<std::int64_t>(frame) * 1280 >= samples) break;
        for (const int token : tokens) text += (text.empty() ? "w" : " w") + std::to_string(token);
    }
    return text;
}

// The offline windows start every 162 frames.
class UnifiedOffline : public ::testing::Test {
protected:
    // Call 0 starts at frame 0, call 1 at 162, call 2 at 324. A window spans 187 frames, so
    // neighbours overlap by 25 frames, or 32000 samples (2 s).
    ScriptedSet set{offline, 15 * offline.sampleRate, wordPieces(), [](int call) { return call * 162; }};
    UnifiedAsrManager recognizer{std::nullopt, offline, UnifiedEncoderPrecision::int8};

    UnifiedOffline() { recognizer.loadModels(set.models()); }
};

TEST_F(UnifiedOffline, WindowsOverlapAndTheMergedTextCrossesEverySeam) {
    set.script = everyThirdFrame(348);
    // Windows hold 239360 samples and start 207360 apart, with 160 samples per mel frame. 240000
    // samples leave 32640 for a second window, hence 204. 446720 is exactly 207360 + 239360, so
    // two full windows suffice; one sample more needs a third, starting at 414720 with 32001
    // samples, hence 200.
    const struct {
        std::int64_t samples;
        std::vector<int> melLengths;
    } cases[] = {{160000, {1000}}, {240000, {1496, 204}}, {446720, {1496, 1496}}, {446721, {1496, 1496, 200}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        set.encoderCalls = 0;
        set.melLengths.clear();
        const std::vector<float> audio(static_cast<std::size_t>(c.samples), 0.01f);
        const auto result = recognizer.transcribeWithTimings(audio);
        EXPECT_EQ(set.melLengths, c.melLengths);
        EXPECT_EQ(result.text, scriptText(set.script, c.samples));
        // Each token keeps its global frame: those of the later windows from frame 162 on.
        std::vector<double> starts;
        for (const auto& [frame, tokens] : set.script)
            if (static_cast<std::int64_t>(frame) * 1280 < c.samples) starts.push_back(frame * 0.08);
        ASSERT_EQ(result.tokenTimings.size(), starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(result.tokenTimings[i].startTime, starts[i], 1e-9) << i;
        // The last token's end may not run past the audio, even when its frame does.
        EXPECT_LE(result.tokenTimings.back().endTime, static_cast<double>(c.samples) / 16000);
    }
}

TEST_F(UnifiedOffline, EmptyInputRunsNoModelButStillAsksTheRescorer) {
    std::vector<std::string> asked;
    recognizer.configureVocabularyBoosting(
        [&](const std::string& text, const std::vector<TokenTiming>&,
            const std::vector<float>&) -> std::optional<VocabularyRescorer::RescoreOutput> {
            asked.push_back(text);
            return std::nullopt;
        },
        3);
    EXPECT_EQ(recognizer.transcribe(std::vector<float>{}), "");
    EXPECT_EQ(set.encoderCalls.load(), 0);
    // The rescorer is called once, with the empty text, and its nullopt leaves that text as it
    // was.
    EXPECT_EQ(asked, (std::vector<std::string>{""}));
}

TEST_F(UnifiedOffline, RescoringReplacesTheTextButNotTheTimings) {
    set.script = {{2, {1}}, {4, {2}}};
    std::optional<std::string> answer = "Zentrix";
    std::vector<std::size_t> audioSizes;
    recognizer.configureVocabularyBoosting(
        [&](const std::string&, const std::vector<TokenTiming>& timings,
            const std::vector<float>& audio) -> std::optional<VocabularyRescorer::RescoreOutput> {
            audioSizes.push_back(audio.size());
            EXPECT_EQ(timings.size(), 2u);
            // Without an answer the recognizer keeps its own transcript, which the last
            // transcribe() below relies on.
            if (!answer) return std::nullopt;
            return VocabularyRescorer::RescoreOutput{*answer, {}, true};
        },
        1);
    const std::vector<float> audio(16000, 0.01f);
    EXPECT_EQ(recognizer.transcribe(audio), "Zentrix");
    set.encoderCalls = 0; // each recording's windows are counted from its first
    const auto timed = recognizer.transcribeWithTimings(audio);
    EXPECT_EQ(timed.text, "Zentrix");
    ASSERT_EQ(timed.tokenTimings.size(), 2u);
    // The timings still carry the decoded pieces, not the replacement. The word marker shows as a
    // leading space here, while the full text has none at its start.
    EXPECT_EQ(timed.tokenTimings[0].token, " w1");
    answer.reset();
    set.encoderCalls = 0;
    EXPECT_EQ(recognizer.transcribe(audio), "w1 w2");
    // Every call hands the rescorer the whole recording, whether or not its answer is used.
    EXPECT_EQ(audioSizes, (std::vector<std::size_t>{16000, 16000, 16000}));
}

TEST_F(UnifiedOffline, CollectsUntilFinishAndKeepsTheBufferWhenItFails) {
    set.script = {{2, {1}}};
    std::vector<std::string> reported;
    recognizer.setPartialTranscriptCallback([&](const std::string& text) { reported.push_back(text); });
    EXPECT_EQ(recognizer.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    EXPECT_EQ(recognizer.finish(), "");
    // Even a finish() with nothing buffered reports its result, the empty string, to the callback.
    EXPECT_EQ(reported, (std::vector<std::string>{""}));

    const std::vector<float> audio(16000, 0.01f);
    recognizer.appendAudio(bufferOf(audio));
    recognizer.processBufferedAudio();
    // Processing runs no window in offline mode: the audio just stays buffered until finish().
    EXPECT_EQ(set.encoderCalls.load(), 0);
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_EQ(recognizer.finish(), "w1");
    EXPECT_EQ(recognizer.getPartialTranscript(), "w1");
    EXPECT_EQ(recognizer.finish(), "") << "the buffer was emptied";
    set.encoderCalls = 0; // each recording's windows are counted from its first

    // A failing window: the error passes on, the buffer and the last transcript stay.
    Wrapped failing(set.encoder);
    recognizer.loadModels({failing.model, set.decoder, set.joint, set.tokenizer});
    recognizer.appendAudio(bufferOf(audio));
    // Makes the next encoder call through the wrapper fail, so finish() breaks off before it has a
    // transcript.
    failing.failIn(1);
    EXPECT_ANY_THROW(recognizer.finish());
    // Empty because the last finish() that succeeded had no audio; the failed one did not
    // overwrite it.
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    EXPECT_EQ(recognizer.finish(), "w1") << "the retry transcribes the kept audio";

    recognizer.cleanup();
    // After cleanup() the recognizer counts as unloaded again and refuses to transcribe.
    EXPECT_THROW(recognizer.transcribe(audio), ASRError);
}

TEST(UnifiedOfflineDefaults, StartsUnloadedAndEmpty) {
    UnifiedAsrManager recognizer(std::nullopt, offline, UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(recognizer.mlConfiguration().computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(recognizer.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(recognizer.encoderPrecision(), UnifiedEncoderPrecision::fp16);
    // The window is 187 whole frames of 1280 samples. The full 15 s, 240000 samples, would be
    // 187.5 frames.
    EXPECT_EQ(recognizer.layout().windowLength(), 239360);
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    const std::vector<float> audio(1600, 0.01f);
    EXPECT_THROW(recognizer.transcribe(audio), ASRError);
    EXPECT_THROW(recognizer.transcribe(bufferOf(audio)), ASRError);
    // Unloaded, it still collects; finish fails and keeps what it collected.
    recognizer.appendAudio(bufferOf(audio));
    EXPECT_THROW(recognizer.finish(), ASRError);
    testing::MessageCapture log("UnifiedOffline");
    recognizer.cleanup();
    EXPECT_EQ(log.startingWith("UnifiedAsrManager resources cleaned up").size(), 1u);
}

TEST(UnifiedOfflineTimings, EndsAreCutBackToTheNextStartAndTheClip) {
    // Id 3 has no entry on purpose: its token must vanish from the timings without disturbing the
    // others.
    const std::unordered_map<std::int64_t, std::string> vocabulary{{1, "\u2581a"}, {2, "b"}};
    // Starts are frame times 0.08 s, and an end is normally one frame later. The first token would
    // end at 0.88 but the next also starts at 0.8, so it gets no length; the last would end at
    // 1.04 and is cut to the 1.0 s clip.
    const auto timings =
        UnifiedAsrManager::tokenTimings({{1, 10, 0.9f, 0}, {2, 10, 0.8f, 0}, {3, 11, 1, 0}, {2, 12, 0.7f, 0}}, 0.08, vocabulary, 1.0);
    ASSERT_EQ(timings.size(), 3u) << "an id without a piece is left out";
    EXPECT_EQ(timings[0].token, " a");
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.8) << "cut back to the next start";
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.88);
    EXPECT_DOUBLE_EQ(timings[2].startTime, 0.96);
    EXPECT_DOUBLE_EQ(timings[2].endTime, 1.0) << "cut back to the clip";
    EXPECT_FLOAT_EQ(timings[2].confidence, 0.7f);
    // Frame 20 starts at 1.6 s, beyond the 1.0 s clip. Cutting the end to the clip would put it
    // before the start, so the start wins.
    const auto late = UnifiedAsrManager::tokenTimings({{2, 20, 1, 0}}, 0.08, vocabulary, 1.0);
    EXPECT_DOUBLE_EQ(late[0].endTime, 1.6) << "never before its own start";
}

// The generated offline encoder end to end, loaded from a folder and from a base folder.
TEST(UnifiedOfflineModels, TranscribesThroughTheGeneratedOfflineSet) {
    const testing::OfflineScope hubOffline(true);
    const OracleFolder folder(offline, false, true);
    testing::MessageCapture log("UnifiedOffline");
    UnifiedAsrManager recognizer(std::nullopt, offline, UnifiedEncoderPrecision::int8);
    recognizer.loadModelsFrom(folder.folder);
    EXPECT_EQ(log.startingWith("Loading Parakeet Unified offline CoreML models from " + folder.folder.string() + "...").size(), 1u);
    EXPECT_EQ(log.startingWith("Parakeet Unified offline models loaded (15 s window, 2 s overlap).").size(), 1u);
    // The shortest clip that needs three windows, so the generated encoder also has to cross two
    // seams and handle a short last window.
    const auto audio = tones(446721);
    const auto result = recognizer.transcribeWithTimings(audio);
    EXPECT_GE(result.tokenTimings.size(), 20u);
    // The log check at the end needs this: an empty string would be found in every message.
    EXPECT_FALSE(result.text.empty());
    // Equal starts are allowed, since several tokens can come from one frame; going backwards
    // would mean a seam was merged out of order.
    for (std::size_t i = 1; i < result.tokenTimings.size(); ++i)
        EXPECT_LE(result.tokenTimings[i - 1].startTime, result.tokenTimings[i].startTime);

    UnifiedAsrManager fromBase(std::nullopt, offline, UnifiedEncoderPrecision::int8);
    fromBase.loadModels(folder.base(), std::nullopt);
    // Loading through the base folder must find the same models, and an audio buffer must give the
    // same text as plain samples.
    EXPECT_EQ(fromBase.transcribe(audio), result.text);
    EXPECT_EQ(fromBase.transcribe(bufferOf(audio)), result.text);
    // The transcript itself must not appear in any captured log message.
    for (const auto& message : log.messages()) EXPECT_EQ(message.text.find(result.text), std::string::npos);
}

} // namespace
} // namespace kelvane
