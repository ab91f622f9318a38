/*
 * Runs RnntDecoder on scripted networks, so that its tokens, frames, state and number of model
 * calls can be predicted by hand. encoderOutput writes one code per frame; the decoder passes each
 * frame to the joint or fused network, which looks up the code and the last token in a table and
 * answers with a token id. Tests then compare the DecodeResult and decoder.state() with a trace of
 * that table. The scripted models point back into their Networks object, which therefore has to
 * outlive the decoding and must not be moved.
 */
#include "speech/ASR/Parakeet/Streaming/RnntDecoder.h"

#include "platform/ml/MLModelError.h"
#include "tests/platform/ml/MlTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

namespace kelvane {
namespace {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureDescription;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelDescription;
using tolvek::ml::MLModelError;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLState;

// Shared by the described "encoder_step" input and the arrays of encoderOutput, which have to
// agree on the number of channels.
constexpr std::int64_t encoderWidth = 4;
constexpr int eou = RnntDecoder::eouId;
constexpr int blank = RnntDecoder::blankId;

void describe(std::map<std::string, MLFeatureDescription>& features, const std::string& name, std::vector<std::int64_t> shape,
              MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    features[name] = tolvek::ml::testing::arrayFeature(name, std::move(shape), type);
}

using tolvek::ml::testing::filledArray;

// Prediction and joint networks answered by a table: token = answer(code, last token), the
// code being channel 0 of the encoder step and the last token the decoder's target. The
// prediction network's "h_out" counts the tokens fed (h_in + 1), its "c_out" holds the
// target. Calls are counted; the joint (or fused) call numbered `failAt` throws.
struct Networks {
    std::function<int(int code, int last)> answer;
    // Calls are numbered from 1, so the default 0 matches none and nothing fails.
    int failAt = 0;
    int decoderSteps = 1;
    std::set<std::string> dropped; // outputs left out of every answer
    int decoderCalls = 0, jointCalls = 0, fusedCalls = 0;
    std::shared_ptr<MLModel> decoder, joint, fused;

    // The model callbacks capture this and read answer, failAt, decoderSteps and dropped at each
    // call. A test can therefore build the decoder first and change these fields afterwards, and
    // the change takes effect at the next step.
    explicit Networks(std::function<int(int, int)> table) : answer(std::move(table)) {
        MLModelDescription d;
        describe(d.inputDescriptionsByName, "targets", {1, 1}, MLMultiArrayDataType::int32);
        describe(d.inputDescriptionsByName, "target_length", {1}, MLMultiArrayDataType::int32);
        describe(d.inputDescriptionsByName, "h_in", {1, 1, 640});
        describe(d.inputDescriptionsByName, "c_in", {1, 1, 640});
        describe(d.outputDescriptionsByName, "decoder", {1, 640, 0});
        describe(d.outputDescriptionsByName, "h_out", {1, 1, 640});
        describe(d.outputDescriptionsByName, "c_out", {1, 1, 640});
        decoder = MLModel::scripted(d, [this](const MLFeatureProvider& in, MLState*) {
            ++decoderCalls;
            const int target = static_cast<int>((*in.featureValue("targets")->multiArrayValue())[0]);
            // Every step but the last holds a token the joint must never see.
            MLMultiArray steps({1, 640, decoderSteps}, MLMultiArrayDataType::float32);
            // With two steps, step 0 holds 5000 and step 1 the target; with one step, only the
            // target is there.
            for (int s = 0; s < decoderSteps; ++s) steps.set({0, 0, s}, s + 1 == decoderSteps ? target : 5000);
            // The new states are returned before the joint has answered, so the decoder has to
            // discard them itself when the answer turns out to be blank.
            return outputs({{"decoder", steps}, {"h_out", next(in)}, {"c_out", filledArray({1, 1, 640}, static_cast<float>(target))}});
        });

        MLModelDescription j;
        describe(j.inputDescriptionsByName, "encoder_step", {1, encoderWidth, 1});
        describe(j.inputDescriptionsByName, "decoder_step", {1, 640, 1});
        describe(j.outputDescriptionsByName, "token_id", {1, 1, 1}, MLMultiArrayDataType::int32);
        joint = MLModel::scripted(j, [this](const MLFeatureProvider& in, MLState*) {
            // The count goes up before the comparison, so the failing call is counted too. A retry
            // continues with the next number and does not fail again.
            if (++jointCalls == failAt) throw MLModelError(MLModelError::Code::predictionFailed, "joint failed");
            // The joint has no input for the last token. It learns it from channel 0 of the
            // prediction output, so a wrong step passed on by the decoder shows up as a wrong
            // answer.
            const int last = static_cast<int>((*in.featureValue("decoder_step")->multiArrayValue())[0]);
            return outputs({{"token_id", token(in, last)}});
        });

        MLModelDescription f;
        describe(f.inputDescriptionsByName, "targets", {1, 1}, MLMultiArrayDataType::int32);
        describe(f.inputDescriptionsByName, "h_in", {1, 1, 640});
        describe(f.inputDescriptionsByName, "c_in", {1, 1, 640});
        describe(f.inputDescriptionsByName, "encoder_step", {1, encoderWidth, 1});
        describe(f.outputDescriptionsByName, "token_id", {1, 1, 1}, MLMultiArrayDataType::int32);
        describe(f.outputDescriptionsByName, "h_out", {1, 1, 640});
        describe(f.outputDescriptionsByName, "c_out", {1, 1, 640});
        // Does the prediction and the joint in one call: the last token comes straight from
        // "targets", and the table and state rules are those of the two separate models, which
        // makes the results of both modes comparable.
        fused = MLModel::scripted(f, [this](const MLFeatureProvider& in, MLState*) {
            if (++fusedCalls == failAt) throw MLModelError(MLModelError::Code::predictionFailed, "fused failed");
            const int target = static_cast<int>((*in.featureValue("targets")->multiArrayValue())[0]);
            return outputs({{"token_id", token(in, target)},
                            {"h_out", next(in)},
                            {"c_out", filledArray({1, 1, 640}, static_cast<float>(target))}});
        });
    }

