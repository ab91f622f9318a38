// The joint call's checks of what a compiled joint model returns.
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "tests/support/Subprocess.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::mil::ScalarType;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::Var;

// Picks which optional outputs the built joint declares; token_id and duration are part of it in
// each shape. The two top-K lengths are set separately, so a test can build one output of the pair
// alone or two of unequal length.
struct JointShape {
    bool tokenProb = true;
    int topKIds = 0;    // length, 0: no output
    int topKLogits = 0; // length, 0: no output
};

// A joint that answers token 7, probability 0.25 and bin 2 whatever it is given.
std::shared_ptr<tolvek::ml::MLModel> joint(const tolvek::testing::TempDir& dir, const JointShape& shape, const std::string& name) {
    ModelBuilder b;
    const Var encoder = b.input("encoder_step", MLMultiArrayDataType::float32, {1, 1024, 1});
    b.input("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1});
    // Takes one encoder value and multiplies it by 0. The outputs built from it are constants for
    // finite input, yet still depend on a model input.
    const Var zero = b.op("mul",
                          {{"x", b.op("slice_by_size", {{"x", encoder}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 1})}},
                                      OutType{ScalarType::fp32, {1, 1, 1}})},
                           {"y", b.scalar(0.0f)}},
                          OutType{ScalarType::fp32, {1, 1, 1}});
    // Adds the wanted value to zero, repeats it along the last axis and gives the output name to
    // the last op. Value 1.5 with length 3 becomes a {1, 1, 3} array of 1.5.
    const auto constant = [&](float value, ScalarType type, const std::string& output, std::int64_t length = 1) {
        Var v = b.op("add", {{"x", zero}, {"y", b.scalar(value)}}, OutType{ScalarType::fp32, {1, 1, 1}});
        if (length > 1)
            v = b.op("tile", {{"x", v}, {"reps", b.ints({1, 1, static_cast<int>(length)})}},
                     OutType{ScalarType::fp32, {1, 1, length}});
        // The sum is computed in fp32, so an integer output is cast as the last step: 7.0 becomes
        // 7.
        if (type == ScalarType::int32)
            v = b.op("cast", {{"x", v}, {"dtype", b.string("int32")}}, OutType{type, {1, 1, length}}, output);
        else v = b.op("identity", {{"x", v}}, OutType{type, {1, 1, length}}, output);
        b.output(v);
    };
    constant(7, ScalarType::int32, "token_id");
    if (shape.tokenProb) constant(0.25f, ScalarType::fp32, "token_prob");
    constant(2, ScalarType::int32, "duration");
    if (shape.topKIds) constant(3, ScalarType::int32, "top_k_ids", shape.topKIds);
    if (shape.topKLogits) constant(1.5f, ScalarType::fp32, "top_k_logits", shape.topKLogits);
    // The name must differ between joints that share one directory, since it alone decides where
    // the model is written.
    const auto path = std::filesystem::path(dir.path()) / (name + ".mlmodelc");
    b.write(path);
    return tolvek::ml::MLModel::load(path);
}

TEST(JointModel, OutputsAreCheckedAndTopKComesInPairs) {
    tolvek::testing::TempDir dir;
    // The contents of these arrays don't matter to the result, because the joint multiplies what
    // it reads by 0.
    const ReusableJointInputProvider input(MLMultiArray({1, 1024, 1}, MLMultiArrayDataType::float32),
                                           MLMultiArray({1, 640, 1}, MLMultiArrayDataType::float32));
    const MLMultiArray tokenId({1, 1, 1}, MLMultiArrayDataType::int32);
    const MLMultiArray probability({1, 1, 1}, MLMultiArrayDataType::float32);
    const MLMultiArray duration({1, 1, 1}, MLMultiArrayDataType::int32);
    TdtModelInference inference;
    const auto run = [&](const tolvek::ml::MLModel& model, bool topK) {
        return inference.runJoint(model, input, tokenId, probability, duration, topK);
    };
    // Turns an ASRError into its message, so success and failure compare as strings. An exception
    // of another type passes through and fails the test.
    const auto errorOf = [&](const tolvek::ml::MLModel& model, bool topK) -> std::string {
        try {
            run(model, topK);
        } catch (const ASRError& e) {
            return e.what();
        }
        return "no error";
    };

    const auto complete = joint(dir, {true, 3, 3}, "complete");
    const auto decision = run(*complete, true);
    EXPECT_EQ(decision.token, 7);
    EXPECT_FLOAT_EQ(decision.probability, 0.25f);
    EXPECT_EQ(decision.durationBin, 2);
    EXPECT_EQ(decision.topKIds, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(decision.topKLogits, (std::vector<float>{1.5f, 1.5f, 1.5f}));
    EXPECT_EQ(tokenId[0], 7) << "the output landed in the caller's backing";
    // The model still has both top-K outputs; the decision leaves them empty because the caller
    // didn't ask for them.
    EXPECT_FALSE(run(*complete, false).topKIds.has_value());

    const std::string prefix = "ASR processing failed: ";
    // A joint without one of the three outputs cannot even take its backing.
    EXPECT_THROW(run(*joint(dir, {false, 0, 0}, "noProbability"), false), std::exception);
    const auto idsOnly = joint(dir, {true, 2, 0}, "idsOnly");
    EXPECT_EQ(errorOf(*idsOnly, true), prefix + "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    // The same model passes when top-K isn't requested, so the pair check depends on the request
    // and not on the model's outputs alone.
    EXPECT_EQ(errorOf(*idsOnly, false), "no error");
    EXPECT_EQ(errorOf(*joint(dir, {true, 2, 3}, "uneven"), true), prefix + "Joint decision top-K length mismatch: 2 vs 3");
}

} // namespace
} // namespace kelvane
