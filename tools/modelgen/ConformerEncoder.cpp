/*
 * Writes a speech encoder as a chain of builder operations, working out each tensor's shape by
 * hand and adding up the arithmetic on the way. Net holds the builder, the configuration and the
 * one random generator that the weights are drawn from, so the order of its calls shapes the
 * numbers as well as the graph. The build function checks the configuration, subsamples the mel
 * input, lays down one table of relative positions, runs the layers over both and finally derives
 * the valid output length. No tensor is computed here: a Var stands for a value of the program
 * being written.
 */
#include "tools/modelgen/ConformerEncoder.h"

#include "platform/text/ConfigText.h"

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace tolvek::modelgen {

namespace {

// The 64-bit start value keeps the whole product in 64 bits. An empty shape gives 1.
std::int64_t product(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// Keeps shapes and the operation count while the network is written.
class Net {
public:
    Net(ModelBuilder& b, const ConformerEncoderConfig& c) : b_(b), c_(c), random_(c.seed) {}

    // Grows only in linear, matmul and the convolutions; biases, normalizations, activations and
    // softmax are left out.
    double flops = 0;

    // Draws evenly from -scale to scale. Callers pass one over the square root of the number of
    // inputs summed per output, so that outputs keep a similar size at any width.
    Var weights(const std::vector<std::int64_t>& shape, float scale, WeightStorage storage) {
        return b_.constant(random_.uniform(static_cast<std::size_t>(product(shape)), -scale, scale), shape, storage);
    }
    // Stays fp32 whatever storage the configuration asks for; biases and normalization parameters
    // come from here.
    Var values(const std::vector<std::int64_t>& shape, float lo, float hi) {
        return b_.constant(random_.uniform(static_cast<std::size_t>(product(shape)), lo, hi), shape, WeightStorage::fp32);
    }

    // The weight is laid out [out, in], and x may have any leading dimensions. Taking [1, 5, 16]
    // to width 32 counts 2 * 80 * 32 = 5120 operations.
    Var linear(const Var& x, std::int64_t out, bool bias) {
        const std::int64_t in = x.shape.back();
        Var w = weights({out, in}, 1.0f / std::sqrt(static_cast<float>(in)), c_.storage);
        auto shape = x.shape;
        shape.back() = out;
        flops += 2.0 * static_cast<double>(product(x.shape)) * static_cast<double>(out);
        std::vector<Arg> args{{"x", x}, {"weight", w}};
        if (bias) args.emplace_back("bias", values({out}, -0.05f, 0.05f));
        return b_.op("linear", args, OutType{ScalarType::fp32, shape});
    }

    Var unary(const std::string& op, const Var& x) { return b_.op(op, {{"x", x}}, OutType{ScalarType::fp32, x.shape}); }

    // The result takes the shape of the operand with more dimensions, or of x when the ranks are
    // equal. No broadcast shape is worked out, so that operand must already have the full result
    // shape.
    Var binary(const std::string& op, const Var& x, const Var& y) {
        return b_.op(op, {{"x", x}, {"y", y}}, OutType{ScalarType::fp32, x.shape.size() >= y.shape.size() ? x.shape : y.shape});
    }

    Var scale(const Var& x, float factor) { return binary("mul", x, b_.scalar(factor)); }

    Var layerNorm(const Var& x) {
        const std::int64_t d = x.shape.back();
        return b_.op("layer_norm",
                     {{"x", x},
                      {"axes", b_.ints({-1})},
                      {"gamma", values({d}, 0.9f, 1.1f)},
                      {"beta", values({d}, -0.05f, 0.05f)},
                      {"epsilon", b_.scalar(1e-5f)}},
                     OutType{ScalarType::fp32, x.shape});
    }

    // Output dimension i is input dimension perm[i]: [1, 16, 33] with {0, 2, 1} becomes [1, 33,
    // 16].
    Var transpose(const Var& x, const std::vector<std::int32_t>& perm) {
        std::vector<std::int64_t> shape;
        for (auto p : perm) shape.push_back(x.shape[static_cast<std::size_t>(p)]);
        return b_.op("transpose", {{"x", x}, {"perm", b_.ints(perm)}}, OutType{ScalarType::fp32, shape});
    }

    Var reshape(const Var& x, const std::vector<std::int64_t>& shape) {
        return b_.op("reshape", {{"x", x}, {"shape", b_.ints(std::vector<std::int32_t>(shape.begin(), shape.end()))}},
                     OutType{ScalarType::fp32, shape});
    }

    Var slice(const Var& x, const std::vector<std::int64_t>& begin, const std::vector<std::int64_t>& size) {
        return b_.op("slice_by_size",
                     {{"x", x},
                      {"begin", b_.ints(std::vector<std::int32_t>(begin.begin(), begin.end()))},
                      {"size", b_.ints(std::vector<std::int32_t>(size.begin(), size.end()))}},
                     OutType{ScalarType::fp32, size});
    }

    // Multiplies [.., t, k] by [.., k, n], or by [.., n, k] when transposeY is set, which is why n
    // is then read from the second-last dimension. Each output element costs k multiply-adds,
    // counted as 2 * k.
    Var matmul(const Var& x, const Var& y, bool transposeY) {
        auto shape = x.shape;
        const std::int64_t n = transposeY ? y.shape[y.shape.size() - 2] : y.shape.back();
        const std::int64_t k = x.shape.back();
        shape.back() = n;
        flops += 2.0 * static_cast<double>(product(shape)) * static_cast<double>(k);
        return b_.op("matmul", {{"x", x}, {"y", y}, {"transpose_x", b_.boolean(false)}, {"transpose_y", b_.boolean(transposeY)}},
                     OutType{ScalarType::fp32, shape});
    }

    // 2-D convolution, kernel 3, stride 2, padding 1 (depthwise when `depthwise`).
    Var conv2dStride2(const Var& x, std::int64_t out, bool depthwise) {
        const std::int64_t cin = x.shape[1];
        // A depthwise kernel sees one input channel, so the weight's second dimension becomes 1.
        // The output channels must then be a multiple of cin; the callers pass equal counts.
        const std::int64_t groups = depthwise ? cin : 1;
        Var w = weights({out, cin / groups, 3, 3}, 1.0f / std::sqrt(static_cast<float>(cin / groups * 9)), c_.storage);
        // Each side goes from n to (n - 1) / 2 + 1, rounding halves up: 33 becomes 17, 16 becomes
        // 8, and 1 stays 1, so no dimension reaches zero.
        std::vector<std::int64_t> shape{x.shape[0], out, (x.shape[2] + 2 - 3) / 2 + 1, (x.shape[3] + 2 - 3) / 2 + 1};
        flops += 2.0 * static_cast<double>(product(shape)) * static_cast<double>(cin / groups * 9);
        return b_.op("conv",
                     {{"x", x},
                      {"weight", w},
                      {"bias", values({out}, -0.05f, 0.05f)},
                      {"strides", b_.ints({2, 2})},
                      {"pad_type", b_.string("custom")},
                      {"pad", b_.ints({1, 1, 1, 1})},
                      {"dilations", b_.ints({1, 1})},
                      {"groups", b_.integer(static_cast<std::int32_t>(groups))}},
                     OutType{ScalarType::fp32, shape});
    }

    Var pointwise2d(const Var& x, std::int64_t out) {
        const std::int64_t cin = x.shape[1];
        Var w = weights({out, cin, 1, 1}, 1.0f / std::sqrt(static_cast<float>(cin)), c_.storage);
        auto shape = x.shape;
        shape[1] = out;
        flops += 2.0 * static_cast<double>(product(shape)) * static_cast<double>(cin);
        return b_.op("conv", {{"x", x}, {"weight", w}, {"bias", values({out}, -0.05f, 0.05f)}}, OutType{ScalarType::fp32, shape});
    }

    // Normalizes before the first projection and adds only half of the result to x, since each
    // layer runs this module twice.
    Var feedForward(const Var& x) {
        Var h = linear(layerNorm(x), c_.ffDim, true);
        h = unary("silu", h);
        h = linear(h, c_.dModel, true);
        return binary("add", x, scale(h, 0.5f));
    }

    Var attention(const Var& x, const Var& pos) {
        // The division is exact because validate requires heads to divide dModel. The position
        // table has p = 2 * t - 1 rows, one for each distance between two frames.
        const std::int64_t t = x.shape[1], d = c_.dModel, h = c_.heads, dk = d / h, p = pos.shape[1];
        Var n = layerNorm(x);
        auto heads = [&](const Var& v, std::int64_t len) { return transpose(reshape(v, {1, len, h, dk}), {0, 2, 1, 3}); };
        // The query stays [1, t, h, dk] for now, so that the [h, dk] biases below broadcast over
        // it; the heads move to the front only after they are added.
        Var q = reshape(linear(n, d, true), {1, t, h, dk});
        Var k = heads(linear(n, d, true), t);
        Var v = heads(linear(n, d, true), t);
        Var pe = heads(linear(pos, d, false), p);
        Var qu = transpose(binary("add", q, values({h, dk}, -0.05f, 0.05f)), {0, 2, 1, 3});
        Var qv = transpose(binary("add", q, values({h, dk}, -0.05f, 0.05f)), {0, 2, 1, 3});
        Var ac = matmul(qu, k, true);
        Var bd = matmul(qv, pe, true); // [1, h, t, p]
        // Relative shift: pad one column on the left, fold, drop the first row, unfold.
        Var left = b_.op("pad", {{"x", bd}, {"pad", b_.ints({0, 0, 0, 0, 0, 0, 1, 0})}}, OutType{ScalarType::fp32, {1, h, t, p + 1}});
        // Reinterprets the same elements in the same order, t rows of p + 1 as p + 1 rows of t. A
        // transpose here would break the shift.
        Var folded = reshape(left, {1, h, p + 1, t});
        // Dropping the first t elements moves each row one step further than the row before, so
        // entry (i, j) now comes from column t - 1 - i + j of bd, which holds position i - j. With
        // t = 3, row 0 reads columns 2, 3, 4 (positions 0, -1, -2) and row 2 reads columns 0, 1, 2
        // (positions 2, 1, 0).
        Var shifted = reshape(slice(folded, {0, 0, 1, 0}, {1, h, p, t}), {1, h, t, p});
        // Only the first t columns pair a query frame with a key frame; this also makes the shape
        // match ac.
        Var bdShifted = slice(shifted, {0, 0, 0, 0}, {1, h, t, t});
        Var scores = scale(binary("add", ac, bdShifted), 1.0f / std::sqrt(static_cast<float>(dk)));
        // From here to the end of the function this name hides the method weights.
        Var weights = b_.op("softmax", {{"x", scores}, {"axis", b_.integer(-1)}}, OutType{ScalarType::fp32, scores.shape});
        Var context = matmul(weights, v, false); // [1, h, t, dk]
        Var merged = reshape(transpose(context, {0, 2, 1, 3}), {1, t, d});
        return binary("add", x, linear(merged, d, true));
    }

    Var convolution(const Var& x) {
        const std::int64_t t = x.shape[1], d = c_.dModel;
        // Doubles the width so that the split gives two halves of d: one carries the values and
        // the other, through a sigmoid, gates them.
        Var h = linear(layerNorm(x), 2 * d, true);
        auto halves = b_.op("split", {{"x", h}, {"num_splits", b_.integer(2)}, {"axis", b_.integer(-1)}},
                            {OutType{ScalarType::fp32, {1, t, d}}, OutType{ScalarType::fp32, {1, t, d}}});
        Var glu = binary("mul", halves[0], unary("sigmoid", halves[1]));
        Var channels = transpose(glu, {0, 2, 1}); // [1, d, t]
        const std::int64_t k = c_.convKernel;
        Var w = weights({d, 1, k}, 1.0f / std::sqrt(static_cast<float>(k)), c_.storage);
        flops += 2.0 * static_cast<double>(d * t * k);
        // Padding (k - 1) / 2 on both sides keeps the frame count only for an odd k: 9 pads 4 and
        // 4, and t + 8 - 9 + 1 = t. The residual sum at the end relies on this.
        Var dw = b_.op("conv",
                       {{"x", channels},
                        {"weight", w},
                        {"bias", values({d}, -0.05f, 0.05f)},
                        {"pad_type", b_.string("custom")},
                        {"pad", b_.ints({static_cast<std::int32_t>((k - 1) / 2), static_cast<std::int32_t>((k - 1) / 2)})},
                        {"groups", b_.integer(static_cast<std::int32_t>(d))}},
                       OutType{ScalarType::fp32, {1, d, t}});
        // Mean and variance are written as constants, so nothing depends on a batch. The variance
        // is drawn from 0.5 upwards, which keeps it positive.
        Var bn = b_.op("batch_norm",
                       {{"x", dw},
                        {"mean", values({d}, -0.1f, 0.1f)},
                        {"variance", values({d}, 0.5f, 1.5f)},
                        {"gamma", values({d}, 0.9f, 1.1f)},
                        {"beta", values({d}, -0.05f, 0.05f)},
                        {"epsilon", b_.scalar(1e-5f)}},
                       OutType{ScalarType::fp32, {1, d, t}});
        Var act = transpose(unary("silu", bn), {0, 2, 1});
        return binary("add", x, linear(act, d, true));
    }

    ModelBuilder& b_;
    // A reference, so the configuration must outlive the Net.
    const ConformerEncoderConfig& c_;
    Random random_;
};

} // namespace

void ConformerEncoderConfig::validate() const {
    const auto require = [](bool holds, const char* field, const char* rule, int value) {
        if (!holds) throw std::invalid_argument(text::ruleText(std::string("ConformerEncoderConfig.") + field, rule, value));
    };
    require(layers >= 0, "layers", "at least 0", layers);
    require(dModel >= 1, "dModel", "at least 1", dModel);
    require(heads >= 1, "heads", "at least 1", heads);
    // Must come after the check on heads, as a head count of zero would otherwise be a division by
    // zero here.
    require(dModel % heads == 0, "dModel", "a multiple of heads", dModel);
    require(ffDim >= 1, "ffDim", "at least 1", ffDim);
    require(convKernel >= 1 && convKernel % 2 == 1, "convKernel", "odd and at least 1", convKernel);
    require(melBins >= 1, "melBins", "at least 1", melBins);
    require(frames >= 1, "frames", "at least 1", frames);
    require(subsamplingChannels >= 1, "subsamplingChannels", "at least 1", subsamplingChannels);
}

std::string ConformerEncoderConfig::description() const {
    return text::ConfigText("ConformerEncoderConfig")
        .field("layers", layers)
        .field("dModel", dModel)
        .field("heads", heads)
        .field("ffDim", ffDim)
        .field("convKernel", convKernel)
        .field("melBins", melBins)
        .field("frames", frames)
        .field("subsamplingChannels", subsamplingChannels)
        .field("storage", storage)
        .field("seed", seed)
        .str();
}

ConformerEncoderInfo buildConformerEncoder(ModelBuilder& b, const ConformerEncoderConfig& c) {
    // Comes before any operation is added, so a refused configuration leaves the builder
    // untouched.
    c.validate();
    Net net(b, c);
    const std::int64_t frames = c.frames;
    Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, c.melBins, frames});
    Var length = b.input("mel_length", MLMultiArrayDataType::int32, {1});

    // Subsampling: [1, mel, T] -> [1, 1, T, mel] -> three stride-2 convolutions.
    Var x = net.reshape(net.transpose(mel, {0, 2, 1}), {1, 1, frames, c.melBins});
    x = net.unary("relu", net.conv2dStride2(x, c.subsamplingChannels, false));
    x = net.unary("relu", net.pointwise2d(net.conv2dStride2(x, c.subsamplingChannels, true), c.subsamplingChannels));
    x = net.unary("relu", net.pointwise2d(net.conv2dStride2(x, c.subsamplingChannels, true), c.subsamplingChannels));
    // 1501 frames become 751, 376 and then 188.
    const std::int64_t t = x.shape[2];
    // Brings channels and mel bins side by side before joining them into one width per frame. With
    // the defaults 128 bins shrink to 16, giving 256 * 16 = 4096.
    x = net.reshape(net.transpose(x, {0, 2, 1, 3}), {1, t, x.shape[1] * x.shape[3]});
    x = net.scale(net.linear(x, c.dModel, true), std::sqrt(static_cast<float>(c.dModel)));

    // Sinusoidal relative positions t-1 ... -(t-1).
    const std::int64_t p = 2 * t - 1;
    std::vector<float> table(static_cast<std::size_t>(p * c.dModel));
    for (std::int64_t i = 0; i < p; ++i) {
        // Row i holds position t - 1 - i, falling from t - 1 to -(t - 1). The relative shift in
        // attention depends on this order.
        const double position = static_cast<double>(t - 1 - i);
        for (std::int64_t j = 0; j < c.dModel; j += 2) {
            const double rate = std::exp(-std::log(10000.0) * static_cast<double>(j) / static_cast<double>(c.dModel));
            table[static_cast<std::size_t>(i * c.dModel + j)] = static_cast<float>(std::sin(position * rate));
            // An odd width leaves the last sine without a cosine; writing one would spill into the
            // next row or, from the last row, past the end of the table.
            if (j + 1 < c.dModel)
                table[static_cast<std::size_t>(i * c.dModel + j + 1)] = static_cast<float>(std::cos(position * rate));
        }
    }
    // One constant serves all layers; each attention applies its own projection to it.
    Var pos = b.constant(table, {1, p, c.dModel}, WeightStorage::fp16, "pos_emb");

    for (int layer = 0; layer < c.layers; ++layer) {
        x = net.feedForward(x);
        x = net.attention(x, pos);
        x = net.convolution(x);
        x = net.feedForward(x);
        x = net.layerNorm(x);
    }
    Var encoder = b.op("transpose", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, OutType{ScalarType::fp32, {1, c.dModel, t}}, "encoder");
    b.output(encoder);

    // Valid frames after each stride-2 stage: (n + 2 - 3) / 2 + 1, three times.
    Var n = length;
    for (int stage = 0; stage < 3; ++stage) {
        // Works out (n - 1) / 2 + 1, equal to the convolution's size formula: 33 gives 17, 9 and
        // 5. With floor division a length of 0 stays 0, since -1 / 2 rounds down to -1.
        Var shifted = b.op("add", {{"x", n}, {"y", b.integer(-1)}}, OutType{ScalarType::int32, {1}});
        Var halved = b.op("floor_div", {{"x", shifted}, {"y", b.integer(2)}}, OutType{ScalarType::int32, {1}});
        // Only the last stage's result takes the name of the output.
        n = b.op("add", {{"x", halved}, {"y", b.integer(1)}}, OutType{ScalarType::int32, {1}}, stage == 2 ? "encoder_length" : "");
    }
    b.output(n);
    return {net.flops, static_cast<int>(t)};
}

} // namespace tolvek::modelgen
