/*
 * Generates small models whose answers can be worked out by hand, and tone recordings to feed
 * them. Audio goes through one network to per-frame class scores and through another to a log-mel
 * spectrum; per-frame weights then choose which spectrum frames are averaged into an embedding,
 * and a last network projects that embedding. The writers share the size constants below, and one
 * model's output shape is repeated as another's input, so a size has to change on both sides. The
 * tones and the detector kernels are built from the same voice fundamentals, which is what makes
 * the class scores predictable.
 */
#include "SyntheticDiarizer.h"

#include "tools/modelgen/ModelBuilder.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Ten seconds at 16 kHz.
constexpr int64_t kWindow = 160000;
constexpr int64_t kSegmentationFrames = 589;
constexpr int64_t kSegmentationKernel = 640; // (160000 − 640) / 271 + 1 = 589 frames
constexpr int32_t kSegmentationStride = 271;
constexpr int64_t kFftSize = 400;                                 // 25 ms
constexpr int32_t kHop = 160;                                     // 10 ms
constexpr int64_t kBins = kFftSize / 2 + 1;                       // 201
constexpr int64_t kFbankFrames = (kWindow - kFftSize) / kHop + 1; // 998
constexpr int64_t kMelBins = 80;
const double kPi = std::acos(-1.0);

// Dividing by n rather than n − 1 makes the window periodic: it is 0 at t = 0, 1 at n / 2, and its
// n values sum to n / 2.
double hann(int64_t t, int64_t n) { return 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(t) / static_cast<double>(n)); }

// The caller declares the output shape; nothing here derives it from the inputs. A −1 stands for
// the batch size where that may vary. The name matters for a model's final op, since that is how
// the output feature gets its name.
Var op(ModelBuilder& b, const std::string& type, const std::vector<Arg>& args, std::vector<int64_t> shape,
       const std::string& name = {}) {
    return b.op(type, args, OutType{ScalarType::fp32, std::move(shape)}, name);
}

// The target shape is given twice, as the op's operand and as the declared result, and the two
// must agree.
Var reshape(ModelBuilder& b, const Var& x, const std::vector<int32_t>& shape, std::vector<int64_t> declared) {
    return op(b, "reshape", {{"x", x}, {"shape", b.ints(shape)}}, std::move(declared));
}