    MLMultiArray token(const MLFeatureProvider& in, int last) const {
        const int code = static_cast<int>((*in.featureValue("encoder_step")->multiArrayValue())[0]);
        MLMultiArray id({1, 1, 1}, MLMultiArrayDataType::int32);
        id.set(0, answer(code, last));
        return id;
    }
    // Only the first element of h_in is read and all 640 are filled with it plus 1. Starting from
    // zero, h therefore equals the number of tokens whose state the decoder has kept.
    static MLMultiArray next(const MLFeatureProvider& in) {
        return filledArray({1, 1, 640}, static_cast<float>((*in.featureValue("h_in")->multiArrayValue())[0] + 1));
    }
    // Leaves the dropped names out of the answer only. The model descriptions still list them, so
    // the gap appears when a step is run and not when the decoder is built.
    std::shared_ptr<MLFeatureProvider> outputs(const std::map<std::string, MLMultiArray>& arrays) const {
        std::map<std::string, MLMultiArray> kept;
        for (const auto& [name, array] : arrays)
            if (!dropped.count(name)) kept.emplace(name, array);
        return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of(kept));
    }

    RnntDecoder reference() const { return RnntDecoder(decoder, joint); }
    // Receives the separate models as well, so a test can show that they stay unused.
    RnntDecoder fusedDecoder() const { return RnntDecoder(decoder, joint, fused); }
};

// [1, 4, T] with the codes in channel 0; `strided` stores it frame-major with room between
// frames, as a padded or transposed output would come.
MLMultiArray encoderOutput(const std::vector<int>& codes, bool strided = false) {
    const auto frames = static_cast<std::int64_t>(codes.size());
    MLMultiArray array;
    if (strided) {
        // aligned_alloc wants a size that is a multiple of the alignment: 5 frames need 5 x 8 x 4
        // = 160 bytes, rounded up to 192. The further 64 keep the size above zero when there are
        // no frames. The array frees the memory through the deleter it is given.
        void* memory = std::aligned_alloc(64, static_cast<std::size_t>((frames * 8 * 4 + 63) / 64 * 64) + 64);
        // Channel h of frame t lies at t x 8 + h, so each frame uses 4 of its 8 places and the
        // other 4 are padding.
        array = MLMultiArray(memory, {1, encoderWidth, frames}, MLMultiArrayDataType::float32, {frames * 8, 1, 8},
                             [](void* p) { std::free(p); });
        // The padding holds a code that is not blank, so reading it by mistake would give the
        // token 177 instead of passing unnoticed.
        for (std::int64_t k = 0; k < frames * 8; ++k) array.setValueAtOffset(k, 77);
        for (std::int64_t t = 0; t < frames; ++t)
            for (std::int64_t h = 1; h < encoderWidth; ++h) array.set({0, h, t}, 0);
    } else {
        array = MLMultiArray({1, encoderWidth, frames}, MLMultiArrayDataType::float32);
    }
    // Written by index and not by offset, so the same line serves both layouts.
    for (std::int64_t t = 0; t < frames; ++t) array.set({0, 0, t}, codes[static_cast<std::size_t>(t)]);
    return array;
}

// Code c emits token 100 + c unless that was the last token; code 0 is blank.
int words(int code, int last) { return code == 0 || last == 100 + code ? blank : 100 + code; }

TEST(RnntDecoder, DecodesOnlyTheFramesFromSkipToTheValidLength) {
    Networks networks(words);
    std::vector<int> codes;
    // Codes 1 to 20 contain no blank and no repetition, so each frame decoded gives exactly one
    // token: frame t gives 101 + t.
    for (int t = 0; t < 20; ++t) codes.push_back(t + 1);
    struct Case {
        int skip;
        std::optional<int> valid;
        int first, end;
    };
    // The valid length is counted from the start of the chunk, not from the skip: skip 2 with
    // length 4 decodes frames 2 and 3. A length of 30 is cut to the 20 frames present, and a skip
    // beyond the length decodes nothing.
    for (const Case& c : {Case{0, 4, 0, 4}, Case{0, std::nullopt, 0, 20}, Case{0, 30, 0, 20}, Case{2, 4, 2, 4}, Case{5, 4, 0, 0}}) {
        RnntDecoder decoder = networks.reference();
        const DecodeResult result = decoder.decodeWithEOU(encoderOutput(codes), 0, c.skip, c.valid);
        std::vector<int> ids, frames;
        for (int t = c.first; t < c.end; ++t) {
            ids.push_back(101 + t);
            frames.push_back(t);
        }
        EXPECT_EQ(result.tokenIds, ids) << "skip " << c.skip << " valid " << c.valid.value_or(-1);
        // Frames keep their index in the chunk, so skipping two gives 2 and 3, not 0 and 1.
        EXPECT_EQ(result.tokenFrames, frames);
        EXPECT_FALSE(result.eouDetected);
    }
}

TEST(RnntDecoder, EmitsAtMostTwoTokensPerFrame) {
    // On code 1 the joint answers 7, then 9 (after 7), then 11 (after 9).
    Networks networks([](int code, int last) { return code != 1 ? blank : last == 7 ? 9 : last == 9 ? 11 : 7; });
    RnntDecoder decoder = networks.reference();
    const DecodeResult result = decoder.decodeWithEOU(encoderOutput({1, 0}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{7, 9}));
    EXPECT_EQ(result.tokenFrames, (std::vector<int>{0, 0}));
    EXPECT_EQ(networks.jointCalls, 3) << "two tokens on frame 0, one blank on frame 1; 11 is never asked for";
    // The last token survives the blank of frame 1 and is what the next chunk would start from.
    EXPECT_EQ(decoder.state().lastToken, 9);
}

// The end-of-utterance token sets the flag and ends its own frame, but is not emitted, does not
// become the last token and does not stop the chunk.
TEST(RnntDecoder, SpeechAfterTheEndOfUtteranceTokenIsStillDecoded) {
    constexpr int mark = 50; // code answered by the end-of-utterance token
    const auto table = [](int code, int last) { return code == mark ? eou : words(code, last); };
    struct Case {
        const char* name;
        std::vector<int> codes;
        std::vector<int> ids, frames;
    };
    // In the first case frame 2 answers with the mark and frame 4 with a blank, so the words come
    // from frames 0, 1, 3 and 5. In the last, code 7 gives 107 and then the mark within the same
    // frame.
    const std::vector<Case> cases{
        {"end of utterance in frame 2, words after it", {1, 2, mark, 3, 0, 4}, {101, 102, 103, 104}, {0, 1, 3, 5}},
        {"end of utterance alone", {0, mark, 0}, {}, {}},
        {"end of utterance as the second answer of a frame", {7}, {107}, {0}},
    };
    for (const auto& c : cases) {
        // Code 7 answers its word, then (after it) the end-of-utterance token.
        Networks networks([&](int code, int last) { return code == 7 && last == 107 ? eou : table(code, last); });
        RnntDecoder decoder = networks.reference();
        const RnntDecoder::State before = decoder.state();
        const DecodeResult result = decoder.decodeWithEOU(encoderOutput(c.codes), 0, 0, std::nullopt);
        EXPECT_TRUE(result.eouDetected) << c.name;
        EXPECT_EQ(result.tokenIds, c.ids) << c.name;
        EXPECT_EQ(result.tokenFrames, c.frames) << c.name;
        // Only emitted tokens advanced the state: h counts them.
        EXPECT_EQ(decoder.state().hState[0], static_cast<double>(c.ids.size())) << c.name;
        EXPECT_EQ(decoder.state().lastToken, c.ids.empty() ? before.lastToken : c.ids.back()) << c.name;
        if (c.ids.empty()) {
            // Identity is compared, not values: with nothing emitted the state array must be the
            // very same object.
            EXPECT_TRUE(decoder.state().hState.isSameObject(before.hState)) << c.name;
        }
    }
}

TEST(RnntDecoder, BlankFramesLeaveTheStateAsItWas) {
    Networks networks([](int, int) { return blank; });
    RnntDecoder decoder = networks.reference();
    const RnntDecoder::State before = decoder.state();
    const DecodeResult result = decoder.decodeWithEOU(encoderOutput({1, 2, 3}), 0, 0, std::nullopt);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_TRUE(decoder.state().hState.isSameObject(before.hState));
    EXPECT_TRUE(decoder.state().cState.isSameObject(before.cState));
    EXPECT_EQ(decoder.state().lastToken, blank);
    // One call per frame: the first blank ends the frame.
    EXPECT_EQ(networks.jointCalls, 3);
}

TEST(RnntDecoder, TheJointSeesTheLastStepOfAMultiStepPredictionOutput) {
    Networks networks(words);
    // Were step 0 passed on, the joint would see 5000 as the last token, suppress nothing and give
    // each code twice: 101 four times and 102 twice.
    networks.decoderSteps = 2;
    RnntDecoder decoder = networks.reference();
    // Frame 1 repeats code 1: its token is suppressed only if the joint saw 101 as last token.
    const DecodeResult result = decoder.decodeWithEOU(encoderOutput({1, 1, 2}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{101, 102}));
}

TEST(RnntDecoder, AMissingOutputNamesItselfAndChangesNothing) {
    struct Case {
        std::string output;
        bool fused;
    };
    // The fused model has no "decoder" output, hence four cases for the separate models and three
    // for the fused one.
    const std::vector<Case> cases{{"decoder", false}, {"token_id", false}, {"h_out", false}, {"c_out", false},
                                  {"token_id", true}, {"h_out", true},     {"c_out", true}};
    for (const auto& c : cases) {
        Networks networks(words);
        RnntDecoder decoder = c.fused ? networks.fusedDecoder() : networks.reference();
        const RnntDecoder::State before = decoder.state();
        // Set after the decoder exists, so the error has to come from decoding.
        networks.dropped = {c.output};
        try {
            decoder.decodeWithEOU(encoderOutput({1, 2}), 0, 0, std::nullopt);
            ADD_FAILURE() << c.output << " missing went unnoticed";
        } catch (const RnntDecoderError& error) {
            EXPECT_EQ(error.name(), c.output);
            EXPECT_EQ(std::string(error.what()), "RNNT decoder missing expected output: " + c.output);
        }
        EXPECT_TRUE(decoder.state().hState.isSameObject(before.hState)) << c.output;
        EXPECT_EQ(decoder.state().lastToken, before.lastToken) << c.output;
    }
}

// The state of a chunk is taken over only when the whole chunk has succeeded, so a caller can
// simply pass the same chunk again.
TEST(RnntDecoder, AStepFailingMidChunkLeavesTheStateOfBeforeTheChunk) {
    const std::vector<int> codes{1, 2, 3, 4};
    Networks undisturbed(words);
    RnntDecoder reference = undisturbed.reference();
    reference.decodeWithEOU(encoderOutput({5}), 0, 0, std::nullopt);
    const DecodeResult expected = reference.decodeWithEOU(encoderOutput(codes), 0, 0, std::nullopt);

    // Every frame takes two joint calls (its token, then a blank): the first chunk calls 1 and
    // 2, the second 3 ... 10.
    for (int failAt = 3; failAt <= 10; ++failAt) {
        Networks networks(words);
        RnntDecoder decoder = networks.reference();
        decoder.decodeWithEOU(encoderOutput({5}), 0, 0, std::nullopt);
        const RnntDecoder::State before = decoder.state();
        // Set after the first chunk, whose two calls are already counted.
        networks.failAt = failAt;
        EXPECT_THROW(decoder.decodeWithEOU(encoderOutput(codes), 0, 0, std::nullopt), MLModelError) << "fail at " << failAt;
        EXPECT_TRUE(decoder.state().hState.isSameObject(before.hState));
        // With failAt 6, for example, 101 and 102 had already been found in the failed chunk, yet
        // the last token is still 105 from the chunk before.
        EXPECT_EQ(decoder.state().lastToken, 105);
        const DecodeResult retried = decoder.decodeWithEOU(encoderOutput(codes), 0, 0, std::nullopt);
        EXPECT_EQ(retried.tokenIds, expected.tokenIds);
        EXPECT_EQ(retried.tokenFrames, expected.tokenFrames);
        // Both have h = 5: one token of the first chunk and four of the second. A token counted
        // twice by the failed attempt would show here.
        EXPECT_EQ(decoder.state().hState[0], reference.state().hState[0]);
        EXPECT_EQ(decoder.state().lastToken, reference.state().lastToken);
    }
}

TEST(RnntDecoder, FusedModeMakesOneCallPerStepAndGivesTheReferenceTokens) {
    const auto table = [](int code, int last) {
        return code == 9 ? (last == 7 ? 8 : last == 8 ? blank : 7) : code == 50 ? eou : words(code, last);
    };
    // Covers a repeated word, a blank, the end of utterance and frames with two tokens. The first
    // pass gives 101, 7, 8, 102, 103, 7, 8, 101; the second 2 is suppressed because 102 was the
    // last token.
    const std::vector<int> codes{1, 9, 0, 50, 2, 2, 3, 9, 1};
    Networks reference(table), fused(table);
    RnntDecoder referenceDecoder = reference.reference();
    RnntDecoder fusedDecoder = fused.fusedDecoder();
    EXPECT_FALSE(referenceDecoder.isFused());
    EXPECT_TRUE(fusedDecoder.isFused());
    // The decoders are kept between the passes, so the strided pass starts with 101 as last token
    // and its first frame is blank: h goes from 8 to 15 in both modes.
    for (const bool strided : {false, true}) {
        const DecodeResult a = referenceDecoder.decodeWithEOU(encoderOutput(codes, strided), 0, 0, std::nullopt);
        const DecodeResult b = fusedDecoder.decodeWithEOU(encoderOutput(codes, strided), 0, 0, std::nullopt);
        EXPECT_EQ(a.tokenIds, b.tokenIds);
        EXPECT_EQ(a.tokenFrames, b.tokenFrames);
        EXPECT_EQ(a.eouDetected, b.eouDetected);
        EXPECT_TRUE(b.eouDetected);
        EXPECT_EQ(referenceDecoder.state().hState[0], fusedDecoder.state().hState[0]);
        EXPECT_EQ(referenceDecoder.state().cState[0], fusedDecoder.state().cState[0]);
    }
    EXPECT_EQ(fused.decoderCalls + fused.jointCalls, 0);
    EXPECT_EQ(fused.fusedCalls, reference.jointCalls);
    // The prediction network runs once for each joint call, including those answered by a blank.
    EXPECT_EQ(reference.decoderCalls, reference.jointCalls);
}

TEST(RnntDecoder, StridedEncoderOutputsReadLikeContiguousOnes) {
    Networks networks(words);
    // Both decoders may share one Networks object: the answers depend only on the inputs, and each
    // decoder keeps its own state.
    RnntDecoder a = networks.reference(), b = networks.reference();
    // Read as if contiguous, the strided array would give 3, 0, 0, 0, 77 for these five frames.
    const std::vector<int> codes{3, 0, 4, 4, 5};
    EXPECT_EQ(a.decodeWithEOU(encoderOutput(codes), 0, 0, std::nullopt).tokenIds,
              b.decodeWithEOU(encoderOutput(codes, true), 0, 0, std::nullopt).tokenIds);
}

TEST(RnntDecoder, ResetGivesZeroStatesAndTheBlankAsLastToken) {
    Networks networks(words);
    RnntDecoder decoder = networks.reference();
    // Moves the state away from its start (h = 2, last token 102), so that the reset has something
    // to undo.
    decoder.decodeWithEOU(encoderOutput({1, 2}), 0, 0, std::nullopt);
    decoder.resetState();
    // The number is written out instead of using blank, so a change of RnntDecoder::blankId is
    // noticed here.
    EXPECT_EQ(decoder.state().lastToken, 1026);
    for (const auto& array : {decoder.state().hState, decoder.state().cState}) {
        EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{1, 1, 640}));
        EXPECT_EQ(array.dataType(), MLMultiArrayDataType::float32);
        for (const float v : array.toFloats()) ASSERT_EQ(v, 0.0f);
    }
    // An encoder output of two dimensions has no frame axis and is refused; the kind of exception
    // is left open.
    EXPECT_THROW(decoder.decodeWithEOU(MLMultiArray({1, 4}, MLMultiArrayDataType::float32), 0, 0, std::nullopt), std::exception);
}

} // namespace
} // namespace kelvane
