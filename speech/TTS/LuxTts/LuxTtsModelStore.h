#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/LuxTts/LuxTtsTokenizer.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

// Makes sure one variant's LuxTTS files are in the model cache, downloading the repository
// when any is missing.
namespace LuxTtsResourceDownloader {

// The TTS cache root + "Models", created when missing.
std::filesystem::path defaultCacheRoot();

// "<root>/luxtts" once the six files of the variant are there. Throws LuxTtsError for a
// variant other than "gpu" or "ane" and downloadFailed for a hub error; a folder that is
// not the repository's own folder under the root is refused before anything on disk
// changes (ModelCache::requireRepositoryFolder).
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {});

} // namespace LuxTtsResourceDownloader

// Throws LuxTtsError naming the value unless it is "gpu" or "ane": the variant names
// folders of the model cache.
void requireLuxTtsVariant(const std::string& variant);

// The loaded LuxTTS models of one variant: text encoder, decoder and token table at
// `loadIfNeeded`, the two vocoders on first use. Operations run one at a time; loaded
// models are shared read-only with concurrent syntheses.
class LuxTtsModelStore {
public:
    // Throws LuxTtsError for a variant other than "gpu" or "ane".
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride);

    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});
    // Each throws LuxTtsError::notInitialized when absent.
    std::shared_ptr<tolvek::ml::MLModel> textEncoder() const;
    std::shared_ptr<tolvek::ml::MLModel> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // 282 loads "vocoder/Vocoder282.mlmodelc", any other bucket the 555 file (kept under
    // the bucket asked for).
    std::shared_ptr<tolvek::ml::MLModel> vocoder(int bucket);
    void unload();

    const AppLogger& logger() const { return logger_; }
    const std::string& variant() const { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    bool hasVocoder(int bucket) const;

private:
    std::shared_ptr<tolvek::ml::MLModel> load(const std::filesystem::path& repoDir, const std::string& fileName,
                                              const tolvek::ml::MLModelConfiguration& config) const;

    const AppLogger logger_{"LuxTtsModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const std::optional<tolvek::ml::MLComputeUnits> computeUnitsOverride_;
    const std::string variant_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<tolvek::ml::MLModel> textEncoderModel_;
    std::shared_ptr<tolvek::ml::MLModel> fmDecoderModel_;
    std::map<int, std::shared_ptr<tolvek::ml::MLModel>> vocoderModels_;
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

} // namespace kelvane