// The two functions are inverses, so points evenly spaced in mel can be turned back into Hz. The
// top of the band, 8000 Hz, is about 2840 mel.
double melOf(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hzOf(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Triangular mel filters over the FFT bins, [80, 201].
std::vector<float> melFilters() {
    std::vector<float> filters(static_cast<size_t>(kMelBins * kBins), 0.0f);
    const double top = melOf(kSampleRate / 2.0);
    for (int64_t m = 0; m < kMelBins; ++m) {
        // The 80 triangles need 82 edge points, hence the division by 81. Neighbours overlap by
        // half: the centre of filter m is the left edge of filter m + 1.
        const double left = hzOf(top * static_cast<double>(m) / (kMelBins + 1));
        const double centre = hzOf(top * static_cast<double>(m + 1) / (kMelBins + 1));
        const double right = hzOf(top * static_cast<double>(m + 2) / (kMelBins + 1));
        for (int64_t k = 0; k < kBins; ++k) {
            // FFT bins lie 16000 / 400 = 40 Hz apart. The lowest filter spans roughly 0 to 45 Hz,
            // so bin 1 is the one bin that gives it weight.
            const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
            double w = 0.0;
            if (hz > left && hz <= centre) w = (hz - left) / (centre - left);
            if (hz > centre && hz < right) w = (right - hz) / (right - centre);
            filters[static_cast<size_t>(m * kBins + k)] = static_cast<float>(w);
        }
    }
    return filters;
}

// Linear interpolation of 589 weights onto 998 FBANK frames, as a [998, 589] matrix.
std::vector<float> interpolationMatrix() {
    std::vector<float> matrix(static_cast<size_t>(kFbankFrames * kSegmentationFrames), 0.0f);
    for (int64_t i = 0; i < kFbankFrames; ++i) {
        // Frames are matched by their centres. Frame 1 maps to 1.5 × 589 / 998 − 0.5 ≈ 0.385, so
        // it takes about 0.615 of weight 0 and 0.385 of weight 1. Frame 0 would land at −0.205 and
        // the last at 588.2, which is why the position is clamped.
        double x = (static_cast<double>(i) + 0.5) * kSegmentationFrames / kFbankFrames - 0.5;
        x = std::clamp(x, 0.0, static_cast<double>(kSegmentationFrames - 1));
        const auto left = static_cast<int64_t>(std::floor(x));
        const int64_t right = std::min<int64_t>(left + 1, kSegmentationFrames - 1);
        // Adding matters at the upper end, where `left` and `right` are both 588: the shares 1 and
        // 0 add up to 1, while a plain assignment would leave the 0. Each row therefore sums to 1.
        matrix[static_cast<size_t>(i * kSegmentationFrames + left)] += static_cast<float>(1.0 - (x - left));
        matrix[static_cast<size_t>(i * kSegmentationFrames + right)] += static_cast<float>(x - left);
    }
    return matrix;
}

// Layers of random int8 weights over x [..., width] (`widths` after the input), relu between
// them; the result times zero, added to `onto` (of the last width): weight and work without
// changing the answer.
Var addSilentLayers(ModelBuilder& b, const Var& x, const Var& onto, const std::vector<int64_t>& widths) {
    Random random(41);
    Var h = x;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const int64_t in = h.shape.back(), out = widths[i];
        auto shape = h.shape;
        shape.back() = out;
        // The bound shrinks with the input width (1/32 for 1024 inputs), so values do not grow
        // from layer to layer. They have to stay finite, because infinity times the zero below
        // would be NaN and spoil the answer.
        const float bound = 1.0f / std::sqrt(static_cast<float>(in));
        h = op(b, "linear",
               {{"x", h},
                {"weight", b.constant(random.uniform(static_cast<size_t>(in * out), -bound, bound), {out, in}, WeightStorage::int8)}},
               shape);
        if (i + 1 < widths.size()) h = op(b, "relu", {{"x", h}}, shape);
    }
    // In the embedding model `h` still has a frame axis, [1, 200, size], while `onto` is [1,
    // size]; averaging over the frames makes them match. In the segmentation model the ranks are
    // already equal.
    if (h.shape.size() > onto.shape.size())
        h = op(b, "reduce_mean", {{"x", h}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(false)}}, onto.shape);
    const Var silent = op(b, "mul", {{"x", h}, {"y", b.scalar(0.0f)}}, onto.shape);
    return op(b, "add", {{"x", onto}, {"y", silent}}, onto.shape);
}

} // namespace

// `voice` indexes both the tilts and the fundamentals, so it must be 0, 1 or 2. A start before
// zero is moved to zero, an end past the recording is cut off, and overlapping turns are summed.
std::vector<float> synthesizeMeeting(const std::vector<Turn>& turns, double durationSeconds) {
    // Each voice: its fundamental plus harmonics up to 1.6 kHz with its own spectral tilt.
    const double tilt[3] = {0.9, 0.6, 0.75};
    std::vector<float> samples(static_cast<size_t>(durationSeconds * kSampleRate), 0.0f);
    for (const auto& turn : turns) {
        const double f0 = kVoiceFundamentals[turn.voice];
        const auto first = static_cast<size_t>(std::max(0.0, turn.start) * kSampleRate);
        const auto last = std::min(samples.size(), static_cast<size_t>(turn.end * kSampleRate));
        for (size_t i = first; i < last; ++i) {
            // Time counts from the start of the recording, not of the turn, so a voice keeps its
            // phase from one turn to the next.
            const double t = static_cast<double>(i) / kSampleRate;
            double value = 0.0;
            double amplitude = 0.1;
            // Harmonic k has amplitude 0.1 · tilt^(k−1). The limit gives 14 harmonics for voice 0
            // (up to 1540 Hz), 9 for voice 1 and 5 for voice 2.
            for (int k = 1; k * f0 < 1600.0; ++k) {
                value += amplitude * std::sin(2.0 * kPi * k * f0 * t + 0.7 * k * (turn.voice + 1));
                amplitude *= tilt[turn.voice];
            }
            samples[i] += static_cast<float>(value);
        }
    }
    return samples;
}

