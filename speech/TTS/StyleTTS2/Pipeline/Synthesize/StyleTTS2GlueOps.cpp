/*
 * Turns per-token model outputs into per-frame arrays and mixes style vectors. Duration logits
 * become whole frame counts, the counts become a 0/1 matrix of tokens by frames, and multiplying
 * features by that matrix repeats a token's column over its frames. The transpose puts features
 * into the channels-first layout the product needs, and the shift delays the expanded result. The
 * functions share no state; they check sizes in 64-bit arithmetic before they allocate.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.h"

#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <cblas.h>

#include <climits>
#include <cmath>

namespace kelvane::StyleTTS2GlueOps {

using tolvek::ml::MLMultiArray;

namespace {

std::string pair(std::int64_t a, std::int64_t b) { return tolvek::ml::shapeText({a, b}); }

// rows x cols, or -1 when a dimension is negative or the product does not fit.
std::int64_t product(std::int64_t rows, std::int64_t cols) {
    std::int64_t count = 0;
    if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &count)) return -1;
    return count;
}

void requireCount(const std::string& stage, std::size_t count, std::int64_t rows, std::int64_t cols) {
    const std::int64_t expected = product(rows, cols);
    // The sign is tested first, since -1 cast to unsigned would become a huge count instead of a
    // clear failure.
    if (expected < 0 || static_cast<std::uint64_t>(expected) != count)
        throw StyleTTS2Error::invalidTensorShape(stage, pair(rows, cols) + " (" + std::to_string(expected) + " values)",
                                                 std::to_string(count) + " values");
}

} // namespace

// Checks the element count and the byte count for overflow separately, because a count that fits
// 64 bits may no longer fit once multiplied by the 4 bytes of a float. A caller that passes may
// multiply rows by cols without a further check.
void requireFrameArray(const std::string& stage, std::int64_t rows, std::int64_t cols) {
    const std::int64_t count = product(rows, cols);
    std::int64_t bytes = 0;
    if (count < 0 || __builtin_mul_overflow(count, static_cast<std::int64_t>(sizeof(float)), &bytes) ||
        bytes > StyleTTS2Constants::maxFrameArrayBytes)
        throw StyleTTS2Error::invalidTensorShape(
            stage, "at most " + std::to_string(StyleTTS2Constants::maxFrameArrayBytes) + " bytes per array", pair(rows, cols));
}

std::vector<std::int64_t> roundDurations(const MLMultiArray& logits) {
    const auto& shape = logits.shape();
    // A batch larger than 1 is accepted, but the offsets below leave out the batch index, so the
    // first entry is what gets read.
    if (shape.size() != 3 || shape[0] < 1)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", tolvek::ml::shapeText(shape));
    const std::int64_t tokens = shape[1], classes = shape[2];
    const auto& strides = logits.strides();
    std::vector<std::int64_t> durations;
    durations.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        // Three classes with logit 0 add 0.5 each: the sum 1.5 rounds to 2 frames. A sum of 0.3
        // rounds to 0 and is raised to 1, so no token vanishes from the alignment.
        float sum = 0.0f;
        for (std::int64_t j = 0; j < classes; ++j) {
            const float x = static_cast<float>(logits.valueAtOffset(i * strides[1] + j * strides[2]));
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        const float rounded = std::round(sum);
        // NaN compares false and takes the minimum; the sum never exceeds K, which counts
        // elements of an existing array, so it converts exactly enough.
        durations.push_back(rounded >= 2.0f ? static_cast<std::int64_t>(rounded) : 1);
    }
    return durations;
}

Alignment buildAlignmentMatrix(const std::vector<std::int64_t>& durations) {
    const auto tokens = static_cast<std::int64_t>(durations.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        if (durations[i] < 0)
            throw StyleTTS2Error::invalidTensorShape("alignment", "durations of at least 0",
                                                     std::to_string(durations[i]) + " at token " + std::to_string(i));
        // An overflowing total sticks at LLONG_MAX, as adding further durations overflows again or
        // adds 0. The size check after the loop then refuses it, so a wrapped total never reaches
        // the allocation.
        if (__builtin_add_overflow(total, durations[i], &total)) total = LLONG_MAX;
    }
    requireFrameArray("alignment", tokens, total);
    Alignment alignment;
    alignment.totalFrames = total;
    alignment.matrix.assign(static_cast<std::size_t>(tokens * total), 0.0f);
    std::int64_t start = 0;
    // The runs of ones follow one another without gap or overlap, so a column holds exactly one 1.
    // Durations {2, 1, 3} give the rows 110000, 001000 and 000111; a duration of 0 leaves its row
    // zero.
    for (std::int64_t i = 0; i < tokens; ++i) {
        float* row = alignment.matrix.data() + i * total;
        for (std::int64_t c = start; c < start + durations[static_cast<std::size_t>(i)]; ++c) row[c] = 1.0f;
        start += durations[static_cast<std::size_t>(i)];
    }
    return alignment;
}

std::vector<float> matmulAligned(const std::vector<float>& features, std::int64_t channels, std::int64_t realN,
                                 const std::vector<float>& alignment, std::int64_t totalFrames) {
    requireCount("matmul_aligned.features", features.size(), channels, realN);
    requireCount("matmul_aligned.alignment", alignment.size(), realN, totalFrames);
    // The BLAS interface takes int dimensions, so larger values must be refused before the
    // narrowing casts below.
    if (channels > INT_MAX || realN > INT_MAX || totalFrames > INT_MAX)
        throw StyleTTS2Error::invalidTensorShape("matmul_aligned", "dimensions of at most " + std::to_string(INT_MAX),
                                                 tolvek::ml::shapeText({channels, realN, totalFrames}));
    requireFrameArray("matmul_aligned", channels, totalFrames);
    std::vector<float> result(static_cast<std::size_t>(channels * totalFrames), 0.0f);
    // A sum over no tokens is zero, so the zero-filled result already stands. Returning here also
    // keeps leading dimensions of 0 away from BLAS, which requires at least 1.
    if (channels == 0 || totalFrames == 0 || realN == 0) return result;
    const int m = static_cast<int>(channels), k = static_cast<int>(realN), n = static_cast<int>(totalFrames);
    // Row-major leading dimensions are the row lengths: k for the features, n for the alignment
    // and the result.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, features.data(), k, alignment.data(), n, 0.0f, result.data(),
                n);
    return result;
}

std::vector<float> transposeLast2D(const std::vector<float>& x, std::int64_t rows, std::int64_t cols) {
    requireCount("transpose", x.size(), rows, cols);
    std::vector<float> result(x.size());
    // In a 2 x 3 input the value at row 0, column 2 moves from index 2 to index 2 * 2 + 0 = 4.
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c)
            result[static_cast<std::size_t>(c * rows + r)] = x[static_cast<std::size_t>(r * cols + c)];
    return result;
}

std::vector<float> hifiganShift(const std::vector<float>& x, std::int64_t channels, std::int64_t frames) {
    requireCount("hifigan_shift", x.size(), channels, frames);
    std::vector<float> result(x.size());
    // Frames a b c d become a a b c: the length stays and the last frame drops out. The test on
    // frames keeps the first read and write off an empty array.
    for (std::int64_t c = 0; c < channels && frames > 0; ++c) {
        const float* in = x.data() + c * frames;
        float* out = result.data() + c * frames;
        out[0] = in[0];
        for (std::int64_t t = 1; t < frames; ++t) out[t] = in[t - 1];
    }
    return result;
}

BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha, float beta) {
    const auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    const auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    if (sPred256.size() != dim || refS256.size() != dim)
        throw StyleTTS2Error::invalidTensorShape("style", std::to_string(dim) + " values per style vector",
                                                 std::to_string(sPred256.size()) + " predicted, " + std::to_string(refS256.size()) +
                                                     " reference");
    BlendedStyle blended;
    blended.ref128.resize(split);
    blended.s128.resize(dim - split);
    // A weight of 1 takes the prediction and 0 the reference. With alpha 0.3, a predicted 1.0 and
    // a reference 2.0 give 0.3 + 1.4 = 1.7. The second loop reads from `split` onwards but writes
    // from 0.
    for (std::size_t i = 0; i < split; ++i) blended.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    for (std::size_t i = 0; i < dim - split; ++i) blended.s128[i] = beta * sPred256[split + i] + (1.0f - beta) * refS256[split + i];
    return blended;
}

} // namespace kelvane::StyleTTS2GlueOps
