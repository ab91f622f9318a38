#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class G2PModel;
class StyleTTS2MelExtractor;
class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

// English speech at 24 kHz in the voice of a reference recording. initialize() fetches and
// loads the models, the shared G2P assets and the English lexicon; synthesis takes English
// text (phonemized and cut into chunks of at most 255 characters, joined without gaps), IPA
// text, or token ids, with a reference audio file or its precomputed mel.
//
// Calls may come from several threads: the components are swapped under a lock that is not
// held while loading or synthesizing, so cleanup() during a synthesis makes it fail with
// notInitialized at its next model or chunk. Overlapping initialize() calls are not
// coordinated; callers initialize once before synthesizing.
class StyleTTS2Manager {
public:
    struct ReferenceMel {
        std::vector<float> mel; // [80, frames], bin-major
        std::int64_t frames = 0;
    };

    // `directory` is the models root for the StyleTTS2 models (none: the default root).
    // `g2p` is the G2P model to load and phonemize with; null means the process-wide one.
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              tolvek::ml::MLComputeUnits computeUnits = tolvek::ml::MLComputeUnits::all, G2PModel* g2p = nullptr);
    ~StyleTTS2Manager();

    // A manager over `cacheDirectory`, initialized; initialize()'s failure passes.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        tolvek::ml::MLComputeUnits computeUnits = tolvek::ml::MLComputeUnits::all);

    bool isAvailable() const;

    // Returns at once when ready. Passes on the errors of the model, G2P asset, lexicon and
    // G2P loading steps; a lexicon that cannot be loaded only logs a warning.
    void initialize();

    std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudioURL, float alpha, float beta,
                                  std::uint64_t noiseSeed);
    std::vector<float> synthesizeIPA(const std::string& ipa, const std::filesystem::path& referenceAudioURL, float alpha, float beta,
                                     std::uint64_t noiseSeed);
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::filesystem::path& referenceAudioURL,
                                  float alpha, float beta, std::uint64_t noiseSeed);
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed);

    // The mel of a reference file (24 kHz mono after conversion), without the frame check
    // of the synthesis calls.
    ReferenceMel referenceMel(const std::filesystem::path& referenceAudioURL) const;

    // Unloads the models and drops every component; initialize() may run again.
    void cleanup();

    const AppLogger& logger() const { return logger_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    tolvek::ml::MLComputeUnits computeUnits() const { return computeUnits_; }
    std::shared_ptr<StyleTTS2ModelStore> store() const;

private:
    struct Components {
        std::shared_ptr<StyleTTS2ModelStore> store;
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<StyleTTS2Synthesizer> synthesizer;
    };
    Components components() const;
    ReferenceMel loadReference(const StyleTTS2MelExtractor& extractor, const std::filesystem::path& url, bool requireFrames) const;

    const AppLogger logger_{"StyleTTS2Manager"};
    std::optional<std::filesystem::path> directory_;
    tolvek::ml::MLComputeUnits computeUnits_;
    G2PModel* g2p_;
    mutable std::mutex mutex_;
    Components components_;
};

} // namespace kelvane