std::vector<float> voiceBandKernels() {
    std::vector<float> kernels(static_cast<size_t>(6 * kSegmentationKernel));
    double windowSum = 0.0;
    for (int64_t t = 0; t < kSegmentationKernel; ++t) windowSum += hann(t, kSegmentationKernel);
    for (int v = 0; v < 3; ++v) {
        for (int64_t t = 0; t < kSegmentationKernel; ++t) {
            // A 640-sample Hann window has its first zeros 50 Hz either side of its centre. The
            // harmonic of another voice nearest to 170 and 270 Hz is 220 Hz, exactly 50 Hz from
            // both, so voices hardly leak into each other's bands.
            const double phase = 2.0 * kPi * kVoiceFundamentals[v] * static_cast<double>(t) / kSampleRate;
            // The window sums to 320, so the factor is 1/160. It makes up for the half lost when a
            // tone is multiplied by its own cosine or sine.
            const double w = hann(t, kSegmentationKernel) * 2.0 / windowSum;
            // Rows go cosine, sine, cosine, sine, voice by voice. The reshape in writeSegmentation
            // relies on this order.
            kernels[static_cast<size_t>((2 * v) * kSegmentationKernel + t)] = static_cast<float>(w * std::cos(phase));
            kernels[static_cast<size_t>((2 * v + 1) * kSegmentationKernel + t)] = static_cast<float>(w * std::sin(phase));
        }
    }
    return kernels;
}

// The kernels act as a filter bank: squared cosine and sine outputs add up to an energy per voice,
// whose logarithm goes through one linear layer to the class scores.
void writeSegmentation(const fs::path& bundle, Variant variant) {
    ModelBuilder b;
    // The batch axis takes 1 to 32 windows, which is why the shapes below begin with −1.
    const Var audio =
        b.input("audio", MLMultiArrayDataType::float32, {1, 1, kWindow}, ShapeFlex{{}, {{1, 32}, {1, 1}, {kWindow, kWindow}}});
    const Var weight = b.constant(voiceBandKernels(), {6, 1, kSegmentationKernel});
    const Var bands =
        op(b, "conv", {{"x", audio}, {"weight", weight}, {"strides", b.ints({kSegmentationStride})}}, {-1, 6, kSegmentationFrames});
    const Var power = op(b, "square", {{"x", bands}}, {-1, 6, kSegmentationFrames});
    // Channels 2v and 2v + 1 land together on axis 2, so summing that axis gives cos² + sin²,
    // which does not depend on the tone's phase.
    const Var pairs = reshape(b, power, {-1, 3, 2, static_cast<int32_t>(kSegmentationFrames)}, {-1, 3, 2, kSegmentationFrames});
    const Var energy =
        op(b, "reduce_sum", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.boolean(false)}}, {-1, 3, kSegmentationFrames});
    // The 1e-8 keeps the logarithm finite in silence, at about −18.4.
    const Var logEnergy = op(b, "log", {{"x", op(b, "add", {{"x", energy}, {"y", b.scalar(1e-8f)}}, {-1, 3, kSegmentationFrames})}},
                             {-1, 3, kSegmentationFrames});
    const Var frames = op(b, "transpose", {{"x", logEnergy}, {"perm", b.ints({0, 2, 1})}}, {-1, kSegmentationFrames, 3});
    // Additive powerset logits: a class's logit sums its voices' log-odds g·ln(e / θ),
    // θ = 1e-4 (a fundamental 40 dB below full scale); 7 classes, no three-voice class.
    const float gain = 2.0f;
    // A fundamental of amplitude 0.1 has energy 0.01 and scores 2·ln(0.01 / 1e-4) ≈ +9.2, while
    // silence scores about −18.4. Class 0 stays at 0, so it wins when no voice is positive, and a
    // pair wins when both of its voices are.
    const float offset = -gain * std::log(1e-4f);
    // The row number is the class index, so the order has to match what decode expects: class 3 is
    // speaker 2 alone, class 6 is speakers 1 and 2.
    const std::vector<std::vector<float>> members = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    std::vector<float> matrix, bias;
    for (const auto& row : members) {
        float count = 0.0f;
        for (float m : row) {
            matrix.push_back(gain * m);
            count += m;
        }
        bias.push_back(offset * count);
    }
    // The feature name belongs on the last op. The two variants that add an op below call this
    // layer "logits" to leave "segments" free, and realSize leaves it unnamed until its closing
    // identity.
    const std::string name =
        variant == Variant::segmentationSingleWindow || variant == Variant::segmentationFlatOutput ? "logits" : "segments";
    Var segments = op(b, "linear", {{"x", frames}, {"weight", b.constant(matrix, {7, 3})}, {"bias", b.constant(bias, {7})}},
                      {-1, kSegmentationFrames, 7}, variant == Variant::realSize ? "" : name);
    if (variant == Variant::realSize) {
        // From 3 inputs these widths need 768 + 262,144 + 1,048,576 + 7,168 weights, about 1.3
        // million.
        segments = addSilentLayers(b, frames, segments, {256, 1024, 1024, 7});
        segments = op(b, "identity", {{"x", segments}}, {-1, kSegmentationFrames, 7}, name);
    }
    if (variant == Variant::segmentationSingleWindow) {
        // Averaging over the batch axis and keeping it gives one window however many went in.
        segments = op(b, "reduce_mean", {{"x", segments}, {"axes", b.ints({0})}, {"keep_dims", b.boolean(true)}},
                      {1, kSegmentationFrames, 7}, "segments");
    } else if (variant == Variant::segmentationFlatOutput) {
        segments = op(b, "reshape", {{"x", segments}, {"shape", b.ints({-1, 7})}}, {-1, 7}, "segments");
    }
    b.output(segments);
    b.write(bundle);
}

