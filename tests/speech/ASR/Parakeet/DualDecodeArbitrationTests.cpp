// Dual-decode arbitration with a scripted window recognizer: the three layouts, the
// probe's decision, the final decode and its result, cancellation and the probe log line.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/TaskCancellation.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kelvane {
namespace {

using Start = ChunkProcessor::ChunkStartDecision;
using Tokens = std::vector<ChunkToken>;

// What one window decode was asked for.
struct WindowCall {
    int startFrame = 0; // first frame whose tokens are recorded
    // Set when the window begins before the first frame it may record: the audio in front of
    // startFrame only warms the decoder up. For B in the three-layout test that is 151 - 144 = 7
    // frames.
    bool warmup = false;
    int globalFrameOffset = 0;
    // Samples of real audio, before padding; -1 when the processor passed no value. A full window
    // has 239360 = 187 * 1280.
    int originalLength = 0;
    int actualAudioFrames = 0;
    // Size of the buffer as handed over, padding included, so it can exceed originalLength.
    std::size_t samples = 0;
    bool isLastChunk = false;
};

// Answers each window with the tokens the test prepared for it, and records the windows.
class ScriptedWindows final : public WindowRecognizer {
public:
    // The script sees only the WindowCall, so a test tells the layouts apart by start frame and
    // warm-up flag.
    explicit ScriptedWindows(std::function<Tokens(const WindowCall&)> script) : script_(std::move(script)) {}

    // Leaves the decoder state untouched: an answer depends on the script alone, not on which
    // windows were decoded before it.
    WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int> originalLength,
                                                        std::optional<int> actualAudioFrames, TdtDecoderState&,
                                                        const TdtWindowOptions& options) override {
        WindowCall call;
        // Without an explicit emit frame, recording starts at the window's own first frame, so
        // startFrame then equals globalFrameOffset.
        call.startFrame = options.emitTokensAfterGlobalFrame.value_or(options.globalFrameOffset);
        call.warmup = options.emitTokensAfterGlobalFrame.has_value();
        call.globalFrameOffset = options.globalFrameOffset;
        call.originalLength = originalLength.value_or(-1);
        call.actualAudioFrames = actualAudioFrames.value_or(-1);
        call.samples = samples.size();
        call.isLastChunk = options.isLastChunk;
        // Recorded before the script runs, so a window whose script cancels the task still counts
        // as decoded.
        calls.push_back(call);
        WindowInferenceResult result;
        result.encoderSequenceLength = call.actualAudioFrames;
        // The hypothesis keeps four parallel vectors; each token must add one entry to each of
        // them so that the indices stay aligned.
        for (const auto& token : script_(call)) {
            result.hypothesis.ySequence.push_back(token.token);
            result.hypothesis.timestamps.push_back(token.timestamp);
            result.hypothesis.tokenConfidences.push_back(token.confidence);
            result.hypothesis.tokenDurations.push_back(token.duration);
        }
        return result;
    }

    // In decode order, which the tests rely on when they index it.
    std::vector<WindowCall> calls;

private:
    std::function<Tokens(const WindowCall&)> script_;
};

// Ids 1 to 1099 cover the ranges the tests use: A from 1, B from 500, C from 1000, and 1090 for
// window 0. The leading U+2581 marks a word start, which is why the final text has spaces between
// the words.
TokenVocabulary words() {
    TokenVocabulary vocabulary;
    for (int id = 1; id < 1100; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    return vocabulary;
}

// Tone everywhere (speech), silent where asked, in frames of 1280 samples.
ChunkProcessor toneWithGaps(std::int64_t samples, const std::vector<std::pair<int, int>>& silentFrames = {}) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.05f);
    for (const auto& [from, to] : silentFrames) std::fill(audio.begin() + from * 1280, audio.begin() + to * 1280, 0.0f);
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 2.0);
}

// 27.5 s where the layouts differ at the first probe index: a short pause at frames
// 150-152 right before sound (A starts there; B too, with a warm-up prefix) and the
// regular start at frame 162 (C). The second probe index is the same window in all three.
ChunkProcessor threeLayouts() { return toneWithGaps(440000, {{150, 152}, {161, 163}}); }

struct Outcome {
    ASRResult result;
    std::vector<WindowCall> calls;
    std::vector<double> progress;
};

