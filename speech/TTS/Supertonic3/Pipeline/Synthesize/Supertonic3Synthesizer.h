#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3ModelStore.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.h"
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.h"
#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

// Renders one chunk of text in one language and voice into mono float samples at the
// configuration's sample rate: duration predictor, text encoder, `totalSteps` runs of the
// vector estimator over a Gaussian latent, then the vocoder (tensors: Supertonic3ModelStore).
// Calls may run at once; each keeps its tensors to itself.
class Supertonic3Synthesizer {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0; // seconds, speed-adjusted
    };

    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor)
        : store_(std::move(store)), processor_(std::move(processor)) {}

    // `rng` draws the starting latent (the system's random source when empty). Code points
    // the indexer lacks reach the models as the padding id 0, with one warning giving their
    // count. A speed or predicted duration that is not finite, or a chunk longer than
    // Supertonic3LatentSampler::maxChunkSeconds, fails with inferenceFailed
    // ("duration_predictor") before any latent or audio is sized.
    Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style, std::int64_t totalSteps,
                 float speed, const Supertonic3LatentSampler::RandomSource& rng = {}) const;

    const AppLogger& logger() const { return logger_; }
    const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }
    const Supertonic3UnicodeProcessor& processor() const { return processor_; }

private:
    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
};

} // namespace kelvane
