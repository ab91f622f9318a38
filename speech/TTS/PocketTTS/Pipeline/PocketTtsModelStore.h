#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Everything PocketTTS synthesis reads from disk for one language pack: the models of the
// placement, their output keys, the constants, the voices loaded so far, the Mimi encoder and
// the speaker projection. Members run one at a time; downloads and loads run outside the lock
// and are published together, so the store is loaded only when models, keys and constants
// all are.
class PocketTtsModelStore {
public:
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                        PocketTtsModelPlacement placement);

    void loadIfNeeded();
    bool isLoaded() const;

    // Each throws PocketTTSError::modelNotFound when absent.
    std::shared_ptr<tolvek::ml::MLModel> condStep() const;
    std::shared_ptr<tolvek::ml::MLModel> condPrefill() const;
    std::shared_ptr<tolvek::ml::MLModel> flowlmStep() const;
    std::shared_ptr<tolvek::ml::MLModel> flowDecoder() const;
    std::shared_ptr<tolvek::ml::MLModel> mimiDecoder() const;
    std::shared_ptr<tolvek::ml::MLModel> mimiEncoder() const;
    PocketTtsStateModels stateModels() const;
    bool hasCondPrefill() const;

    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    std::filesystem::path repoDir() const;

    // From the cache, else fetched (when missing) and loaded; cached under the name as given.
    PocketTtsVoiceData voiceData(const std::string& voice);

    void loadMimiEncoderIfNeeded();
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& url);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    // The projection when both of its files are present with 32768 values each.
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const AppLogger& logger() const { return logger_; }

private:
    PocketTtsVoiceData cloneSamples(const std::vector<float>& samples);

    const AppLogger logger_{"com.kelvane.tts", "PocketTtsModelStore"};
    mutable std::mutex mutex_;
    std::shared_ptr<tolvek::ml::MLModel> condStepModel_;
    std::shared_ptr<tolvek::ml::MLModel> condPrefillModel_;
    std::shared_ptr<tolvek::ml::MLModel> flowlmStepModel_;
    std::shared_ptr<tolvek::ml::MLModel> flowDecoderModel_;
    std::shared_ptr<tolvek::ml::MLModel> mimiDecoderModel_;
    std::shared_ptr<tolvek::ml::MLModel> mimiEncoderModel_;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsLanguage language_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
};

} // namespace kelvane
