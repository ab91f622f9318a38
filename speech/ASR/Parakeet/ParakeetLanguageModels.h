#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/Repo.h"

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// What a configuration type states about one Parakeet-style transducer model set kept in
// one hub repository, as static members of the type itself:
//
//   static constexpr int blankId;                 the blank token's id
//   static inline const Repo repo;                its folderName names the local folder
//   static constexpr std::string_view displayName, logCategory;
//   static constexpr std::string_view preprocessorFile, encoderFile (the int8 one when there
//       are variants), decoderFile, vocabularyFile;
//   static constexpr std::optional<std::string_view> jointFile;        none: no joint model
//   static constexpr bool hasEncoderVariants;
//   static constexpr std::optional<std::string_view> encoderFp32File;
template <typename Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankId } -> std::convertible_to<int>;
    { Config::repo } -> std::convertible_to<Repo>;
    { Config::displayName } -> std::convertible_to<std::string_view>;
    { Config::logCategory } -> std::convertible_to<std::string_view>;
    { Config::preprocessorFile } -> std::convertible_to<std::string_view>;
    { Config::encoderFile } -> std::convertible_to<std::string_view>;
    { Config::decoderFile } -> std::convertible_to<std::string_view>;
    { Config::vocabularyFile } -> std::convertible_to<std::string_view>;
    { Config::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { Config::hasEncoderVariants } -> std::convertible_to<bool>;
    { Config::encoderFp32File } -> std::convertible_to<std::optional<std::string_view>>;
};

// The same facts as values, for the code shared by every configuration.
struct ParakeetLanguageModelFiles {
    int blankId = 0;
    Repo repo;
    std::string displayName;
    std::string logCategory;
    std::string preprocessorFile;
    std::string encoderFile;
    std::string decoderFile;
    std::string vocabularyFile;
    std::optional<std::string> jointFile;
    bool hasEncoderVariants = false;
    std::optional<std::string> encoderFp32File;

    template <ParakeetLanguageModelConfig Config>
    static ParakeetLanguageModelFiles of() {
        const auto text = [](std::optional<std::string_view> name) {
            return name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
        };
        return {Config::blankId,
                Config::repo,
                std::string(Config::displayName),
                std::string(Config::logCategory),
                std::string(Config::preprocessorFile),
                std::string(Config::encoderFile),
                std::string(Config::decoderFile),
                std::string(Config::vocabularyFile),
                text(Config::jointFile),
                Config::hasEncoderVariants,
                text(Config::encoderFp32File)};
    }
};

// The loaded parts of a set, whatever its configuration.
struct ParakeetLanguageModelParts {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> encoder;
    std::shared_ptr<tolvek::ml::MLModel> decoder;
    std::shared_ptr<tolvek::ml::MLModel> joint; // null when the set has none
    tolvek::ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
};

// The operations behind ParakeetLanguageModels, on the files of one configuration.
namespace ParakeetLanguageModelLoading {

tolvek::ml::MLModelConfiguration defaultConfiguration();
std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelFiles& files);
bool modelsExist(const ParakeetLanguageModelFiles& files, const std::filesystem::path& folder);
std::filesystem::path download(const ParakeetLanguageModelFiles& files, const std::optional<std::filesystem::path>& folder,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const DownloadProgressHandler& progressHandler);
ParakeetLanguageModelParts load(const ParakeetLanguageModelFiles& files, const std::filesystem::path& folder, bool useInt8Encoder,
                                const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                                const DownloadProgressHandler& progressHandler);

} // namespace ParakeetLanguageModelLoading

// A Parakeet-style transducer model set (preprocessor, encoder, decoder, optional joint,
// token vocabulary) of the repository a configuration type names. The models are fetched
// through the hub into "<models root>/<repo folder name>" and loaded from there; the
// vocabulary file is an array of token texts or an object from decimal ids to texts.
//
// Before a folder is deleted (`force`) or downloaded into, it must pass
// ModelCache::requireRepositoryFolder, so a folder of another name, or one outside its
// models root, is refused before anything changes on disk.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> encoder;
    std::shared_ptr<tolvek::ml::MLModel> decoder;
    std::shared_ptr<tolvek::ml::MLModel> joint; // null when the set has none
    tolvek::ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
    int blankId = Config::blankId;

    // Low-precision accumulation allowed, compute units cpuAndNeuralEngine.
    static tolvek::ml::MLModelConfiguration defaultConfiguration() { return ParakeetLanguageModelLoading::defaultConfiguration(); }
    // The repository's folder under the package's model store.
    static std::filesystem::path defaultCacheDirectory() { return ParakeetLanguageModelLoading::defaultCacheDirectory(files()); }
    // The models and the vocabulary file are all in `folder` (with encoder variants, either
    // encoder suffices).
    static bool modelsExist(const std::filesystem::path& folder) { return ParakeetLanguageModelLoading::modelsExist(files(), folder); }
    // Fetches the set into `folder` (absent: the default) unless it is complete there or
    // `force` deletes it first; returns the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler = {}) {
        return ParakeetLanguageModelLoading::download(files(), folder, useInt8Encoder, downloadBothEncoders, force, progressHandler);
    }
    // Loads the set from `folder` (fetching what is missing); absent configuration: the default.
    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder,
                                       const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {}) {
        auto parts = ParakeetLanguageModelLoading::load(files(), folder, useInt8Encoder, configuration, progressHandler);
        return {std::move(parts.preprocessor),  std::move(parts.encoder),    std::move(parts.decoder), std::move(parts.joint),
                std::move(parts.configuration), std::move(parts.vocabulary), Config::blankId};
    }
    // download (one encoder, never forced), then load from the folder it returns.
    static ParakeetLanguageModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, bool useInt8Encoder,
                                                  const std::optional<tolvek::ml::MLModelConfiguration>& configuration = std::nullopt,
                                                  const DownloadProgressHandler& progressHandler = {}) {
        return load(download(folder, useInt8Encoder, false, false, progressHandler), useInt8Encoder, configuration, progressHandler);
    }

private:
    static const ParakeetLanguageModelFiles& files() {
        static const ParakeetLanguageModelFiles value = ParakeetLanguageModelFiles::of<Config>();
        return value;
    }
};

} // namespace kelvane
