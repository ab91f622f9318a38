#pragma once

#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane {

// Makes one PocketTTS language pack, the shared voice-cloning assets and single voices
// present in the model cache, fetching only what is missing. Stateless; every call blocks
// its caller's thread. Folders are only deleted or downloaded into when they are the
// repository's own folder under the models root (ModelCache::requireRepositoryFolder);
// otherwise the call throws before anything on disk changes.
namespace PocketTtsResourceDownloader {

// "<base>/Models/pocket-tts": <base> is `directory`, or the TTS cache folder when absent.
std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);

// The language-pack folder "<repository>/v2.1/<language>", its files fetched when any
// required name is missing; afterwards the unused flow-LM variant is removed and older
// caches get their optional files backfilled.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {});

// The Mimi encoder bundle in the repository folder. Throws PocketTTSError::downloadFailed
// when the download leaves it missing.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

// The voice file "<pack>/constants_bin/<sanitised name>.safetensors", fetched when missing,
// loaded. Throws PocketTTSError::processingFailed for a name with nothing left after
// sanitising.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language, const std::filesystem::path& languageRoot);

// True when the hub download of a pack skips this repository path.
bool shouldSkipAsset(const std::string& path, const ModelNames::NameSet& required);

// Deletes the flow-LM bundle the precision does not use from a pack folder; failures are
// logged and ignored.
void removeUnusedFlowlmVariant(const std::filesystem::path& folder, PocketTtsPrecision precision);

} // namespace PocketTtsResourceDownloader

} // namespace kelvane
