// The greedy decode loop over scripted networks: the test fills the encoder output and
// decides what the joint answers at each frame.
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "speech/Shared/TaskCancellation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace kelvane {
namespace {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

constexpr int blank = 8192;
// Width of one encoder frame in these fixtures. It is not the width of the decoder projections
// tested further down, which hold 640 values.
constexpr int hidden = 1024;

// An encoder output whose frame t holds t in channel 0 and 1000 + t in channel 1.
MLMultiArray encoderOutput(int frames, bool timeMajor = false) {
    // Both layouts hold the same frames and differ only in where the time axis lies, so a reader
    // has to find that axis from the shape.
    MLMultiArray array(timeMajor ? std::vector<std::int64_t>{1, frames, hidden} : std::vector<std::int64_t>{1, hidden, frames},
                       MLMultiArrayDataType::float32);
    // Only two of the 1024 channels are filled. That is enough to show a mix-up of the time and
    // channel strides: frame 7 must read 7 in channel 0 and 1007 in channel 1.
    for (int t = 0; t < frames; ++t) {
        array.set(timeMajor ? std::vector<std::int64_t>{0, t, 0} : std::vector<std::int64_t>{0, 0, t}, t);
        array.set(timeMajor ? std::vector<std::int64_t>{0, t, 1} : std::vector<std::int64_t>{0, 1, t}, 1000 + t);
    }
    return array;
}

// The default probability of 0.9 is the value the language cases expect back when a token is kept.
// The last two fields, the top-K candidates, stay empty unless a script fills them.
TdtJointDecision decision(int token, int bin, float probability = 0.9f) {
    return {token, probability, bin, std::nullopt, std::nullopt};
}

// Networks whose prediction network echoes the token it was fed (and adds 1 to every
// hidden value in place), and whose joint asks a script.
class ScriptedNetworks final : public TdtStepNetworks {
public:
    using Script = std::function<TdtJointDecision(int frame, int lastFed)>;
    explicit ScriptedNetworks(Script script) : script_(std::move(script)) {}

    // The token goes into element 0 of the output, where runJoint reads it back as the script's
    // lastFed. A script therefore sees which prediction step the decoder really passed on,
    // including a cached one.
    MLMultiArray runDecoder(int token, TdtDecoderState& state) override {
        decoderCalls.push_back(token);
        // The array is changed through the state and not replaced, so another handle to it shows
        // how often the network ran: five calls on a zeroed state leave 5 in each value.
        for (std::int64_t i = 0; i < state.hiddenState.count(); ++i) state.hiddenState.set(i, state.hiddenState[i] + 1);
        MLMultiArray output({1, 1, TdtDecoderState::hiddenSize}, MLMultiArrayDataType::float32);
        output.set(0, token);
        return output;
    }

    TdtJointDecision runJoint(const MLMultiArray& encoderStep, const MLMultiArray& decoderStep, bool needsTopK) override {
        // The frame number is read from the copied data, not counted, so jointFrames records the
        // frames the decoder looked at, with jumps and repeats.
        const int frame = static_cast<int>(encoderStep[0]);
        EXPECT_EQ(encoderStep[1], 1000 + frame) << "frame copy must honour both strides";
        topKRequested = needsTopK;
        // Recorded before the possible throw, so a failing call counts as well and failAtCall can
        // be compared with the size of the list.
        jointFrames.push_back(frame);
        if (failAtCall && static_cast<int>(jointFrames.size()) == *failAtCall) throw std::runtime_error("joint failed");
        return script_(frame, static_cast<int>(decoderStep[0]));
    }

