/*
 * Builds small segmentation and embedding bundles directly from tensor operations, with no
 * training. The models built here share a front end that measures each voice's band energy in 589
 * frames; segmentation turns it into class scores, and the embedding averages it under a mask and
 * projects its logarithm. The good segmentation comes from the offline fixture's writer instead,
 * and the other variants change an output's size or name to trigger the diarizer's checks.
 */
#include "OnlineSyntheticModels.h"

#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"
#include "tools/modelgen/ModelBuilder.h"

#include <cmath>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

constexpr int64_t kWindow = 160000;
constexpr int64_t kFrames = 589;
constexpr int64_t kKernel = 640; // (160000 − 640) / 271 + 1 = 589 frames
constexpr int32_t kStride = 271;

Var op(ModelBuilder& b, const std::string& type, const std::vector<Arg>& args, std::vector<int64_t> shape,
       const std::string& name = {}) {
    return b.op(type, args, OutType{ScalarType::fp32, std::move(shape)}, name);
}

// Band energy of each voice per frame: [rows, 3, 589].
Var bandEnergy(ModelBuilder& b, const Var& audio, int64_t rows) {
    const Var bands =
        op(b, "conv", {{"x", audio}, {"weight", b.constant(voiceBandKernels(), {6, 1, kKernel})}, {"strides", b.ints({kStride})}},
           {rows, 6, kFrames});
    // Each voice has two kernels: channels 2v and 2v + 1 are squared here and added below, so
    // channels 2 and 3 give the energy of voice 1.
    const Var power = op(b, "square", {{"x", bands}}, {rows, 6, kFrames});
    const Var pairs =
        op(b, "reshape", {{"x", power}, {"shape", b.ints({static_cast<int32_t>(rows), 3, 2, static_cast<int32_t>(kFrames)})}},
           {rows, 3, 2, kFrames});
    return op(b, "reduce_sum", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.boolean(false)}}, {rows, 3, kFrames});
}

} // namespace

void writeOnlineSegmentation(const fs::path& bundle, OnlineVariant variant) {
    if (variant == OnlineVariant::good) {
        writeSegmentation(bundle);
        return;
    }
    ModelBuilder b;
    const Var audio = b.input("audio", MLMultiArrayDataType::float32, {1, 1, kWindow});
    const Var energy = bandEnergy(b, audio, 1);
    const Var frames = op(b, "transpose", {{"x", energy}, {"perm", b.ints({0, 2, 1})}}, {1, kFrames, 3});
    const int64_t classes = variant == OnlineVariant::segmentationEightClasses ? 8 : 7;
    const std::string name = variant == OnlineVariant::segmentationRenamed ? "logits" : "segments";
    // With all weights at 1, the classes of a frame get equal scores. That is enough for bundles
    // that are to be refused for their shape or output name.
    const Var scores = op(
        b, "linear", {{"x", frames}, {"weight", b.constant(std::vector<float>(static_cast<size_t>(classes * 3), 1.0f), {classes, 3})}},
        {1, kFrames, classes}, name);
    b.output(scores);
    b.write(bundle);
}

void writeOnlineEmbedding(const fs::path& bundle, OnlineVariant variant) {
    ModelBuilder b;
    const Var waveform = b.input("waveform", MLMultiArrayDataType::float32, {3, kWindow});
    const Var mask = b.input("mask", MLMultiArrayDataType::float32, {3, kFrames});
    const Var rows = op(b, "reshape", {{"x", waveform}, {"shape", b.ints({3, 1, static_cast<int32_t>(kWindow)})}}, {3, 1, kWindow});
    const Var energy = bandEnergy(b, rows, 3);
    // The middle dimension of 1 lets one mask row apply to all three voices of its waveform row.
    const Var weights = op(b, "reshape", {{"x", mask}, {"shape", b.ints({3, 1, static_cast<int32_t>(kFrames)})}}, {3, 1, kFrames});
    const Var weighted = op(b, "mul", {{"x", energy}, {"y", weights}}, {3, 3, kFrames});
    const Var sum = op(b, "reduce_sum", {{"x", weighted}, {"axes", b.ints({2})}, {"keep_dims", b.boolean(false)}}, {3, 3});
    const Var count = op(b, "reduce_sum", {{"x", mask}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(true)}}, {3, 1});
    // The small term keeps an empty mask from dividing by zero: 0 / 1e-6 is 0, and the 1e-6 in the
    // next step keeps the logarithm finite, at about −13.8.
    const Var mean = op(b, "real_div", {{"x", sum}, {"y", op(b, "add", {{"x", count}, {"y", b.scalar(1e-6f)}}, {3, 1})}}, {3, 3});
    const Var level = op(b, "log", {{"x", op(b, "add", {{"x", mean}, {"y", b.scalar(1e-6f)}}, {3, 3})}}, {3, 3});
    // Each voice owns a block of the values: its log energy against the other two, so a
    // voice points its own way whatever its level.
    const int64_t size = variant == OnlineVariant::embeddingShort ? 128 : 256;
    std::vector<float> projection(static_cast<size_t>(size * 3), -1.0f);
    // k * 3 / size picks the voice: of 256 values, 0–85 belong to voice 0, 86–170 to voice 1 and
    // 171–255 to voice 2. The weights 2, −1, −1 add up to 0, so a gain added equally to the three
    // logs cancels: logs 5, 1, 1 give 8, −4, −4, and so do 6, 2, 2.
    for (int64_t k = 0; k < size; ++k) projection[static_cast<size_t>(k * 3 + (k * 3 / size))] = 2.0f;
    std::vector<float> bias(static_cast<size_t>(size), 0.0f);
    const Var embedding =
        op(b, "linear", {{"x", level}, {"weight", b.constant(projection, {size, 3})}, {"bias", b.constant(bias, {size})}}, {3, size},
           "embedding");
    b.output(embedding);
    b.write(bundle);
}

} // namespace kelvane::testing
