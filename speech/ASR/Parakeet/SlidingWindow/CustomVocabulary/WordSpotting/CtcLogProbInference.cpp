// The inference half of CtcKeywordSpotter: 16 kHz audio through the mel-spectrogram and
// encoder models into a matrix of CTC log-probabilities.
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Parakeet/ASRError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kelvane {

namespace ml = tolvek::ml;

namespace {

// The natural logarithm of 2. logMeanExp subtracts it to turn the sum of two probabilities into
// their mean.
constexpr float ln2 = 0.6931472f;

// An output the model did not return gives nothing instead of an error, so computeWithStagedModels
// can fall back to another name or source before it gives up.
std::optional<ml::MLMultiArray> arrayOutput(const ml::MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

ml::MLMultiArray int32Scalar(std::int64_t value) {
    ml::MLMultiArray array({1}, ml::MLMultiArrayDataType::int32);
    array.set(0, static_cast<double>(value));
    return array;
}

// x / temperature (unless 1), then x - max - ln(sum exp(x - max)).
std::vector<float> logSoftmax(std::vector<float> row, float temperature) {
    // max_element on an empty row returns end(), which must not be dereferenced below.
    if (row.empty()) return row;
    if (temperature != 1.0f) {
        for (float& x : row) x /= temperature;
    }
    // With the maximum taken out, the largest exponent is 0, so exp cannot overflow on big finite
    // scores and the sum is at least 1. For {1000, 1000} the sum is 2 and both entries become
    // -0.693, that is ln 0.5.
    const float m = *std::max_element(row.begin(), row.end());
    double sum = 0;
    for (const float x : row) sum += std::exp(static_cast<double>(x) - static_cast<double>(m));
    const float logSum = static_cast<float>(std::log(sum));
    for (float& x : row) x = x - m - logSum;
    return row;
}

// A row of probabilities: every value non-negative and the sum within 1e-3 of 1.
bool isDistribution(const std::vector<float>& row) {
    double sum = 0;
    for (const float p : row) {
        // Written as a negated comparison so that a NaN, for which every comparison is false, also
        // rejects the row.
        if (!(p >= 0.0f)) return false;
        sum += p;
    }
    // An empty row sums to 0 and is therefore no distribution.
    return std::fabs(sum - 1.0) <= 1e-3;
}

// The average in the probability domain of two log-probability rows, over the shorter length.
std::vector<float> logMeanExp(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<float> result(n);
    for (std::size_t c = 0; c < n; ++c) {
        const float hi = std::max(a[c], b[c]);
        // When both entries are -inf, hi is -inf too and a[c] - hi would be NaN, so that case
        // returns hi directly. Otherwise ln 0.2 and ln 0.4 give ln 0.3, and a single -inf
        // contributes 0, which halves the other probability.
        result[c] =
            hi == -std::numeric_limits<float>::infinity() ? hi : hi + std::log(std::exp(a[c] - hi) + std::exp(b[c] - hi)) - ln2;
    }
    return result;
}

} // namespace

// Gives raw scores the same row treatment as makeLogProbs, but with the parameters passed in
// instead of the spotter's own. The input stays untouched because logSoftmax works on a copy of
// each row.
CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                                    float blankBias) {
    CtcLogProbMatrix rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        auto row = logSoftmax(raw, temperature);
        // The bias comes after normalisation, so with a non-zero bias the row's probabilities no
        // longer sum to 1. A blankId outside the row is ignored.
        if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size())
            row[static_cast<std::size_t>(blankId)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Builds the fixed-size audio input, taking rank and element type from the model's own
// description; a model that describes no "audio" array gets a one-dimensional float32 array.
// Samples beyond maxModelSamples are dropped, and validSamples reports how many were really
// copied.
ml::MLMultiArray CtcKeywordSpotter::prepareAudioArray(const float* samples, std::size_t count, std::int32_t& validSamples) const {
    std::vector<std::int64_t> shape{maxModelSamples};
    auto type = ml::MLMultiArrayDataType::float32;
    const auto& inputs = models_.melSpectrogram()->modelDescription().inputDescriptionsByName;
    if (const auto audio = inputs.find("audio"); audio != inputs.end() && audio->second.multiArrayConstraint) {
        if (audio->second.multiArrayConstraint->shape.size() == 2) shape = {1, maxModelSamples};
        if (audio->second.multiArrayConstraint->dataType == ml::MLMultiArrayDataType::float16)
            type = ml::MLMultiArrayDataType::float16;
    }
    // A new array is zero-filled: the elements past the valid samples read as silence.
    ml::MLMultiArray array(shape, type);
    validSamples = static_cast<std::int32_t>(std::min<std::size_t>(count, maxModelSamples));
    // A block copy is right only when the elements are 32-bit floats lying next to each other; a
    // float16 or padded array is filled element by element through set().
    if (type == ml::MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::copy_n(samples, validSamples, static_cast<float*>(array.dataPointer()));
    } else {
        for (std::int32_t i = 0; i < validSamples; ++i) array.set(i, samples[i]);
    }
    return array;
}

// Copies the encoder output into one row per frame and normalises each row. Only index 0 of the
// leading dimension is read, and the rank alone decides which axis is time and which is the class.
CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const ml::MLMultiArray& output, bool probabilities) const {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    std::int64_t frames = 0, classes = 0, frameStride = 0, classStride = 0;
    if (shape.size() == 3) { // [1, T, V]
        frames = shape[1];
        classes = shape[2];
        frameStride = strides[1];
        classStride = strides[2];
    } else if (shape.size() == 4) { // [1, V, 1, T]
        // Here the classes come before the frames. For a dense [1, 3, 1, 4] output the class
        // stride is 4 and the frame stride 1, so frame 2 of class 1 lies at offset 2 * 1 + 1 * 4 =
        // 6.
        classes = shape[1];
        frames = shape[3];
        classStride = strides[1];
        frameStride = strides[3];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + ml::shapeText(shape));
    }
    CtcLogProbMatrix rows;
    // An output with no frames or no classes gives an empty matrix, which computeWithStagedModels
    // reports as 0 frames with a frame duration of 0.
    if (frames < 1 || classes < 1) return rows;
    rows.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<float> row(static_cast<std::size_t>(classes));
        // Read through the strides: rows may be padded, the layout transposed, the
        // elements 16-bit.
        for (std::int64_t v = 0; v < classes; ++v)
            row[static_cast<std::size_t>(v)] = static_cast<float>(output.valueAtOffset(t * frameStride + v * classStride));
        // The flag only tells which output name was found, so each row is tested as well; a row
        // that is not a distribution is treated as raw scores.
        if (probabilities && isDistribution(row)) {
            // Already a softmax: its logarithm is the answer; a second softmax would
            // flatten the row towards -ln V.
            for (float& p : row) p = std::log(p);
            // Applying the temperature to logarithms raises each probability to the power 1 /
            // temperature and renormalises: {0.8, 0.2} at temperature 2 becomes about {0.667,
            // 0.333}.
            if (temperature != 1.0f) row = logSoftmax(std::move(row), temperature);
        } else {
            row = logSoftmax(std::move(row), temperature);
        }
        // Subtracted last, as in applyLogSoftmax, because a softmax after it would spread the
        // change over the other classes. A positive bias makes the blank less likely.
        if (blankBias != 0.0f && blankId_ >= 0 && blankId_ < classes) row[static_cast<std::size_t>(blankId_)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs one window through both models: audio to mel features, features to CTC output, output to
// log-probability rows. Rows that cover only padding are then cut, so the result describes the
// valid samples and not the full model window.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const float* samples, std::size_t count) const {
    std::int32_t valid = 0;
    const ml::MLMultiArray audio = prepareAudioArray(samples, count, valid);
    const ml::MLDictionaryFeatureProvider melInput(
        {{"audio", ml::MLFeatureValue(audio)}, {"audio_length", ml::MLFeatureValue(int32Scalar(valid))}});
    const auto mel = models_.melSpectrogram()->prediction(melInput);
    const auto features = arrayOutput(*mel, "melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    const auto& featureShape = features->shape();
    std::optional<std::int64_t> melLength;
    if (const auto length = arrayOutput(*mel, "mel_length"); length && length->count() > 0) {
        // A length that is no number at all counts as invalid.
        const double value = (*length)[0];
        // Casting a NaN, an infinity or a value beyond the 64-bit range to an integer is
        // undefined, so such lengths become 0 first; the check below then refuses them unless a
        // four-dimensional shape supplies the length.
        melLength = std::isfinite(value) && std::fabs(value) < 1e15 ? static_cast<std::int64_t>(value) : 0;
    } else if (!featureShape.empty()) {
        melLength = featureShape.back();
    }
    // For four-dimensional features the third dimension overrides both the reported mel_length and
    // the last-dimension fallback.
    if (featureShape.size() == 4) melLength = featureShape[2];
    if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    std::map<std::string, ml::MLFeatureValue> encoderInputs{{"melspectrogram_features", ml::MLFeatureValue(*features)},
                                                            {"mel_length", ml::MLFeatureValue(int32Scalar(*melLength))}};
    try {
        ml::MLMultiArray one({1, 1, 1, 1}, ml::MLMultiArrayDataType::float16);
        one.set(0, 1.0);
        encoderInputs.emplace("input_1", ml::MLFeatureValue(one));
    } catch (const std::exception&) {
        // The encoder runs without it.
    }
    const auto encoded = models_.encoder()->prediction(ml::MLDictionaryFeatureProvider(std::move(encoderInputs)));
    bool probabilities = false;
    // Raw scores are preferred; the second name is tried only when they are absent, and it sets
    // the flag that lets makeLogProbs take a plain logarithm.
    auto output = arrayOutput(*encoded, "ctc_head_raw_output");
    if (!output) {
        output = arrayOutput(*encoded, "ctc_head_output");
        probabilities = true;
    }
    if (!output)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    CtcLogProbResult result;
    result.logProbs = makeLogProbs(*output, probabilities);
    // Rows past the valid samples cover padding only.
    if (!result.logProbs.empty() && valid < maxModelSamples) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(result.logProbs.size());
        // Rounding up keeps a row that is only partly covered by audio. With a 240000-sample
        // window and 200 rows, each row spans 1200 samples, so 100000 valid samples give 83.33 and
        // 84 rows are kept. At least one row stays, even for no samples.
        const auto validFrames = static_cast<std::int64_t>(std::ceil(static_cast<double>(valid) / samplesPerFrame));
        const auto keep =
            std::max<std::int64_t>(1, std::min<std::int64_t>(static_cast<std::int64_t>(result.logProbs.size()), validFrames));
        result.logProbs.resize(static_cast<std::size_t>(keep));
    }
    result.totalFrames = static_cast<int>(result.logProbs.size());
    result.audioSamplesUsed = valid;
    // Derived from the rows that were kept, so the duration times the row count equals the valid
    // audio length: 100000 samples over 84 rows at 16 kHz is about 0.0744 s per row.
    result.frameDuration = result.totalFrames > 0 ? static_cast<double>(valid) / result.totalFrames / sampleRate : 0.0;
    return result;
}

// Splits audio into overlapping windows, runs each through computeWithStagedModels and joins the
// rows, averaging where two windows cover the same audio. The first window's frame duration is
// used for the whole result.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& audioSamples) const {
    const std::size_t n = audioSamples.size();
    constexpr std::size_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> chunks;
    // The first window runs even for empty audio. A window that stops short of n is followed by
    // one that starts stride samples later, still below n, so no later window is empty.
    for (std::size_t start = 0;; start += stride) {
        const std::size_t end = std::min(n, start + maxModelSamples);
        chunks.push_back(computeWithStagedModels(audioSamples.data() + start, end - start));
        if (end == n) break;
    }

    CtcLogProbResult result;
    // Without a positive duration the overlap cannot be converted into rows, so the result stays
    // empty.
    if (chunks.empty() || !(chunks.front().frameDuration > 0)) return result;
    const double frameDuration = chunks.front().frameDuration;
    // The overlap is assumed to span as many rows in both chunks as it does in the first.
    const auto overlapFrames = static_cast<std::size_t>((static_cast<double>(chunkOverlapSamples) / sampleRate) / frameDuration);
    CtcLogProbMatrix merged = std::move(chunks.front().logProbs);
    for (std::size_t c = 1; c < chunks.size(); ++c) {
        auto& rows = chunks[c].logProbs;
        const std::size_t frames = rows.size();
        if (frames == 0) continue;
        // The two limits keep the indexes inside both matrices. With 200 merged rows, an overlap
        // of 26 and a new chunk of 200, base is 174: merged rows 174 to 199 are averaged with new
        // rows 0 to 25, then new rows 26 to 199 are appended, giving 374.
        const std::size_t shared = std::min(merged.size(), overlapFrames);
        const std::size_t averaged = std::min(frames, shared);
        const std::size_t base = merged.size() - averaged;
        for (std::size_t j = 0; j < averaged; ++j) {
            auto row = logMeanExp(merged[base + j], rows[j]);
            // An empty mean arises when either row has no classes; the row already merged is then
            // kept.
            if (!row.empty()) merged[base + j] = std::move(row);
        }
        for (std::size_t j = shared; j < frames; ++j) merged.push_back(std::move(rows[j]));
    }
    result.totalFrames = static_cast<int>(merged.size());
    result.logProbs = std::move(merged);
    result.audioSamplesUsed = static_cast<std::int64_t>(n);
    result.frameDuration = frameDuration;
    return result;
}

} // namespace kelvane