// Computes the spectrum as a convolution: each kernel is one windowed cosine or sine of the
// transform, and a stride of 160 moves it on by 10 ms. Unlike the segmentation model it takes
// exactly one window.
void writeFbank(const fs::path& bundle, Variant variant) {
    ModelBuilder b;
    const Var audio =
        b.input(variant == Variant::fbankWithoutAudio ? "samples" : "audio", MLMultiArrayDataType::float32, {1, 1, kWindow});
    std::vector<float> kernels(static_cast<size_t>(2 * kBins * kFftSize));
    for (int64_t k = 0; k < kBins; ++k) {
        for (int64_t t = 0; t < kFftSize; ++t) {
            const double phase = 2.0 * kPi * static_cast<double>(k * t) / kFftSize;
            // All 201 cosines come first and then all 201 sines, so the reshape below splits the
            // channels as {2, bins} and sums over axis 1. The segmentation kernels are interleaved
            // instead, so the two layouts cannot be swapped.
            kernels[static_cast<size_t>(k * kFftSize + t)] = static_cast<float>(hann(t, kFftSize) * std::cos(phase));
            kernels[static_cast<size_t>((kBins + k) * kFftSize + t)] = static_cast<float>(hann(t, kFftSize) * std::sin(phase));
        }
    }
    const Var spectrum =
        op(b, "conv", {{"x", audio}, {"weight", b.constant(kernels, {2 * kBins, 1, kFftSize})}, {"strides", b.ints({kHop})}},
           {1, 2 * kBins, kFbankFrames});
    const Var squared = op(b, "square", {{"x", spectrum}}, {1, 2 * kBins, kFbankFrames});
    const Var parts =
        reshape(b, squared, {1, 2, static_cast<int32_t>(kBins), static_cast<int32_t>(kFbankFrames)}, {1, 2, kBins, kFbankFrames});
    const Var power =
        op(b, "reduce_sum", {{"x", parts}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(false)}}, {1, kBins, kFbankFrames});
    // The linear layer works on the last axis, so the bins are moved there for the mel filters and
    // the result is turned back to [1, 80, 998], the shape the embedding model takes.
    const Var byFrame = op(b, "transpose", {{"x", power}, {"perm", b.ints({0, 2, 1})}}, {1, kFbankFrames, kBins});
    const Var mel =
        op(b, "linear", {{"x", byFrame}, {"weight", b.constant(melFilters(), {kMelBins, kBins})}}, {1, kFbankFrames, kMelBins});
    const Var logMel = op(b, "log", {{"x", op(b, "add", {{"x", mel}, {"y", b.scalar(1e-6f)}}, {1, kFbankFrames, kMelBins})}},
                          {1, kFbankFrames, kMelBins});
    b.output(op(b, "transpose", {{"x", logMel}, {"perm", b.ints({0, 2, 1})}}, {1, kMelBins, kFbankFrames}, "fbank_features"));
    b.write(bundle);
}

