/*
 * Checks UnifiedRnntDecoder against two scripted networks whose answers can be worked out by hand.
 * A test builds a Networks with an answer table, makes a decoder from it, feeds it encoder outputs
 * whose channel 0 holds small codes, and compares emissions, call counts and the stored state. The
 * state is the thread through the tests: it must carry over between windows, stay put on blanks,
 * and be unchanged after an error so that the same window can be decoded again.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"

#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "tests/platform/ml/MlTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

namespace kelvane {
namespace {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelDescription;
using tolvek::ml::MLModelError;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLState;
using Emission = UnifiedRnntDecoder::Emission;

constexpr std::int64_t encoderWidth = 4;
constexpr int hidden = 8;
// Larger than the tokens the tables answer with (100 + code, or 500 to 506), so no scripted token
// can be taken for the blank.
constexpr int blank = 1024;
// The 2 and `hidden` must agree with the {2, 1, hidden} state shapes in Networks, and the final 10
// is the per-frame limit that the max-symbols test counts up to.
const UnifiedConfig config{70, 13, 13, 16000, 1280, 128, 2, hidden, blank, 10};

void describe(MLModelDescription& d, bool input, const std::string& name, std::vector<std::int64_t> shape,
              MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    (input ? d.inputDescriptionsByName : d.outputDescriptionsByName)[name] = tolvek::ml::testing::arrayFeature(name, shape, type);
    (input ? d.inputOrder : d.outputOrder).push_back(name);
}

using tolvek::ml::testing::filledArray;

// The prediction network puts its target in element 0 of "decoder", counts the tokens fed
// in "h_out" (h_in + 1) and holds the target in "c_out"; the joint answers
// table(code, last token), the code being channel 0 of the encoder step, with probability
// code / 100. Calls are counted; the decoder or joint call numbered failDecoderAt /
// failJointAt throws.
struct Networks {
    std::function<int(int code, int last)> answer;
    bool withProb = true;
    bool dropTokenId = false;
    // Compared with a counter that starts at 1, so 0 means no failure. The counter moves on past a
    // failed call, so each armed failure strikes once and a retry gets through.
    int failDecoderAt = 0, failJointAt = 0;
    int decoderCalls = 0, jointCalls = 0;
    // Filled after the failure check, so a failed call leaves no entry.
    std::vector<std::pair<int, float>> decoderInputs; // target, h_in[0]
    std::shared_ptr<MLModel> decoder, joint;

    explicit Networks(std::function<int(int, int)> table) : answer(std::move(table)) {
        MLModelDescription d;
        describe(d, true, "targets", {1, 1}, MLMultiArrayDataType::int32);
        describe(d, true, "target_length", {1}, MLMultiArrayDataType::int32);
        describe(d, true, "h_in", {2, 1, hidden});
        describe(d, true, "c_in", {2, 1, hidden});
        describe(d, false, "decoder", {1, hidden, 1});
        describe(d, false, "h_out", {2, 1, hidden});
        describe(d, false, "c_out", {2, 1, hidden});
        decoder = MLModel::scripted(d, [this](const MLFeatureProvider& in, MLState*) {
            if (++decoderCalls == failDecoderAt) throw MLModelError(MLModelError::Code::predictionFailed, "decoder failed");
            const int target = static_cast<int>((*in.featureValue("targets")->multiArrayValue())[0]);
            EXPECT_EQ((*in.featureValue("target_length")->multiArrayValue())[0], 1);
            const float h = static_cast<float>((*in.featureValue("h_in")->multiArrayValue())[0]);
            decoderInputs.emplace_back(target, h);
            MLMultiArray out = filledArray({1, hidden, 1}, 0);
            out.set(0, target);
            return std::make_shared<MLDictionaryFeatureProvider>(
                MLDictionaryFeatureProvider::of({{"decoder", out},
                                                 {"h_out", filledArray({2, 1, hidden}, h + 1)},
                                                 {"c_out", filledArray({2, 1, hidden}, static_cast<float>(target))}}));
        });
        MLModelDescription j;
        describe(j, true, "encoder_step", {1, encoderWidth, 1});
        describe(j, true, "decoder_step", {1, hidden, 1});
        describe(j, false, "token_id", {1}, MLMultiArrayDataType::int32);
        describe(j, false, "token_prob", {1});
        joint = MLModel::scripted(j, [this](const MLFeatureProvider& in, MLState*) {
            if (++jointCalls == failJointAt) throw MLModelError(MLModelError::Code::predictionFailed, "joint failed");
            const int code = static_cast<int>((*in.featureValue("encoder_step")->multiArrayValue())[0]);
            const int last = static_cast<int>((*in.featureValue("decoder_step")->multiArrayValue())[0]);
            std::map<std::string, MLMultiArray> out;
            MLMultiArray id({1}, MLMultiArrayDataType::int32);
            // The table is asked even when the token is then left out, so dropTokenId changes the
            // outputs and not the call count.
            id.set(0, answer(code, last));
            if (!dropTokenId) out.emplace("token_id", id);
            if (withProb) out.emplace("token_prob", filledArray({1}, static_cast<float>(code) / 100));
            return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of(out));
        });
    }
    // Decoders made from one Networks share its counters and settings, so tests that compare two
    // decoders use two Networks.
    UnifiedRnntDecoder make() const { return UnifiedRnntDecoder(decoder, joint, config); }
};

// [1, 4, T] with the codes in channel 0; `strided` stores it frame-major with room between
// frames, as a padded or transposed output would come.
MLMultiArray encoderOutput(const std::vector<int>& codes, bool strided = false) {
    const auto frames = static_cast<std::int64_t>(codes.size());
    MLMultiArray array;
    if (strided) {
        // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded
        // up to 64; 12 frames take 384 bytes, plus a spare 64, which also keeps the size above
        // zero when there are no frames.
        void* memory = std::aligned_alloc(64, static_cast<std::size_t>((frames * 8 * 4 + 63) / 64 * 64) + 64);
        // With strides {frames * 8, 1, 8}, channel h of frame t lies at offset 8 * t + h: the four
        // channels are adjacent and four unused floats follow them. Frame 2 starts at offset 16.
        array = MLMultiArray(memory, {1, encoderWidth, frames}, MLMultiArrayDataType::float32, {frames * 8, 1, 8},
                             [](void* p) { std::free(p); });
        // Fills gaps and all with 77 first. A reader that ignores the strides would meet that
        // code, which no test uses, and give different tokens.
        for (std::int64_t k = 0; k < frames * 8; ++k) array.setValueAtOffset(k, 77);
        for (std::int64_t t = 0; t < frames; ++t)
            for (std::int64_t h = 1; h < encoderWidth; ++h) array.set({0, h, t}, 0);
    } else {
        array = MLMultiArray({1, encoderWidth, frames}, MLMultiArrayDataType::float32);
        for (std::int64_t k = 0; k < array.count(); ++k) array.set(k, 0);
    }
    // Setting by index goes through the strides, so the same line serves both layouts.
    for (std::int64_t t = 0; t < frames; ++t) array.set({0, 0, t}, codes[static_cast<std::size_t>(t)]);
    return array;
}

// Code c emits token 100 + c unless that was the last token; code 0 is blank.
int words(int code, int last) { return code == 0 || last == 100 + code ? blank : 100 + code; }

std::vector<int> script(int frames) {
    std::vector<int> codes;
    // Gives 0, 3, 5, 0, 4, 1, 0, 5, 2 and so on. Codes that follow each other, directly or across
    // a blank, always differ, so within a script each non-zero code emits one token.
    for (int t = 0; t < frames; ++t) codes.push_back(t % 3 == 0 ? 0 : 1 + (t * 7) % 5);
    return codes;
}

// Compares the states as flat lists of floats, exactly; the scripted networks produce whole
// numbers, so no tolerance is needed.
void expectSameState(const UnifiedRnntDecoder::State& a, const UnifiedRnntDecoder::State& b) {
    EXPECT_EQ(a.lastToken, b.lastToken);
    EXPECT_EQ(a.hState.toFloats(), b.hState.toFloats());
    EXPECT_EQ(a.cState.toFloats(), b.cState.toFloats());
}

TEST(UnifiedRnntDecoder, StartsFromTheBlankAndZeroStatesOfTheConfiguredShape) {
    Networks n(words);
    auto decoder = n.make();
    EXPECT_EQ(decoder.state().lastToken, blank);
    EXPECT_EQ(decoder.state().hState.shape(), (std::vector<std::int64_t>{2, 1, hidden}));
    EXPECT_EQ(decoder.state().cState.toFloats(), std::vector<float>(2 * hidden, 0.0f));
    // Moves the state away from its start, so that the reset has something to undo.
    decoder.decode(encoderOutput({1, 2}), 0, 2, 0);
    EXPECT_NE(decoder.state().lastToken, blank);
    decoder.reset();
    EXPECT_EQ(decoder.state().lastToken, blank);
    EXPECT_EQ(decoder.state().hState.toFloats(), std::vector<float>(2 * hidden, 0.0f));
}

TEST(UnifiedRnntDecoder, EmitsTokensWithGlobalFramesAndProbabilities) {
    Networks n(words);
    auto decoder = n.make();
    const auto emissions = decoder.decode(encoderOutput({0, 0, 0, 4, 4, 0, 2}), 3, 7, 162);
    // Local frames 3 to 6 are decoded and 162 is added to each: code 4 at frame 3 gives 104 at
    // 165, the repeated 4 gives nothing, and code 2 at frame 6 gives 102 at 168. The probability
    // is the code over 100.
    EXPECT_EQ(emissions, (std::vector<Emission>{{104, 165, 0.04f}, {102, 168, 0.02f}}));
    // The stored state is the input of the last decoder call: the last token and the state
    // fed with it.
    EXPECT_EQ(decoder.state().lastToken, 102);
    // The three decoder calls take the blank, 104 and 102 with h of 0, 1 and 2. The state kept is
    // the input of the third, so h is 2 and c still holds 104.
    EXPECT_EQ(decoder.state().hState.toFloats()[0], 2.0f);
    EXPECT_EQ(decoder.state().cState.toFloats()[0], 104.0f);
    EXPECT_EQ(n.decoderCalls, 3);
}

TEST(UnifiedRnntDecoder, AJointWithoutProbabilityGivesZero) {
    Networks n(words);
    n.withProb = false;
    auto decoder = n.make();
    EXPECT_EQ(decoder.decode(encoderOutput({3}), 0, 1, 0), (std::vector<Emission>{{103, 0, 0.0f}}));
}

TEST(UnifiedRnntDecoder, EmptyRangesAndBlanksLeaveTheStateAlone) {
    Networks n(words);
    auto decoder = n.make();
    EXPECT_TRUE(decoder.decode(encoderOutput({1, 2}), 1, 1, 0).empty());
    EXPECT_EQ(n.decoderCalls, 1); // one decoder call even for no frames
    EXPECT_TRUE(decoder.decode(encoderOutput({0, 0, 0}), 0, 3, 0).empty());
    // One joint call for each of the three blank frames and none for the empty range before them.
    EXPECT_EQ(n.jointCalls, 3);
    // Both decodes began from the same input, which shows that a blank does not feed the decoder
    // network or advance its state.
    for (const auto& [target, h] : n.decoderInputs) {
        EXPECT_EQ(target, blank);
        EXPECT_EQ(h, 0.0f);
    }
    expectSameState(decoder.state(), decoder.initialState());
}

TEST(UnifiedRnntDecoder, AFrameYieldsAtMostMaxSymbolsThenTheNextFrameFollows) {
    // Code 9 never answers the blank, so nothing but the symbol limit can end its frame.
    Networks n([](int code, int last) { return code == 9 ? 500 + last % 7 : words(code, last); });
    auto decoder = n.make();
    const auto emissions = decoder.decode(encoderOutput({9, 2}), 0, 2, 0);
    // Ten tokens from frame 0, where the limit cuts in, and one from frame 1.
    ASSERT_EQ(emissions.size(), 11u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(emissions[static_cast<std::size_t>(k)].frame, 0);
    EXPECT_EQ(emissions[10], (Emission{102, 1, 0.02f}));
}

TEST(UnifiedRnntDecoder, WindowAfterWindowEqualsOneDecode) {
    const auto codes = script(26);
    Networks whole(words), parts(words);
    auto one = whole.make();
    auto two = parts.make();
    const auto expected = one.decode(encoderOutput(codes), 0, 26, 0);
    auto got = two.decode(encoderOutput(codes), 0, 13, 0);
    // The second window is indexed from 0 again; its global frames come from the last argument,
    // 13.
    const auto second = two.decode(encoderOutput(std::vector<int>(codes.begin() + 13, codes.end())), 0, 13, 13);
    got.insert(got.end(), second.begin(), second.end());
    // Guards against two empty results passing as equal.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    expectSameState(one.state(), two.state());
}

TEST(UnifiedRnntDecoder, StridedEncoderOutputsReadLikeContiguousOnes) {
    const auto codes = script(12);
    Networks a(words), b(words);
    auto plain = a.make();
    auto strided = b.make();
    // The frame-major layout with its gaps must give the same emissions, frames and probabilities
    // as the plain one.
    EXPECT_EQ(strided.decode(encoderOutput(codes, true), 0, 12, 5), plain.decode(encoderOutput(codes), 0, 12, 5));
}

TEST(UnifiedRnntDecoder, AFailureAnywhereLeavesTheStateForAnExactRetry) {
    const auto codes = script(13);
    Networks reference(words);
    auto undisturbed = reference.make();
    // Leaves 103 as the last token, so the window under test starts from a state other than the
    // initial one.
    undisturbed.decode(encoderOutput({2, 3}), 0, 2, 0);
    const auto expected = undisturbed.decode(encoderOutput(codes), 0, 13, 2);

    struct Case {
        const char* name;
        std::function<void(Networks&)> arm;
    };
    // Failures are armed relative to the calls already made. The first decoder call fails before
    // any token exists. The joint's sixth call comes at frame 4, after 105 was emitted, and the
    // decoder's fourth when 105, 104 and 101 have been found, so tokens already collected must be
    // dropped too.
    const std::vector<Case> cases{
        {"decoder call 4", [](Networks& n) { n.failDecoderAt = n.decoderCalls + 4; }},
        {"joint call 6", [](Networks& n) { n.failJointAt = n.jointCalls + 6; }},
        {"first decoder call", [](Networks& n) { n.failDecoderAt = n.decoderCalls + 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Networks n(words);
        auto decoder = n.make();
        decoder.decode(encoderOutput({2, 3}), 0, 2, 0);
        const auto before = decoder.state();
        c.arm(n);
        EXPECT_THROW(decoder.decode(encoderOutput(codes), 0, 13, 2), MLModelError);
        expectSameState(decoder.state(), before);
        // The retry must give the whole window again, with nothing lost or doubled, and end in the
        // state of a decoder that never failed.
        EXPECT_EQ(decoder.decode(encoderOutput(codes), 0, 13, 2), expected);
        expectSameState(decoder.state(), undisturbed.state());
    }
}

TEST(UnifiedRnntDecoder, ARangeOutsideTheEncoderOutputIsRefusedBeforeAnyModelRuns) {
    Networks n(words);
    auto decoder = n.make();
    // The end is exclusive and may equal the frame count; 3 exceeds the two frames, and the next
    // call starts below zero.
    EXPECT_THROW(decoder.decode(encoderOutput({1, 2}), 0, 3, 0), ASRError);
    EXPECT_THROW(decoder.decode(encoderOutput({1, 2}), -1, 2, 0), ASRError);
    EXPECT_EQ(n.decoderCalls, 0);
    expectSameState(decoder.state(), decoder.initialState());
    // The decoder stays usable after a refusal: the range from 1 to 2 reads just the second frame.
    EXPECT_EQ(decoder.decode(encoderOutput({1, 2}), 1, 2, 0), (std::vector<Emission>{{102, 1, 0.02f}}));
}

TEST(UnifiedRnntDecoder, AMissingTokenIdIsAProcessingFailureThatChangesNothing) {
    Networks n(words);
    auto decoder = n.make();
    // Gives the decoder a state worth keeping, with 104 as the last token, so a silent reset would
    // be noticed.
    decoder.decode(encoderOutput({4}), 0, 1, 0);
    const auto before = decoder.state();
    n.dropTokenId = true;
    // The error is caught by hand because both its case and its message are checked, which
    // EXPECT_THROW cannot do.
    try {
        decoder.decode(encoderOutput({1, 2}), 0, 2, 1);
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_EQ(error.message(), "Unified joint decision missing token_id");
    }
    expectSameState(decoder.state(), before);
    n.dropTokenId = false;
    // With the output back, the same window decodes in full from the kept state.
    EXPECT_EQ(decoder.decode(encoderOutput({1, 2}), 0, 2, 1), (std::vector<Emission>{{101, 1, 0.01f}, {102, 2, 0.02f}}));
}

} // namespace
} // namespace kelvane