// Decodes with a 16 kHz sample rate and a 240000-sample model input. If the processor throws, the
// recorded calls are lost with the local recognizer; the cancellation test therefore makes the
// call itself.
Outcome run(const ChunkProcessor& processor, const std::function<Tokens(const WindowCall&)>& script) {
    ScriptedWindows windows(script);
    Outcome outcome;
    outcome.result = processor.processWithDualDecodeArbitration(
        windows, words(), 16000, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
        [&](double p) { outcome.progress.push_back(p); }, std::nullopt);
    outcome.calls = windows.calls;
    return outcome;
}

// A result without timings gives an empty list.
std::vector<int> idsOf(const ASRResult& result) {
    std::vector<int> ids;
    for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) ids.push_back(timing.tokenId);
    return ids;
}

TEST(DualDecodeLayouts, StartsOfTheThreeLayoutsAndTheWindowsProbed) {
    const auto processor = threeLayouts();
    // 187 frames per window less 2.0 s of overlap (32000 samples, 25 frames) leaves 162.
    const std::int64_t stride = processor.strideSamples(239360);
    EXPECT_EQ(stride, 162 * 1280);
    // The third start stays at 2 * 162 = 324 rather than 151 + 162 = 313: pulling one start back
    // to a pause does not move the later ones.
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, stride, false),
              (std::vector<Start>{{0, false}, {151 * 1280, false}, {324 * 1280, false}}));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, stride, true),
              (std::vector<Start>{{0, false}, {151 * 1280, true}, {324 * 1280, false}}));
    EXPECT_EQ(processor.regularChunkStarts(stride), (std::vector<Start>{{0, false}, {162 * 1280, false}, {324 * 1280, false}}));

    const auto outcome = run(processor, [](const WindowCall&) { return Tokens{}; });
    // Window 0 once, A, B and C at index 1, and index 2 once (B and C reuse A's window).
    ASSERT_EQ(outcome.calls.size(), 5u);
    const auto& c = outcome.calls;
    EXPECT_EQ(c[0].globalFrameOffset, 0);
    EXPECT_FALSE(c[0].warmup);
    EXPECT_EQ(c[0].originalLength, 239360);
    EXPECT_EQ(c[0].samples, 240000u) << "padded to the model input";
    EXPECT_EQ(c[0].actualAudioFrames, 187);
    EXPECT_EQ((std::tuple{c[1].startFrame, c[1].warmup, c[1].globalFrameOffset}), (std::tuple{151, false, 151})) << "A";
    EXPECT_EQ((std::tuple{c[2].startFrame, c[2].warmup, c[2].globalFrameOffset}), (std::tuple{151, true, 144}))
        << "B: 7 frames of warm-up";
    EXPECT_EQ(c[2].originalLength, 239360);
    EXPECT_EQ(c[3].startFrame, 162) << "C";
    // From frame 162 only 440000 - 207360 = 232640 samples remain, less than the 239360 of a full
    // window. A's window from frame 151 still has 246720 ahead of it and so is not the last.
    EXPECT_TRUE(c[3].isLastChunk);
    EXPECT_TRUE(c[3].warmup) << "C's window reaches the end, so it reaches back to fill the window";
    // In whole frames both sides are 343: 232640 / 1280 is 181.75, cut to 181, plus 162. The
    // window is moved back without losing the end of the audio.
    EXPECT_EQ(c[3].globalFrameOffset + c[3].originalLength / 1280, 162 + (440000 - 162 * 1280) / 1280);
    EXPECT_EQ(c[4].startFrame, 324);
    EXPECT_TRUE(c[4].isLastChunk);
    // One report after window 0, then nothing until the probe is done; here the probe covers the
    // remaining windows.
    EXPECT_EQ(outcome.progress, (std::vector<double>{1.0 / 3, 1.0}));
}

// Probe tokens at frames 190 on (after window 0): A's ids from 1, B's from 500, C's first
// `matched` tokens copy A's (shifted by `shift` frames), the rest from 1000.
struct ProbeCase {
    const char* name;
    int nA;
    float confidenceA;
    int nB;
    float confidenceB;
    int nC;
    float confidenceC;
    int matched;
    char expected;
    // Kept last with a default, so the cases without a shift can leave it out.
    int shift = 0;
};