// Frames with zero weight drop out of the mean, so the embedding describes only the speech
// selected by `weights`. The steps after the mean are fixed linear maps, so equal mean spectra
// give equal embeddings.
void writeEmbedding(const fs::path& bundle, Variant variant) {
    ModelBuilder b;
    const Var features = b.input("fbank_features", MLMultiArrayDataType::float32, {1, kMelBins, kFbankFrames});
    const Var weights = b.input("weights", MLMultiArrayDataType::float32, {1, kSegmentationFrames});
    // Weights onto the FBANK frames, normalised to sum 1, then the weighted mean spectrum.
    const Var frameWeights =
        op(b, "linear", {{"x", weights}, {"weight", b.constant(interpolationMatrix(), {kFbankFrames, kSegmentationFrames})}},
           {1, kFbankFrames});
    const Var total = op(b, "reduce_sum", {{"x", frameWeights}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(true)}}, {1, 1});
    // The small term keeps all-zero weights from dividing by zero; the mean spectrum is then zero
    // rather than NaN.
    const Var normalised = op(
        b, "real_div", {{"x", frameWeights}, {"y", op(b, "add", {{"x", total}, {"y", b.scalar(1e-6f)}}, {1, 1})}}, {1, kFbankFrames});
    const Var column = reshape(b, normalised, {1, static_cast<int32_t>(kFbankFrames), 1}, {1, kFbankFrames, 1});
    const Var meanSpectrum = op(b, "matmul", {{"x", features}, {"y", column}}, {1, kMelBins, 1});
    const Var spectrum = reshape(b, meanSpectrum, {1, static_cast<int32_t>(kMelBins)}, {1, kMelBins});
    // Local contrast along the mel axis (each bin minus the mean of its 7 neighbours):
    // the harmonic comb of the voice stays, its level and tilt go.
    std::vector<float> contrast(static_cast<size_t>(kMelBins * kMelBins), 0.0f);
    for (int64_t m = 0; m < kMelBins; ++m) {
        // The neighbourhood shrinks at the edges: row 0 averages bins 0 to 3 at 1/4 each, an inner
        // row seven bins at 1/7. With the 1 added on the diagonal each row sums to zero, so a
        // louder recording, which adds about the same constant to each log-mel bin, gives nearly
        // the same result.
        const int64_t lo = std::max<int64_t>(0, m - 3), hi = std::min<int64_t>(kMelBins - 1, m + 3);
        for (int64_t k = lo; k <= hi; ++k) contrast[static_cast<size_t>(m * kMelBins + k)] -= 1.0f / static_cast<float>(hi - lo + 1);
        contrast[static_cast<size_t>(m * kMelBins + m)] += 1.0f;
    }
    const Var shape = op(b, "linear", {{"x", spectrum}, {"weight", b.constant(contrast, {kMelBins, kMelBins})}}, {1, kMelBins});
    // The PLDA model below accepts 256 values, so 128 does not fit it.
    const int64_t size = variant == Variant::embeddingShort ? 128 : 256;
    Random random(17);
    const std::string name = variant == Variant::embeddingRenamed ? "vector" : "embedding";
    Var embedding =
        op(b, "linear",
           {{"x", shape}, {"weight", b.constant(random.uniform(static_cast<size_t>(size * kMelBins), -1.0f, 1.0f), {size, kMelBins})}},
           {1, size}, variant == Variant::realSize ? "" : name);
    if (variant == Variant::realSize) {
        // Over the first 200 frames (2 s), about the work of a real embedding network.
        const Var byFrame = op(b, "transpose", {{"x", features}, {"perm", b.ints({0, 2, 1})}}, {1, kFbankFrames, kMelBins});
        const Var head = op(b, "slice_by_size",
                            {{"x", byFrame}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 200, static_cast<int32_t>(kMelBins)})}},
                            {1, 200, kMelBins});
        // From 80 inputs these widths need 81,920 + 2,097,152 + 4,194,304 + 524,288 weights, about
        // 6.9 million.
        embedding = addSilentLayers(b, head, embedding, {1024, 2048, 2048, size});
        embedding = op(b, "identity", {{"x", embedding}}, {1, size}, name);
    }
    b.output(embedding);
    b.write(bundle);
}

