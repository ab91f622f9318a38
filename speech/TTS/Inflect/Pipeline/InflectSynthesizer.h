#pragma once

#include "speech/TTS/Inflect/Assets/InflectModelStore.h"
#include "speech/TTS/Inflect/InflectVariant.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane {

// One chunk of phoneme ids to 24 kHz samples: the encoder gives each id a prior mean and
// log deviation per channel and a log duration; the durations pick the smallest synthesizer
// bucket that holds them; a latent sampled from the prior with a seeded generator goes
// through the bucket's model; the audio is cut to the predicted length, faded at both ends
// and clamped. The same ids, settings and seed give the same latent.
//
//   encoder:      tokens int32 [1, 512] (ids, then the blank 0), x_mask float32 [1, 1, 512]
//                 (1 for the ids) -> m_p, logs_p (channel c, position i at c × 512 + i),
//                 logw (position i at i); outputs of 16, 32 or 64-bit floats
//   synthesizer:  z_p float32 [1, C, F] (channel c, frame u at c × F + u), y_mask float32
//                 [1, 1, F] (1 below the predicted total) -> audio, 256 samples per frame
//
// A value holding no state of its own: calls may run at once and share only the store's
// models.
class InflectSynthesizer {
public:
    InflectSynthesizer(std::shared_ptr<InflectModelStore> store, InflectVariant variant)
        : store_(std::move(store)), variant_(variant) {}

    // Throws inputProcessingFailed for an id count outside 1...512 or a zero total
    // duration, durationOverflow above 2048 frames, notInitialized without a loaded
    // encoder, predictionFailed for a failed prediction, a missing, mistyped or short output,
    // or a duration that is not finite or does not fit 64 bits; the store's errors pass.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    // The whole frames of the first `count` log durations: ceil(exp(logw[i]) / speed) in
    // 32-bit floats, at least 0. A scaled duration that is not finite or reaches 2^63 fails
    // with predictionFailed naming its position; a `logw` shorter than `count` fails too.
    static std::vector<std::int64_t> durations(const std::vector<float>& logw, std::size_t count, float speed);

    // The latent [C, F] sampled from the prior: frames are handed out to positions in turn
    // (position i owns the next durations[i] frames), and each frame's channels take the
    // next standard normal values e as m + noiseScale × (e × exp(logs)) of their position.
    // Frames past the durations stay 0. `means` and `logScales` hold C × 512 values; the
    // durations must sum to at most F.
    static std::vector<float> priorLatent(const std::vector<std::int64_t>& durations, const std::vector<float>& means,
                                          const std::vector<float>& logScales, std::int64_t channels, std::int64_t frames,
                                          float noiseScale, std::uint64_t seed);

    // Cuts `audio` to `totalFrames` × 256 samples when longer, fades min(N / 2, 120) samples
    // in at the start and out at the end, and clamps to [-1, 1]; a NaN sample becomes 0.
    static void finishAudio(std::vector<float>& audio, std::int64_t totalFrames);

    const std::shared_ptr<InflectModelStore>& store() const { return store_; }
    InflectVariant variant() const { return variant_; }

private:
    std::shared_ptr<InflectModelStore> store_;
    InflectVariant variant_;
};

} // namespace kelvane
