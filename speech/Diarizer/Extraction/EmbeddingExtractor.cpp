/*
 * Turns one chunk of audio and a set of speaker masks into one embedding per mask. getEmbeddings
 * fills the waveform array once, then for each sufficiently active mask rewrites the mask array,
 * runs the model and has extractEmbeddingOptimized read row 0 of the output. Short audio and its
 * mask are repeated by the same doubling helper, so that speech and mask stay roughly in step
 * across the window. The model and the memory optimizer are set at construction and shared by all
 * calls.
 */
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"

#include "speech/Diarizer/Offline/DiarizerError.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace kelvane {

using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Repeats the first `filled` values forward until `values` is full, doubling each time.
void repeatForward(std::vector<float>& values, size_t filled) {
    // With nothing to repeat, each pass would copy zero values and the loop below would never end.
    if (filled == 0) return;
    while (filled < values.size()) {
        // Copying at most what is already filled keeps source and destination apart. For 3 values
        // in a vector of 10, the passes copy 3 and then 4, taking filled from 3 to 6 to 10.
        const size_t n = std::min(values.size() - filled, filled);
        std::copy_n(values.begin(), n, values.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += n;
    }
}

} // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, const MLMultiArray& waveform) const {
    const size_t n = audio.size();
    const size_t copied = std::min<size_t>(n, static_cast<size_t>(3 * windowSamples));
    // At least one full window is written, so short audio leaves no old samples in row 0. Audio of
    // 200000 samples gives 200000 values, the last 40000 of which run on past the first row. Empty
    // audio gives a window of zeros.
    std::vector<float> values(static_cast<size_t>(std::max<int64_t>(windowSamples, static_cast<int64_t>(copied))), 0.0f);
    std::copy_n(audio.begin(), copied, values.begin());
    if (n >= 1 && n < static_cast<size_t>(windowSamples)) repeatForward(values, n);
    memoryOptimizer_->optimizedCopy(values, waveform, 0, false);
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const MLMultiArray& output, int64_t speakerIndex) const {
    const int64_t offset = speakerIndex * embeddingSize;
    // Rows shorter than an embedding would splice the next row into this one.
    if (output.shape().size() >= 2 && output.shape().back() < embeddingSize)
        throw DiarizerError::processingFailed("Embedding output \"embedding\" holds " + std::to_string(output.shape().back()) +
                                              " values per row, needs " + std::to_string(embeddingSize));
    // The end of the requested row must lie inside the array: speaker 1 starts at value 256 and
    // needs 512 in total.
    if (speakerIndex < 0 || output.count() < offset + embeddingSize)
        throw DiarizerError::processingFailed("Embedding output \"embedding\" holds " + std::to_string(output.count()) +
                                              " values, needs " + std::to_string(offset + embeddingSize));
    // The view addresses the data by a flat offset and as float32, so padded arrays and other
    // element types take the slower loop, which converts each value.
    if (output.isContiguous() && output.dataType() == MLMultiArrayDataType::float32) {
        try {
            return memoryOptimizer_->createZeroCopyView(output, {embeddingSize}, offset).toFloats();
        } catch (const DiarizerError&) {
            // Falls back to reading element by element below.
        }
    }
    std::vector<float> embedding(static_cast<size_t>(embeddingSize));
    for (int64_t k = 0; k < embeddingSize; ++k) embedding[static_cast<size_t>(k)] = static_cast<float>(output[offset + k]);
    return embedding;
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    if (masks.empty()) return {};
    const size_t frames = masks[0].size();
    // Both arrays are allocated once and reused for every mask. The waveform is the same for all
    // speakers, while the mask array is cleared and refilled before each prediction.
    const MLMultiArray waveform = memoryOptimizer_->createAlignedArray({3, windowSamples}, MLMultiArrayDataType::float32);
    const MLMultiArray mask = memoryOptimizer_->createAlignedArray({3, static_cast<int64_t>(frames)}, MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, waveform);

    // Frames the real audio covers, rounded half up; the rest of the mask repeats them as
    // the waveform repeats the audio.
    const size_t realFrames = (frames * audio.size() + static_cast<size_t>(windowSamples / 2)) / static_cast<size_t>(windowSamples);
    // With 500 frames and 80000 samples, half a window, the quotient is 250, so frames 250 to 499
    // repeat the first 250. Audio longer than the window would give more frames than the mask has,
    // hence the minimum.
    const size_t m = std::min(frames, realFrames);

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    std::vector<float> row(frames);
    for (const auto& speakerMask : masks) {
        // Checked before the copy below, which reads up to m values from this mask. A mismatch
        // abandons the whole call, including embeddings already computed.
        if (speakerMask.size() != frames)
            throw DiarizerError::processingFailed("Speaker masks differ in length: " + std::to_string(speakerMask.size()) +
                                                  " against " + std::to_string(frames));
        // The threshold is compared with a sum over the frames, not a fraction: a mask of ones
        // over 12 frames has activity 12.
        const float activity = std::accumulate(speakerMask.begin(), speakerMask.end(), 0.0f);
        if (activity < minActivityThreshold) {
            // A zero vector holds the mask's place, so result k still belongs to mask k, and the
            // model run is saved.
            embeddings.emplace_back(static_cast<size_t>(embeddingSize), 0.0f);
            continue;
        }
        // Row 0 only; the padded stride of the array is honoured by the copy.
        reset(mask, 0.0);
        std::fill(row.begin(), row.end(), 0.0f);
        std::copy_n(speakerMask.begin(), m, row.begin());
        // If the audio is so short that m is 0, the row stays all zero.
        repeatForward(row, m);
        memoryOptimizer_->optimizedCopy(row, mask, 0, false);

        const ZeroCopyDiarizerFeatureProvider input({{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(mask)}});
        prefetchToNeuralEngine(waveform);
        prefetchToNeuralEngine(mask);
        const auto output = wespeakerModel_->prediction(input, tolvek::ml::MLPredictionOptions{});
        const auto value = output ? output->featureValue("embedding") : std::nullopt;
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) {
            embeddings.emplace_back(static_cast<size_t>(embeddingSize), 0.0f);
            continue;
        }
        // The speaker's mask went into row 0 of the input, so its embedding is row 0 of the
        // output.
        embeddings.push_back(extractEmbeddingOptimized(*array, 0));
    }
    return embeddings;
}

} // namespace kelvane