// Projects 1 to 32 embeddings at once. Each row is normalised on its own, so a result does not
// depend on the rest of the batch.
void writePldaRho(const fs::path& bundle, Variant variant) {
    ModelBuilder b;
    const Var embeddings = b.input("embeddings", MLMultiArrayDataType::float32, {1, 256}, ShapeFlex{{}, {{1, 32}, {256, 256}}});
    const int64_t size = variant == Variant::pldaShortRho ? 64 : 128;
    Random random(29);
    const Var projected =
        op(b, "linear",
           {{"x", embeddings}, {"weight", b.constant(random.uniform(static_cast<size_t>(size * 256), -1.0f, 1.0f), {size, 256})}},
           {-1, size});
    // Length-normalised, then scaled so that the speaker differences live in the leading
    // dimensions, where psi (the between-speaker variance) is large, as in a trained PLDA.
    const Var norm = op(b, "reduce_l2_norm", {{"x", projected}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(true)}}, {-1, 1});
    const Var unit =
        op(b, "real_div", {{"x", projected}, {"y", op(b, "add", {{"x", norm}, {"y", b.scalar(1e-6f)}}, {-1, 1})}}, {-1, size});
    std::vector<float> scale(static_cast<size_t>(size), 1.0f);
    // These 16 dimensions are the ones syntheticPsi gives large values, so the two counts must
    // change together. After the unit length above, a leading value can reach 40 and a later one
    // at most 1.
    for (size_t d = 0; d < 16 && d < scale.size(); ++d) scale[d] = 40.0f;
    b.output(op(b, "mul", {{"x", unit}, {"y", b.constant(scale, {size})}}, {-1, size},
                variant == Variant::pldaRenamed ? "projection" : "rho"));
    b.write(bundle);
}

// The values run 50, 49, … 35 over the first 16 dimensions and are 0.05 after that. The length of
// 128 equals the width of rho in the regular model.
std::vector<float> syntheticPsi() {
    std::vector<float> psi(128);
    // Large between-speaker variances in the leading dimensions, next to none in the rest.
    for (size_t d = 0; d < psi.size(); ++d) psi[d] = d < 16 ? 50.0f - static_cast<float>(d) : 0.05f;
    return psi;
}

void writePldaParameters(const fs::path& file, const std::vector<float>& psi) {
    std::string bytes(psi.size() * 4, '\0');
    for (size_t i = 0; i < psi.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &psi[i], 4);
        // Shifting writes the low byte first whatever the host's byte order. 1.0f has the bits
        // 0x3F800000, becomes the bytes 00 00 80 3F and is encoded as AACAPw==.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Three bytes become four characters. In a last group that falls short, the absent bytes count
    // as zero bits and their characters are replaced by '='. The 128 floats make 512 bytes, that
    // is 170 full groups and two bytes over: 684 characters ending in one '='.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t chunk = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<uint8_t>(bytes[i + 2]);
        text += alphabet[(chunk >> 18) & 63];
        text += alphabet[(chunk >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(chunk >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[chunk & 63] : '=';
    }
    // The braces around `psi.size()` make "shape" a one-element array, [128], rather than a bare
    // number. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(file) << nlohmann::json{{"tensors", {{"psi", {{"data_base64", text}, {"shape", {psi.size()}}}}}}}.dump();
}

// The same variant goes to each model writer, and a writer acts only on the values it checks for.
// A faulty variant therefore changes one model and leaves the others regular, while realSize
// enlarges both segmentation and embedding. The parameter file is the same for all variants.
void writeDiarizerRepository(const fs::path& modelsDirectory, Variant variant) {
    const fs::path folder = modelsDirectory / "speaker-diarization";
    fs::create_directories(folder);
    writeSegmentation(folder / "Segmentation.mlmodelc", variant);
    writeFbank(folder / "FBank.mlmodelc", variant);
    writeEmbedding(folder / "Embedding.mlmodelc", variant);
    writePldaRho(folder / "PldaRho.mlmodelc", variant);
    writePldaParameters(folder / "plda-parameters.json", syntheticPsi());
}

} // namespace kelvane::testing