// Frame 190 lies past window 0, which ends at frame 187, and inside the first probe window of all
// three layouts.
Tokens probeTokens(int count, int firstId, float confidence) {
    Tokens tokens;
    for (int i = 0; i < count; ++i) tokens.push_back({firstId + i, 190 + i, confidence, 1});
    return tokens;
}

Outcome runProbe(const ProbeCase& c) {
    return run(threeLayouts(), [&](const WindowCall& call) {
        // Id 1090 lies outside the ranges of A, B and C, so it identifies window 0 in the result.
        if (call.startFrame == 0) return Tokens{{1090, 5, 0.9f, 1}};
        // A and B both start at frame 151; only B has a warm-up prefix.
        if (call.startFrame == 151) return call.warmup ? probeTokens(c.nB, 500, c.confidenceB) : probeTokens(c.nA, 1, c.confidenceA);
        if (call.startFrame == 162) {
            Tokens tokens = probeTokens(c.nC, 1000, c.confidenceC);
            // Copied tokens replace the first ones, so C's own ids begin at 1000 + matched: 1015
            // to 1022 for 23 tokens with 15 matched. The minimum keeps the index inside the list.
            for (int i = 0; i < std::min(c.matched, c.nC); ++i)
                tokens[static_cast<std::size_t>(i)] = {1 + i, 190 + i + c.shift, c.confidenceC, 1};
            return tokens;
        }
        // The shared window at frame 324 stays empty, so the probe's token counts are exactly nA,
        // nB and nC.
        return Tokens{};
    });
}

