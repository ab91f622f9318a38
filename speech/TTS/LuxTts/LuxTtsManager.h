#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/LuxTts/LuxTtsSynthesizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class LuxTtsG2p;
class LuxTtsModelStore;

// The LuxTTS engine's entry: English speech at 48 kHz in the voice of a short prompt
// recording, from text (normalised and converted by the G2P), from phoneme strings, or from
// token ids. Operations run one at a time, but a synthesis runs outside the manager's lock
// on the store and synthesizer it took, so a `cleanup` meanwhile makes it fail with
// notInitialized at its next model access.
class LuxTtsManager {
public:
    // Throws LuxTtsError for a variant other than "gpu" or "ane" (it names folders of the
    // cache); a caller without a preference passes ModelNames::LuxTts::defaultVariant().
    LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                  std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    // The variant of KELVANE_LUXTTS_VARIANT when it is "gpu" or "ane", else "gpu".
    explicit LuxTtsManager(std::optional<std::filesystem::path> directory = std::nullopt);
    ~LuxTtsManager();

    static std::unique_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, std::string variant,
        std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    bool isAvailable() const;
    void initialize(const DownloadProgressHandler& progressHandler = {});

    LuxTtsSynthesisResult synthesize(const std::string& text, const std::filesystem::path& promptAudio, const std::string& promptText,
                                     float speed, std::uint64_t seed);
    LuxTtsSynthesisResult synthesizePhonemes(const std::string& phonemes, const std::filesystem::path& promptAudio,
                                             const std::string& promptPhonemes, float speed, std::uint64_t seed);
    LuxTtsSynthesisResult synthesizeTokenIds(const std::vector<std::int64_t>& tokenIds, const std::filesystem::path& promptAudio,
                                             const std::vector<std::int64_t>& promptTokenIds, float speed, std::uint64_t seed);

    // Built on first use and kept for the manager's life, across cleanup.
    std::shared_ptr<const LuxTtsG2p> englishG2p();
    void cleanup();

    const AppLogger& logger() const { return logger_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const std::string& variant() const { return variant_; }
    std::shared_ptr<LuxTtsModelStore> store() const;
    bool hasG2p() const;

private:
    LuxTtsSynthesisResult run(const std::shared_ptr<LuxTtsSynthesizer>& synthesizer, const std::vector<std::int64_t>& textIds,
                              const std::filesystem::path& promptAudio, const std::vector<std::int64_t>& promptIds, float speed,
                              std::uint64_t seed) const;
    std::shared_ptr<LuxTtsSynthesizer> currentSynthesizer() const;

    const AppLogger logger_{"LuxTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride_;
    mutable std::mutex mutex_;
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

} // namespace kelvane
