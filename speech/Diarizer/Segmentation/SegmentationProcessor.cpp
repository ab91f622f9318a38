/*
 * Turns a chunk of audio into per-frame activity of three local speakers. getSegments copies the
 * chunk into an aligned input array, runs the model and hands the "segments" array with its
 * declared shape to processSegmentsOptimized, which checks it and gathers the scores. Each frame's
 * winning class is then looked up in the powerset table and its speakers are set to 1. Decoding
 * uses an aligned buffer and switches to plain vectors when that buffer cannot be allocated.
 */
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include "speech/Diarizer/Offline/DiarizerError.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kelvane {

using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

using Scores = std::vector<std::vector<std::vector<float>>>;

// Index of the largest score; on equal scores the lowest index wins, and a NaN score
// never wins over a number.
int64_t firstArgmax(const std::vector<float>& frame) {
    // An empty frame would also give 0, so both decoders run checkedFrames first.
    size_t best = 0;
    // A leading NaN gives way to the first number after it: [NaN, 0.2, 0.5] gives 2. A frame of
    // nothing but NaN gives 0, the class without speakers.
    for (size_t k = 1; k < frame.size(); ++k)
        if (frame[k] > frame[best] || (std::isnan(frame[best]) && !std::isnan(frame[k]))) best = k;
    return static_cast<int64_t>(best);
}

// Frames of batch 0, after checking that every frame of every batch element holds the
// seven scores and no element is shorter than batch 0.
size_t checkedFrames(const Scores& scores) {
    const size_t frames = scores.empty() ? 0 : scores[0].size();
    for (const auto& batch : scores) {
        // Must come before the loop below, which indexes each element up to batch 0's frame count.
        if (batch.size() < frames)
            throw DiarizerError::processingFailed("Segmentation output \"segments\" has a batch element shorter than the first");
        for (size_t f = 0; f < frames; ++f)
            if (batch[f].size() != static_cast<size_t>(SegmentationProcessor::powersetClasses))
                throw DiarizerError::processingFailed("Segmentation output \"segments\" must have 7 classes, has " +
                                                      std::to_string(batch[f].size()));
    }
    return frames;
}

} // namespace

const std::array<std::vector<int>, SegmentationProcessor::powersetClasses>& SegmentationProcessor::powerset() {
    // The position is the model's class index, so the order must not change: no speaker, three
    // single speakers, three pairs. Three speakers at once have no class.
    static const std::array<std::vector<int>, powersetClasses> table = {std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
    return table;
}

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation"), memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {}

std::pair<BinarizedSegments, std::shared_ptr<MLFeatureProvider>> SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                                                    const MLModel& segmentationModel,
                                                                                                    int64_t chunkSize) const {
    if (chunkSize <= 0) throw DiarizerError::processingFailed("Segmentation chunk size must be positive");
    const MLMultiArray audio = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // first() needs a count within the span, hence the minimum: a longer chunk gives chunkSize
    // samples, a shorter one all it has.
    memoryOptimizer_->optimizedCopy(audioChunk.first(std::min<size_t>(audioChunk.size(), static_cast<size_t>(chunkSize))), audio, 0,
                                    true);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", tolvek::ml::MLFeatureValue(audio)}});
    prefetchToNeuralEngine(audio);
    auto output = segmentationModel.prediction(input, tolvek::ml::MLPredictionOptions{});
    // A missing provider, a missing feature and a feature that is not an array all end in the same
    // error below.
    const auto value = output ? output->featureValue("segments") : std::nullopt;
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw DiarizerError::processingFailed("Missing segments output from segmentation model");

    std::vector<int64_t> declared;
    // Without an array constraint the declared shape stays empty, and the frame count is then not
    // compared.
    const auto& outputs = segmentationModel.modelDescription().outputDescriptionsByName;
    if (auto it = outputs.find("segments"); it != outputs.end() && it->second.multiArrayConstraint)
        declared = it->second.multiArrayConstraint->shape;
    // The provider goes back with the activity, so the caller can still read the raw output.
    return {processSegmentsOptimized(*array, declared), output};
}