    std::vector<int> decoderCalls;
    std::vector<int> jointFrames;
    bool topKRequested = false;
    // Number of the joint call that throws, counted from 1. Empty means that none throws.
    std::optional<int> failAtCall;

private:
    Script script_;
};

// A joint that answers from a table of frames and otherwise blank, never repeating the
// token the prediction network was last fed.
ScriptedNetworks::Script table(std::map<int, std::pair<int, int>> tokens) {
    // The map is captured by value because the script outlives the argument. The lastFed check
    // lets the loop leave a frame: a token of duration 0 stays on its frame, and the next look
    // there must give a blank.
    return [tokens](int frame, int lastFed) {
        const auto it = tokens.find(frame);
        if (it == tokens.end() || it->second.first == lastFed) return decision(blank, 0, 0.97f);
        // The probability encodes the bin, so bin 0 gives 0.5, bin 2 gives 0.7 and bin 4 gives
        // 0.9. A wrong pairing of token and duration then shows in the score too.
        return decision(it->second.first, it->second.second, 0.5f + 0.1f * it->second.second);
    };
}

// The offset is where the window starts in the stream. Reported timestamps include it, while the
// joint still sees frames counted from the window's start.
TdtWindowOptions window(bool last, int offset = 0) {
    TdtWindowOptions options;
    options.isLastChunk = last;
    options.globalFrameOffset = offset;
    return options;
}

// Blanks lead to frame 2, where 300 lasts 2 frames and jumps to 4. There 301 has duration 0, so
// frame 4 is asked again, answers blank and the loop moves to 5. From there 302 jumps to 9, 303
// moves to 10, and blanks run to the end at 20.
TEST(TdtDecoder, DecodesTokensWithFramesDurationsAndCarriesTheState) {
    TdtDecoderV3 decoder{ASRConfig()};
    ScriptedNetworks networks(table({{2, {300, 2}}, {4, {301, 0}}, {5, {302, 4}}, {9, {303, 1}}}));
    TdtDecoderState state(2);
    // A second handle to the state's array, not a copy of its values. It hides the constant of the
    // same name within this test.
    const MLMultiArray hidden = state.hiddenState;

    const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 20, networks, state, window(false, 100), nullptr);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{300, 301, 302, 303}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{102, 104, 105, 109}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{2, 0, 4, 1}));
    // The score is the sum of the token probabilities, 2.7 here. The blanks at 0.97 add nothing to
    // it.
    EXPECT_FLOAT_EQ(hypothesis.score, 0.7f + 0.5f + 0.9f + 0.6f);
    // The first call primes the network with the blank id because a fresh state has no last token.
    // After that, each emitted token is fed once.
    EXPECT_EQ(networks.decoderCalls, (std::vector<int>{blank, 300, 301, 302, 303}));
    EXPECT_FALSE(networks.topKRequested);
    EXPECT_EQ(state.lastToken, 303);
    // The time jump is the frame reached minus the window's length, here 20 - 20.
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_FALSE(state.predictorOutput.has_value());
    EXPECT_TRUE(state.hiddenState.isSameObject(hidden)) << "the LSTM state is updated in place";
    // One step per decoder call: the priming call and four tokens.
    EXPECT_EQ(hidden[0], 5);

    // The next window of the stream starts from the carried token: the prediction network
    // runs once for it (not cached), and the start frame moves by the carried time jump.
    ScriptedNetworks next(table({{3, {304, 1}}}));
    TdtWindowOptions options = window(true, 120);
    options.contextFrameAdjustment = 2;
    const auto second = decoder.decodeWithTimings(encoderOutput(188), 188, 10, next, state, options, nullptr);
    EXPECT_EQ(next.jointFrames.front(), 2);
    EXPECT_EQ(second.ySequence, (std::vector<int>{304}));
    EXPECT_EQ(next.decoderCalls, (std::vector<int>{303, 304}));
    EXPECT_FALSE(state.timeJump.has_value()) << "a last window leaves no time jump";
}

// The start is the carried jump plus the context, held at 0 or above: 5 + 2 gives 7, and -3 + 2
// gives 0. Without a carried jump the context alone counts. A jump of 0 with no context is a case
// of its own and starts at 25, and an explicit override wins over all of this.
TEST(TdtDecoder, StartFrameFollowsTheCarriedTimeJump) {
    struct Case {
        std::optional<int> timeJump;
        int context;
        std::optional<int> override;
        int start;
    };
    const Case cases[] = {{std::nullopt, 0, std::nullopt, 0},
                          {std::nullopt, 3, std::nullopt, 3},
                          {0, 0, std::nullopt, 25},
                          {-3, 2, std::nullopt, 0},
                          {5, 2, std::nullopt, 7},
                          {0, 0, 4, 4}};
    TdtDecoderV3 decoder{ASRConfig()};
    for (const auto& c : cases) {
        // An empty table answers blank everywhere, so the first joint frame is the start frame
        // itself.
        ScriptedNetworks networks(table({}));
        TdtDecoderState state(2);
        state.timeJump = c.timeJump;
        TdtWindowOptions options = window(false);
        options.contextFrameAdjustment = c.context;
        options.initialTimeIndexOverride = c.override;
        decoder.decodeWithTimings(encoderOutput(188), 188, 100, networks, state, options, nullptr);
        ASSERT_FALSE(networks.jointFrames.empty());
        EXPECT_EQ(networks.jointFrames.front(), c.start) << "timeJump " << c.timeJump.value_or(-99) << " context " << c.context;
        // Blanks of bin 0 move one frame at a time to the end.
        EXPECT_EQ(networks.jointFrames.back(), 99);
        EXPECT_EQ(state.timeJump, 0);
    }
}

