#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The public entry to PocketTTS for one language pack: loads its store, then synthesises to
// WAV bytes, files, frame streams and sessions, and clones voices. Each operation reads the
// manager's state once at its start; syntheses of one manager may run at the same time.
class PocketTtsManager {
public:
    PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                     PocketTtsPrecision precision, PocketTtsModelPlacement placement);

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;
    const std::shared_ptr<PocketTtsModelStore>& modelStore() const { return modelStore_; }

    void initialize();
    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice, float temperature,
                                         bool deEss, int maxTokensPerChunk);
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, bool deEss,
                                         int maxTokensPerChunk);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                                             float temperature, bool deEss, int maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice,
                                                          float temperature, int maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                          float temperature, int maxTokensPerChunk);
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice, float temperature,
                                                  std::optional<std::uint64_t> seed);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                  std::optional<std::uint64_t> seed);
    // Writes the WAV through a new file (mode 0600) renamed over the target, so a failed
    // synthesis leaves an earlier file as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL, const std::optional<std::string>& voice,
                          float temperature, bool deEss, int maxTokensPerChunk);
    void setDefaultVoice(const std::string& voice);
    void cleanup();

    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioURL);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioURL, const std::filesystem::path& outputURL);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& url) const;

private:
    // The readiness check and, for named-voice calls, the voice to use.
    std::string readyVoice(const std::optional<std::string>& voice) const;
    void requireReady() const;

    const AppLogger logger_{"PocketTtsManager"};
    const std::shared_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    const PocketTtsLanguage language_;
};

} // namespace kelvane
