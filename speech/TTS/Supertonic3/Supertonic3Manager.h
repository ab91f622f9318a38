#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3ModelStore.h"
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.h"
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.h"
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"
#include "speech/TTS/Supertonic3/Supertonic3Voice.h"
#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Multilingual text in, mono float samples out (44100 Hz with the default configuration).
// The text is cut into chunks (57 characters for Korean and Japanese, 70 otherwise), each
// chunk is rendered by the synthesizer, and the chunks are joined with short silences.
// Ready exactly while a synthesizer is held: after a successful `initialize`, until `cleanup`.
class Supertonic3Manager {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0; // seconds: the chunks' predicted durations plus one silence per gap
    };

    Supertonic3Manager(std::optional<std::filesystem::path> directory, tolvek::ml::MLComputeUnits computeUnits,
                       Supertonic3VectorEstimator vectorEstimator);

    // A manager with these values, initialised; initialize's failure passes through.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                 tolvek::ml::MLComputeUnits computeUnits,
                                                                 Supertonic3VectorEstimator vectorEstimator);

    bool isAvailable() const;

    // Downloads what is missing, loads the models and reads the unicode indexer; does
    // nothing when ready. On failure the manager stays as it was.
    void initialize();

    // `rng` draws every chunk's starting latent (the system's random source when empty).
    // A `silenceDuration` that is not finite or longer than 600 s is refused with
    // std::invalid_argument before any model runs.
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      std::int64_t totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration,
                      const Supertonic3LatentSampler::RandomSource& rng = {});

    // Releases the models; a later initialize loads them again.
    void cleanup();

    const AppLogger& logger() const { return logger_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    tolvek::ml::MLComputeUnits computeUnits() const { return computeUnits_; }
    const Supertonic3VectorEstimator& vectorEstimatorOption() const { return vectorEstimatorOption_; }
    std::shared_ptr<Supertonic3ModelStore> store() const;

private:
    AppLogger logger_{"Supertonic3Manager"};
    std::optional<std::filesystem::path> directory_;
    tolvek::ml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator vectorEstimatorOption_;

    mutable std::mutex mutex_; // guards the two fields below; never held across model work
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

} // namespace kelvane