TEST(TdtDecoder, WindowsWithNothingToDecodeLeaveTheStateAlone) {
    TdtDecoderV3 decoder{ASRConfig()};
    // Two ways to have no work: an encoder length of 1, and a context of 30 that puts the start at
    // the end of a 30 frame window.
    for (const auto& [encoderLength, context] : {std::pair{1, 0}, std::pair{188, 30}}) {
        ScriptedNetworks networks(table({{0, {300, 1}}}));
        TdtDecoderState state(2);
        // A token that differs from both the empty default and the scripted 300, so that either
        // kind of overwrite would show.
        state.lastToken = 42;
        TdtWindowOptions options = window(false);
        options.contextFrameAdjustment = context;
        const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), encoderLength, 30, networks, state, options, nullptr);
        EXPECT_TRUE(hypothesis.ySequence.empty());
        EXPECT_FALSE(hypothesis.lastToken.has_value());
        EXPECT_TRUE(networks.jointFrames.empty());
        EXPECT_TRUE(networks.decoderCalls.empty());
        EXPECT_EQ(state.lastToken, 42);
        EXPECT_FALSE(state.timeJump.has_value());
    }
}

// The script never answers blank, so only the decoder's symbol limit moves the loop on. The second
// symbol on a frame gets duration 1 in place of 0.
TEST(TdtDecoder, ZeroDurationTokensMoveOnAfterTheSecondSymbol) {
    TdtDecoderV3 decoder{ASRConfig()};
    ScriptedNetworks networks([](int, int) { return decision(500, 0); });
    TdtDecoderState state(2);
    const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 3, networks, state, window(false), nullptr);
    // On frame 2 the first symbol stays, but the second would get duration 1 and reach frame 3,
    // the end of the window. As this is not the last window, that token is left out, which makes
    // five tokens and not six.
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{0, 0, 1, 1, 2})) << "the last duration would reach the end";
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{0, 1, 0, 1, 0}));

    // One symbol per frame: every emission pushes one frame past its duration.
    const TdtConfig single({.maxSymbolsPerStep = 1});
    TdtDecoderV3 strict{ASRConfig({.tdtConfig = single})};
    ScriptedNetworks everyFrame([](int frame, int) { return decision(600 + frame, 1); });
    TdtDecoderState fresh(2);
    const auto sparse = strict.decodeWithTimings(encoderOutput(188), 188, 9, everyFrame, fresh, window(false), nullptr);
    // With a limit of one symbol, a token of duration 1 advances by two frames, so frames 0, 2, 4
    // and 6 emit. The token on frame 8 would reach the end at 9 and is left to the next window.
    EXPECT_EQ(sparse.timestamps, (std::vector<int>{0, 2, 4, 6}));
}

TEST(TdtDecoder, StopsAtTheTokenLimitOfAWindow) {
    TdtDecoderV3 decoder{ASRConfig()};
    // Each frame yields its own token of one frame, so 188 frames offer more tokens than a window
    // may hold, and the id tells which frame it came from.
    ScriptedNetworks networks([](int frame, int) { return decision(1000 + frame, 1); });
    TdtDecoderState state(2);
    const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 188, networks, state, window(false), nullptr);
    EXPECT_EQ(hypothesis.ySequence.size(), 150u);
    // The 150th token comes from frame 149, hence 1149.
    EXPECT_EQ(hypothesis.ySequence.back(), 1149);
    EXPECT_EQ(state.lastToken, 1149) << "the dropped 151st token is not fed to the network";
    EXPECT_EQ(state.timeJump, 150 - 188) << "the decode stops on the dropped token's frame, for the next window to take it";
}

