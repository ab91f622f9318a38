#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Inflect/InflectVariant.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class G2PModel;
class InflectModelStore;
class InflectSynthesizer;
class StyleTTS2Phonemizer;

// English speech at 24 kHz from the Inflect models, from text or from IPA. initialize()
// fetches and loads the models (the encoder at once, synthesizer buckets on first use) and
// prepares the English front end shared with StyleTTS2: the G2P assets, the lexicon
// filtered to Inflect's symbols and the StyleTTS2 phonemizer. IPA is cut into chunks of at
// most 240 characters, each synthesized with its own seed (seed + k for chunk k, wrapping),
// joined by a pause chosen by the previous chunk's last character.
//
// When the front end cannot be prepared the models stay loaded and isAvailable() is true;
// IPA synthesis works and text synthesis fails with phonemizationFailed giving the reason.
//
// Calls may come from several threads: the components are swapped under a lock that is not
// held while loading or synthesizing; a synthesis keeps the components it started with, so
// cleanup() during one makes it fail with notInitialized at its next chunk. Text never
// reaches the log: lines give counts and the variant.
class InflectManager {
public:
    // Throws InflectError::inputProcessingFailed when `speed` is not finite or not above 0.
    // `directory` is the models root (none: the default root). `g2p` is the G2P model to
    // load and phonemize with; null means the process-wide one.
    InflectManager(InflectVariant variant, std::optional<std::filesystem::path> directory, tolvek::ml::MLComputeUnits computeUnits,
                   float noiseScale, float speed, G2PModel* g2p = nullptr);
    ~InflectManager();

    // A manager with the default noise scale (0.667) and speed (1.0), initialized;
    // initialize()'s failure passes.
    static std::unique_ptr<InflectManager> downloadAndCreate(
        InflectVariant variant, std::optional<std::filesystem::path> directory = std::nullopt,
        tolvek::ml::MLComputeUnits computeUnits = tolvek::ml::MLComputeUnits::all);

    static constexpr std::int64_t sampleRate() { return 24000; }

    // True once the models are loaded, until cleanup().
    bool isAvailable() const;

    // Returns at once when ready. Throws the model store's errors only; a front end that
    // cannot be prepared leaves a warning.
    void initialize();

    std::vector<float> synthesize(const std::string& text, std::uint64_t noiseSeed);
    std::vector<float> synthesizeIPA(const std::string& ipa, std::uint64_t noiseSeed);

    // Unloads the models and drops every component; initialize() may run again.
    void cleanup();

    // Silent samples after a chunk, by its last character once spaces and tabs are trimmed:
    // "?" 6720, "!" 5760, "." 5280, ";" 3840, ":" 3120, "," 2160, anything else 1920.
    static std::int64_t pauseSamples(std::string_view afterChunk);

    const AppLogger& logger() const { return logger_; }
    InflectVariant variant() const { return variant_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    tolvek::ml::MLComputeUnits computeUnits() const { return computeUnits_; }
    float noiseScale() const { return noiseScale_; }
    float speed() const { return speed_; }
    std::shared_ptr<InflectModelStore> store() const;
    bool hasPhonemizer() const;

private:
    struct Components {
        std::shared_ptr<InflectModelStore> store;
        std::shared_ptr<const InflectSynthesizer> synthesizer;
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::optional<std::string> frontEndFailure; // why text synthesis is unavailable
    };
    Components components() const;
    std::shared_ptr<const StyleTTS2Phonemizer> prepareFrontEnd(G2PModel& g2p) const;

    const AppLogger logger_{"InflectManager"};
    const InflectVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const tolvek::ml::MLComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;
    G2PModel* g2p_;
    mutable std::mutex mutex_;
    Components components_;
};

} // namespace kelvane