BinarizedSegments SegmentationProcessor::processSegmentsOptimized(const MLMultiArray& segments,
                                                                  const std::vector<int64_t>& declaredShape) const {
    const auto& shape = segments.shape();
    // Rank is checked first because the checks after it index axes 0 to 2.
    if (shape.size() < 3)
        throw DiarizerError::processingFailed("Segmentation output \"segments\" has rank " + std::to_string(shape.size()) +
                                              ", expected at least 3");
    if (shape[2] != powersetClasses)
        throw DiarizerError::processingFailed("Segmentation output \"segments\" must have 7 classes, has " + std::to_string(shape[2]));
    // With a declared shape of [1, 100, 7], 99 frames are refused while 101 are accepted.
    if (shape[0] < 1 || (declaredShape.size() >= 2 && shape[1] < declaredShape[1]))
        throw DiarizerError::processingFailed("Segmentation output \"segments\" has fewer frames than its declared shape");

    // Batch 0 read through the array's own strides, whatever layout the runtime returned.
    const auto& strides = segments.strides();
    const int64_t frames = shape[1];
    Scores scores(1, std::vector<std::vector<float>>(static_cast<size_t>(frames), std::vector<float>(powersetClasses)));
    // With strides [700, 7, 1], class 2 of frame 3 is read at offset 3 × 7 + 2 = 23.
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t c = 0; c < powersetClasses; ++c)
            scores[0][static_cast<size_t>(f)][static_cast<size_t>(c)] =
                static_cast<float>(segments.valueAtOffset(f * strides[1] + c * strides[2]));
    return powersetConversionOptimized(scores);
}

BinarizedSegments SegmentationProcessor::powersetConversionOptimized(const Scores& scores) const {
    // Checked outside the try, so the error for malformed scores reaches the caller directly and
    // does not start the fallback.
    const size_t frames = checkedFrames(scores);
    const auto batches = static_cast<int64_t>(scores.size());
    MLMultiArray decoded;
    try {
        decoded = memoryOptimizer_->createAlignedArray({batches, static_cast<int64_t>(frames), localSpeakers},
                                                       MLMultiArrayDataType::float32);
    } catch (const DiarizerError&) {
        // The fallback decodes by the same argmax and table, so callers get the same activity
        // either way.
        return powersetConversionFallback(scores);
    }
    // Rows of the aligned buffer are padded: every write goes through its strides.
    const auto& strides = decoded.strides();
    // Writes just the ones; the buffer must already hold zeros for the inactive speakers.
    for (int64_t b = 0; b < batches; ++b)
        for (size_t f = 0; f < frames; ++f)
            for (int speaker : powerset()[static_cast<size_t>(firstArgmax(scores[static_cast<size_t>(b)][f]))])
                decoded.setValueAtOffset(b * strides[0] + static_cast<int64_t>(f) * strides[1] + speaker * strides[2], 1.0);

    // Packing drops the row padding, so the floats run in batch, frame, speaker order without
    // gaps.
    MLMultiArray packed(decoded.shape(), MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(decoded, packed);
    const auto values = packed.toFloats();
    BinarizedSegments result(static_cast<size_t>(batches),
                             std::vector<std::vector<float>>(frames, std::vector<float>(localSpeakers, 0.0f)));
    // One running index is enough for packed data: with 10 frames per batch, speaker 1 of frame 2
    // in batch 1 is value (10 + 2) × 3 + 1 = 37.
    size_t k = 0;
    for (auto& batch : result)
        for (auto& frame : batch)
            for (auto& v : frame) v = values[k++];
    return result;
}

BinarizedSegments SegmentationProcessor::powersetConversionFallback(const Scores& scores) {
    // Repeated here because this method is public and can be called without the optimized path.
    const size_t frames = checkedFrames(scores);
    BinarizedSegments result(scores.size(), std::vector<std::vector<float>>(frames, std::vector<float>(localSpeakers, 0.0f)));
    // A winning class 5 stands for speakers 0 and 2 and gives the row [1, 0, 1].
    for (size_t b = 0; b < scores.size(); ++b)
        for (size_t f = 0; f < frames; ++f)
            for (int speaker : powerset()[static_cast<size_t>(firstArgmax(scores[b][f]))])
                result[b][f][static_cast<size_t>(speaker)] = 1.0f;
    return result;
}

} // namespace kelvane