TEST(TdtDecoder, ATokenRunningPastAWindowThatIsNotTheLastIsLeftToTheNext) {
    // Frame 48 holds a token of 4 frames and the window ends at frame 50: the next window
    // decides it, and the time jump points back at its frame.
    TdtDecoderV3 decoder{ASRConfig()};
    ScriptedNetworks networks(table({{10, {300, 1}}, {48, {700, 4}}}));
    TdtDecoderState state(2);
    const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 50, networks, state, window(false), nullptr);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{300}));
    EXPECT_EQ(state.lastToken, 300) << "the token left to the next window is not fed to the network";
    // 48 + 4 is 52, past the end at 50. The jump of -2 is negative, so the next window starts that
    // much before its usual position and meets frame 48 again.
    EXPECT_EQ(state.timeJump, 48 - 50);
}

TEST(TdtDecoder, TokensBeforeTheEmitFrameAreDecodedButNotRecorded) {
    TdtDecoderV3 decoder{ASRConfig()};
    ScriptedNetworks networks(table({{1, {301, 1}}, {4, {302, 1}}, {5, {303, 1}}}));
    TdtDecoderState state(2);
    TdtWindowOptions options = window(false, 10);
    // The limit is a global frame and includes the frame itself. With the window at 10, the token
    // on local frame 1 is global 11 and is dropped, while local frame 4 is global 14 and is kept.
    options.emitTokensAfterGlobalFrame = 14;
    const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 8, networks, state, options, nullptr);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{302, 303}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{14, 15}));
    // The unrecorded 301 is still fed to the prediction network. Without it, the tokens after it
    // would be predicted from the wrong history.
    EXPECT_EQ(networks.decoderCalls, (std::vector<int>{blank, 301, 302, 303}));
}

// The joint frames of a greedy loop that stood on frames 0 to `loopEnd` - 1, then of the flush.
std::vector<int> jointCalls(int loopEnd, std::vector<int> flush) {
    // Lists each frame below loopEnd once, so it fits only scripts in which the loop neither skips
    // a frame nor stays on one before that point.
    std::vector<int> frames;
    for (int t = 0; t < loopEnd; ++t) frames.push_back(t);
    frames.insert(frames.end(), flush.begin(), flush.end());
    return frames;
}

TEST(TdtDecoder, TheLastWindowKeepsItsLastWordsOnceEach) {
    TdtDecoderV3 decoder{ASRConfig()};
    // The window ends at frame 50 (the encoder has more frames, which hold no audio). The
    // flush cycles through the frame reached, the last frame and the one before it, but looks
    // only at frames the loop stood on.
    struct Case {
        const char* name;
        ScriptedNetworks::Script joint;
        std::vector<int> tokens;
        std::vector<int> frames;
        std::vector<int> jointFrames;
    };
    // After 701 on frame 49 a look at it again finds a full stop there.
    const auto fullStop = [](int frame, int lastFed) {
        // Under this script frame 49 never answers blank: it gives 701 again whenever another
        // token was fed last. The expected pair therefore also shows that the flush does not
        // record a repeated word.
        if (frame != 49) return decision(blank, 0, 0.97f);
        return lastFed == 701 ? decision(7883, 1) : decision(701, 1);
    };
    const Case cases[] = {
        // A token whose duration runs past the stream's end stays, at its own frame; the
        // frames inside it are not looked at again.
        {"a word from frame 46 past the end", table({{10, {300, 1}}, {46, {700, 4}}}), {300, 700}, {10, 46}, jointCalls(47, {})},
        {"a word from frame 48 past the end", table({{10, {300, 1}}, {48, {700, 4}}}), {300, 700}, {10, 48}, jointCalls(49, {48})},
        // Words on the last three frames come out once each, although the flush finds 301
        // on frame 48 again once 302 was fed.
        {"words on the last three frames",
         table({{47, {300, 1}}, {48, {301, 1}}, {49, {302, 1}}}),
         {300, 301, 302},
         {47, 48, 49},
         jointCalls(50, {49, 48, 49})},
        // What the last frame still holds once its word was fed.
        {"a full stop after the last word", fullStop, {701, 7883}, {49, 49}, jointCalls(50, {49, 48, 49, 48})},
        // Silence: five blanks in a row end the flush.
        {"silence", table({}), {}, {}, jointCalls(50, {49, 48, 49})},
    };
    for (const auto& c : cases) {
        ScriptedNetworks networks(c.joint);
        TdtDecoderState state(2);
        // This is a last window, so the rule that leaves a token running past the end to the next
        // window does not apply, and the flush runs after the loop.
        const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 50, networks, state, window(true), nullptr);
        EXPECT_EQ(hypothesis.ySequence, c.tokens) << c.name;
        EXPECT_EQ(hypothesis.timestamps, c.frames) << c.name;
        // The exact list of joint calls is compared, so a change in the order or length of the
        // flush shows even when the tokens stay the same.
        EXPECT_EQ(networks.jointFrames, c.jointFrames) << c.name;
        EXPECT_FALSE(state.timeJump.has_value());
        EXPECT_FALSE(state.predictorOutput.has_value());
    }
}