TEST(DualDecodeProbe, DecisionRules) {
    // The counts are chosen to land on or beside a limit: 23 / 20 = 1.15 more tokens with 15 / 20
    // = 0.75 agreement picks C, while 58 / 50 = 1.16 with 37 / 50 = 0.74 does not.
    const ProbeCase cases[] = {
        {"C: 15 % more tokens, agreement 0.75, equal confidence", 20, 0.75f, 20, 0.75f, 23, 0.75f, 15, 'C'},
        {"C with confidence 0.05 above A: rules 2 to 4 decide", 20, 0.75f, 20, 0.75f, 23, 0.80f, 15, 'A'},
        {"agreement 0.74", 50, 0.75f, 50, 0.75f, 58, 0.75f, 37, 'A'},
        {"matches 12 frames apart count", 20, 0.75f, 20, 0.75f, 23, 0.75f, 15, 'C', 12},
        {"matches 13 frames apart do not", 20, 0.75f, 20, 0.75f, 23, 0.75f, 15, 'A', 13},
        {"B: ratio 0.75, confidence 0.002 above", 20, 0.75f, 15, 0.752f, 20, 0.75f, 20, 'B'},
        {"ratio 0.75, confidence 0.0005 above", 20, 0.75f, 15, 0.7505f, 20, 0.75f, 20, 'A'},
        {"ratio 0.55", 20, 0.75f, 11, 0.95f, 20, 0.75f, 20, 'A'},
        {"ratio 0.95", 20, 0.75f, 19, 0.95f, 20, 0.75f, 20, 'A'},
        {"A without tokens: an invalid probe", 0, 0.75f, 12, 0.95f, 30, 0.95f, 0, 'A'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, since exactly one probe line is expected below.
        const testing::MessageCapture log("ChunkProcessor");
        const auto outcome = runProbe(c);
        const auto lines = log.startingWith("[dual-decode probe] ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(std::string(" -> ") + c.expected)) << lines[0];
        // The chosen layout's probe tokens make the result.
        const auto ids = idsOf(outcome.result);
        const auto has = [&](int from, int to) {
            return std::any_of(ids.begin(), ids.end(), [&](int id) { return id >= from && id < to; });
        };
        EXPECT_EQ(has(500, 1000), c.expected == 'B');
        // Copied tokens carry A's ids, so C can be recognized only by tokens it does not share
        // with A. The upper bound leaves out window 0's 1090.
        EXPECT_EQ(has(1000, 1090), c.expected == 'C' && c.nC > c.matched);
        EXPECT_EQ(ids.front(), 1090) << "window 0";
    }
}

TEST(DualDecodeProbe, LogLineOfTheProbe) {
    const testing::MessageCapture log("ChunkProcessor");
    runProbe({"C", 20, 0.75f, 20, 0.75f, 23, 0.75f, 15, 'C'});
    // 100000 samples are about 78 frames and fit one window. The line is still logged, with n=0
    // although that window yields a token, because only probe windows are counted.
    run(toneWithGaps(100000), [](const WindowCall&) { return Tokens{{3, 4, 0.5f, 1}}; });
    std::vector<std::pair<AppLogger::Level, std::string>> probes;
    for (const auto& message : log.messages())
        if (message.text.starts_with("[dual-decode probe]")) probes.emplace_back(message.level, message.text);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].first, AppLogger::Level::debug);
    EXPECT_EQ(probes[0].second,
              "[dual-decode probe] A=(n=20, conf=0.75) B=(n=20, conf=0.75) C=(n=23, conf=0.75) B/A=1.0 C/A=1.15 C-agree=0.75 -> C");
    EXPECT_EQ(probes[1].second,
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 C-agree=1.0 -> A")
        << "a single window: no probe";
}

TEST(DualDecodeFinal, OneLayoutDecodesTheRestAndTheResultIsAssembled) {
    const testing::EnvironmentScope delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
    // 70 s of sound without pauses: the three layouts agree, six windows of 162 frames.
    const auto processor = toneWithGaps(1120000);
    const auto outcome = run(processor, [](const WindowCall& call) {
        // Frame start + 5 falls in the 25 frames shared with the previous window, which reports
        // nothing there; the merge has to keep the token all the same.
        return Tokens{{1 + call.startFrame / 162, call.startFrame + 5, 0.5f + 0.05f * static_cast<float>(call.startFrame / 162), 2}};
    });
    std::vector<int> starts;
    for (const auto& call : outcome.calls) starts.push_back(call.startFrame);
    EXPECT_EQ(starts, (std::vector<int>{0, 162, 324, 486, 648, 810})) << "each window decoded once";
    EXPECT_TRUE(outcome.calls.back().warmup) << "the last window reaches back over earlier audio";
    // No report comes between 1/6 and 4/6, while windows 1 to 3 are decoded.
    EXPECT_EQ(outcome.progress, (std::vector<double>{1.0 / 6, 4.0 / 6, 5.0 / 6, 1.0}));

    const ASRResult& result = outcome.result;
    EXPECT_EQ(result.text, "w1 w2 w3 w4 w5 w6");
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), 6u);
    for (int k = 0; k < 6; ++k) {
        const auto& timing = (*result.tokenTimings)[static_cast<std::size_t>(k)];
        EXPECT_EQ(timing.tokenId, k + 1);
        // A frame lasts 1280 / 16000 = 0.08 s, and the start is expected one frame before the
        // timestamp: for k = 1, (162 + 5 - 1) * 0.08 = 13.28 s, ending two frames later at 13.44
        // s.
        EXPECT_NEAR(timing.startTime, (162 * k + 5 - 1) * 0.08, 1e-9);
        EXPECT_NEAR(timing.endTime, timing.startTime + 2 * 0.08, 1e-9);
    }
    // Mean of the six token confidences, 0.50 to 0.75 in steps of 0.05.
    EXPECT_FLOAT_EQ(result.confidence, 0.625f);
    EXPECT_DOUBLE_EQ(result.duration, 70.0);
    EXPECT_GE(result.processingTime, 0.0);
    EXPECT_FALSE(result.ctcDetectedTerms.has_value());
}

TEST(DualDecodeFinal, CancellationBetweenProbeIndicesEndsTheCall) {
    const auto processor = toneWithGaps(1120000);
    tolvek::dispatch::CancellationToken token;
    // The token is not an argument of the decode call, so this scope is its only link to it and
    // must live until the call ends.
    TaskCancellation::Scope scope(token);
    ScriptedWindows windows([&](const WindowCall& call) {
        // Cancels in the middle of a decode, which still returns its token; the processor has to
        // notice before it asks for the next window.
        if (call.startFrame == 162) token.cancel();
        return Tokens{{1, call.startFrame + 5, 0.5f, 1}};
    });
    std::vector<double> progress;
    EXPECT_THROW(processor.processWithDualDecodeArbitration(
                     windows, words(), 16000, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
                     [&](double p) { progress.push_back(p); }, std::nullopt),
                 CancellationError);
    ASSERT_EQ(windows.calls.size(), 2u) << "window 0 and the first probe index, nothing after";
    // Only window 0 is reported; the probe ended before its own progress step.
    EXPECT_EQ(progress, (std::vector<double>{1.0 / 6}));
}

} // namespace
} // namespace kelvane
