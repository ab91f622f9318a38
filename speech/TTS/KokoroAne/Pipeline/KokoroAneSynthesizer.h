#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"

#include <cstdint>
#include <vector>

namespace kelvane {

class KokoroAneModelStore;

// Wall-clock milliseconds of each stage's model call.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    double& forStage(KokoroAneStage stage);
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples; // as the Tail stage returns them
    int sampleRate = 24000;
    std::int64_t encoderTokens = 0;  // ids passed in, boundary ids included
    std::int64_t acousticFrames = 0; // sum of the durations
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations; // per token, after rounding and bounding
    KokoroAneStageTimings timings;

    double durationSeconds() const { return static_cast<double>(samples.size()) / static_cast<double>(sampleRate); }
};

// Conversions between value arrays and model arrays. Arrays made here are contiguous;
// sources may have any strides and any of the four element types.
namespace KokoroAneArrays {
using tolvek::ml::MLMultiArray;
using Shape = std::vector<std::int64_t>;

MLMultiArray int32Array(const Shape& shape, const std::vector<std::int32_t>& values);
MLMultiArray float16Array(const Shape& shape, const std::vector<float>& values);
MLMultiArray float16Array(const Shape& shape, const MLMultiArray& source);
MLMultiArray float32Array(const Shape& shape, const std::vector<float>& values);
MLMultiArray float32Array(const Shape& shape, const MLMultiArray& source);
std::vector<float> readFloats(const MLMultiArray& array);
// As many strides as dimensions, and every dimension longer than 1 has the stride of a
// packed row-major layout (dimensions of size 0 or 1 may have any stride).
bool isContiguous(const MLMultiArray& array);
} // namespace KokoroAneArrays

// The acoustic core: phoneme ids and two style vectors through the seven stages to 24 kHz
// samples. Stateless; syntheses may run concurrently over one store.
namespace KokoroAneSynthesizer {

// Throws KokoroAneError (invalidVoicePack for style vectors not 128 long, modelNotLoaded
// for a stage the store lacks, predictionFailed, unexpectedOutputShape, nonFiniteModelOutput,
// acousticFramesExceedCap) or CancellationError when the calling task is cancelled, before
// the first stage, after each of the first six or inside a model call.
KokoroAneSynthesisResult synthesize(const std::vector<std::int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed, const KokoroAneModelStore& store);

// One whole frame count per token: non-finite values throw nonFiniteModelOutput; others are
// bounded to [1, 2000] and rounded half away from zero.
std::vector<std::int32_t> predictedDurations(const std::vector<float>& values);

} // namespace KokoroAneSynthesizer

} // namespace kelvane