// Both runs emit a single token on frame 1 and differ only in its id. Ending on 7883 clears the
// cached output, while ending on 300 leaves one for the next window.
TEST(TdtDecoder, CachedPredictorOutputSurvivesUnlessTheWindowEndsOnPunctuation) {
    TdtDecoderV3 decoder{ASRConfig()};
    for (const int last : {300, 7883}) {
        ScriptedNetworks networks(table({{1, {last, 1}}}));
        TdtDecoderState state(2);
        // Element 0 holds 299 because the scripted joint reads the last fed token from there. The
        // array thus looks like the output of a step that was fed 299.
        MLMultiArray cached({1, 640, 1}, MLMultiArrayDataType::float32);
        cached.set(0, 299);
        state.lastToken = 299;
        state.predictorOutput = cached;
        decoder.decodeWithTimings(encoderOutput(188), 188, 5, networks, state, window(false), nullptr);
        // Without the cached output the list would begin with 299, the carried token, as in the
        // first test.
        EXPECT_EQ(networks.decoderCalls, (std::vector<int>{last})) << "no priming: the cached output serves the first step";
        EXPECT_EQ(state.lastToken, last);
        EXPECT_EQ(state.predictorOutput.has_value(), last != 7883);
    }
}

// A token is replaced only when its script does not suit the language or the French blocklist
// names it. The replacement is the best top-K candidate that suits, and its confidence is
// recomputed from the candidates' logits. In the French case 506 is blocked and 43 is Cyrillic, so
// the third candidate, 42, is taken.
TEST(TdtDecoder, LanguageFilterAndFrenchBlocklistReplaceTokens) {
    const TokenVocabulary vocabulary{
        {300, "\u2581hello"}, {301, "\u2581\u043f\u0440\u0438"}, {506, "\u2581the"}, {42, "\u2581le"}, {43, "\u2581\u043d\u0435"}};
    struct Case {
        std::optional<Language> language;
        int token;
        std::vector<int> ids;
        std::vector<float> logits;
        int want;
        float probability;
    };
    // Softmax of the lower of the logits 2 and 1: e / (e² + e) = 1 / (1 + e), about 0.27.
    const float softmaxLow = 1.0f / (1.0f + std::exp(1.0f));
    const Case cases[] = {
        {Language::russian, 300, {300, 301}, {2, 1}, 301, softmaxLow},
        {Language::russian, 300, {300, 42}, {2, 1}, 300, 0.9f},
        {Language::english, 300, {300, 301}, {2, 1}, 300, 0.9f},
        {Language::french, 506, {506, 43, 42}, {3, 2, 1}, 42, std::exp(-2.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f))},
        {Language::english, 506, {506, 43, 42}, {3, 2, 1}, 506, 0.9f},
    };
    TdtDecoderV3 decoder{ASRConfig()};
    for (const auto& c : cases) {
        ScriptedNetworks networks([&](int frame, int lastFed) {
            // The token is offered on frame 0 only. Its duration of 1 moves the loop on, so one
            // token per case is expected whether or not it was replaced.
            if (frame != 0 || lastFed == c.token) return decision(blank, 0);
            TdtJointDecision d = decision(c.token, 1);
            d.topKIds = c.ids;
            d.topKLogits = c.logits;
            return d;
        });
        TdtDecoderState state(2);
        TdtWindowOptions options = window(false);
        options.language = c.language;
        const auto hypothesis = decoder.decodeWithTimings(encoderOutput(188), 188, 4, networks, state, options, &vocabulary);
        // Set here because a language and a vocabulary are both given. The first test gives
        // neither and expects no top-K request.
        EXPECT_TRUE(networks.topKRequested);
        ASSERT_EQ(hypothesis.ySequence.size(), 1u);
        EXPECT_EQ(hypothesis.ySequence[0], c.want);
        // A kept token reports the joint's own 0.9. A replaced one reports its share among the
        // candidates, about 0.09 in the French case.
        EXPECT_NEAR(hypothesis.tokenConfidences[0], c.probability, 1e-5);
    }
}

// The last token and the time jump must be written only after a whole window has succeeded, so
// that the caller still holds the old position after an error.
TEST(TdtDecoder, FailureKeepsLastTokenAndTimeJump) {
    TdtDecoderV3 decoder{ASRConfig()};
    ScriptedNetworks networks(table({{0, {300, 1}}}));
    // The carried jump of 1 starts the loop on frame 1, and blanks move it one frame at a time, so
    // the third call falls on frame 3, well inside the window.
    networks.failAtCall = 3;
    TdtDecoderState state(2);
    state.lastToken = 77;
    state.timeJump = 1;
    EXPECT_THROW(decoder.decodeWithTimings(encoderOutput(188), 188, 50, networks, state, window(false), nullptr), std::runtime_error);
    EXPECT_EQ(state.lastToken, 77);
    EXPECT_EQ(state.timeJump, 1);

    // The bins 0 to 4 map to durations, so 5 is the first index past the table. It has to end in
    // an error before it is used as an index.
    ScriptedNetworks badBin([](int, int) { return decision(300, 5); });
    TdtDecoderState fresh(2);
    try {
        decoder.decodeWithTimings(encoderOutput(188), 188, 50, badBin, fresh, window(false), nullptr);
        FAIL() << "expected an error";
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Duration bin index out of range: 5");
    }
    EXPECT_THROW(TdtDurationMapping::mapDurationBin(-1, {0, 1, 2, 3, 4}), ASRError);
}

// The token is cancelled from inside the joint call for frame 5. That call still completes, and
// the decoder must notice the cancellation before it asks for another frame.
TEST(TdtDecoder, CancellationStopsTheLoop) {
    TdtDecoderV3 decoder{ASRConfig()};
    TaskCancellation::Token token;
    ScriptedNetworks networks([&](int frame, int) {
        if (frame == 5) token.cancel();
        return decision(blank, 0);
    });
    TdtDecoderState state(2);
    // decodeWithTimings takes no token, so the scope is what connects this one to the decode. It
    // has to exist before the call and last until it returns.
    TaskCancellation::Scope scope(token);
    EXPECT_THROW(decoder.decodeWithTimings(encoderOutput(188), 188, 100, networks, state, window(false), nullptr), CancellationError);
    EXPECT_EQ(networks.jointFrames.back(), 5);
}

// Returns the message so that a test can compare the full text. Only ASRError is caught; an
// exception of another type passes through and fails the test.
std::string decoderErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& e) {
        return e.what();
    }
    return "no error";
}

TEST(EncoderFrameView, ReadsEitherLayoutAndRejectsMalformedOutputs) {
    for (const bool timeMajor : {false, true}) {
        // A length of 200 is more than the 188 frames present, so the count is cut to the array. A
        // shorter length, such as 40 below, is taken as given.
        const EncoderFrameView view(encoderOutput(188, timeMajor), 200, hidden);
        EXPECT_EQ(view.count(), 188);
        // Twice the hidden size, because a stride of 2 spreads the 1024 values over 2048 places.
        // The fill of -1 shows whether the places in between stay untouched.
        std::vector<float> frame(static_cast<std::size_t>(hidden) * 2, -1);
        view.copyFrame(7, frame.data(), 2);
        EXPECT_EQ(frame[0], 7);
        EXPECT_EQ(frame[2], 1007);
        EXPECT_EQ(frame[1], -1) << "the destination stride is honoured";
    }
    EXPECT_EQ(EncoderFrameView(encoderOutput(188), 40, hidden).count(), 40);

    const std::string prefix = "ASR processing failed: ";
    EXPECT_EQ(decoderErrorOf([] { EncoderFrameView(encoderOutput(188), 0, hidden); }), prefix + "Encoder output has no frames");
    EXPECT_EQ(decoderErrorOf([] {
                  EncoderFrameView(MLMultiArray({1, hidden}, MLMultiArrayDataType::float32), 10, hidden);
              }),
              prefix + "Invalid encoder output shape: [1, 1024]");
    EXPECT_EQ(decoderErrorOf([] {
                  EncoderFrameView(MLMultiArray({2, hidden, 4}, MLMultiArrayDataType::float32), 10, hidden);
              }),
              prefix + "Unsupported batch dimension: 2");
    EXPECT_EQ(decoderErrorOf([] {
                  EncoderFrameView(MLMultiArray({1, 512, 4}, MLMultiArrayDataType::float32), 10, hidden);
              }),
              prefix + "Encoder hidden size mismatch: [1, 512, 4], expected 1024");
    // rfind with position 0 tests only whether the message starts with this text, since the name
    // of the type follows it.
    EXPECT_EQ(decoderErrorOf([] {
                  EncoderFrameView(MLMultiArray({1, hidden, 4}, MLMultiArrayDataType::float16), 10, hidden);
              }).rfind(prefix + "Unsupported encoder output type: ", 0),
              0u);
    // Index 188 is one past the last frame, the smallest index that has to be refused.
    EXPECT_EQ(decoderErrorOf([] {
                  float sink[hidden];
                  EncoderFrameView(encoderOutput(188), 188, hidden).copyFrame(188, sink, 1);
              }),
              prefix + "Encoder frame index out of range: 188");
}

// A projection with time before channels is turned into the shape with channels before time. Each
// of the 640 values holds its own index, so a value in the wrong place would be noticed.
TEST(TdtModelInference, NormalisesDecoderOutputsIntoTheJointLayout) {
    MLMultiArray timeMajor({1, 1, 640}, MLMultiArrayDataType::float32);
    for (int k = 0; k < 640; ++k) timeMajor.set(k, k);
    const MLMultiArray step = TdtModelInference::normalizeDecoderProjection(timeMajor);
    EXPECT_EQ(step.shape(), (std::vector<std::int64_t>{1, 640, 1}));
    // The values do not lie next to each other: neighbouring channels are 16 apart, so value 639
    // sits at 639 * 16 = 10224. Reading by plain position would give wrong values, which is why
    // the next check goes through at().
    EXPECT_EQ(step.strides()[1], 16);
    EXPECT_EQ(step.at({0, 639, 0}), 639);

    const std::string prefix = "ASR processing failed: ";
    EXPECT_EQ(decoderErrorOf([] {
                  TdtModelInference::normalizeDecoderProjection(MLMultiArray({1, 2, 640}, MLMultiArrayDataType::float32));
              }),
              prefix + "Decoder projection time axis must be 1: [1, 2, 640]");
    // The second argument is a destination prepared by the caller. Its shape must match the joint
    // layout exactly, even when the source is already correct.
    EXPECT_EQ(decoderErrorOf([] {
                  TdtModelInference::normalizeDecoderProjection(MLMultiArray({1, 640, 1}, MLMultiArrayDataType::float32),
                                                                MLMultiArray({1, 640, 2}, MLMultiArrayDataType::float32));
              }),
              prefix + "Prepared decoder step shape mismatch: 1x640x2");
    EXPECT_EQ(decoderErrorOf([] {
                  TdtModelInference::normalizeDecoderProjection(MLMultiArray({1, 600, 1}, MLMultiArrayDataType::float32));
              }),
              prefix + "Decoder projection hidden size mismatch: [1, 600, 1]");
}

TEST(TdtDecoderState, ResetZeroesInPlaceAndCopiesShareArrays) {
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(state.hiddenState.shape(), (std::vector<std::int64_t>{2, 1, 640}));
    // Copying the state copies handles, so both states see the same LSTM arrays. The optional
    // fields belong to each copy on its own.
    TdtDecoderState copy = state;
    state.hiddenState.set(5, 3.0);
    EXPECT_EQ(copy.hiddenState[5], 3.0);
    state.lastToken = 4;
    state.timeJump = -2;
    state.predictorOutput = MLMultiArray({1, 640, 1}, MLMultiArrayDataType::float32);
    // Kept to show that reset() writes zeros into the existing array and does not allocate
    // another.
    const MLMultiArray cell = state.cellState;
    state.reset();
    EXPECT_TRUE(state.cellState.isSameObject(cell));
    // The copy sees the zeros as well, so a state that was copied to keep its LSTM values does not
    // survive a reset of the original.
    EXPECT_EQ(copy.hiddenState[5], 0.0);
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);
}

} // namespace
} // namespace kelvane
