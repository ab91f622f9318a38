/*
 * Installs and loads a recognizer set whose file names, repository and display name all come from
 * a ParakeetLanguageModelFiles value, so one code path serves differently composed sets. download
 * makes sure the files are present and returns the folder; load takes such a folder, gets all
 * models in one hub call and then reads the vocabulary from disk. Both pick the encoder through
 * chosenEncoder and find the models root through rootOf, so they should be given the same
 * useInt8Encoder value to mean the same encoder file. No state is kept between calls. Missing
 * models and unusable vocabularies are reported as AsrModelsError.
 */
#include "speech/ASR/Parakeet/ParakeetLanguageModels.h"

#include "platform/io/FileInput.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>
#include <vector>

namespace kelvane::ParakeetLanguageModelLoading {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModelConfiguration;

namespace {

// Does not throw: a path that cannot be examined, for example for lack of permission, counts as
// absent.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The file is what gets requested from the hub; the precision text is used only in load's log
// line.
struct EncoderChoice {
    std::string file;
    std::string precision; // "int8", "fp32" or "default"
};

// useInt8Encoder matters only for a set with encoder variants. When fp32 is asked for but the set
// names no fp32 file, encoderFile is used instead.
EncoderChoice chosenEncoder(const ParakeetLanguageModelFiles& files, bool useInt8Encoder) {
    if (!files.hasEncoderVariants) return {files.encoderFile, "default"};
    if (useInt8Encoder) return {files.encoderFile, "int8"};
    return {files.encoderFp32File.value_or(files.encoderFile), "fp32"};
}

// The models root of a folder: the hub keeps the repository in "<root>/<folder name>".
// "…/name/" names the same folder as "…/name".
fs::path rootOf(const fs::path& folder) {
    // For "/m/name/" the first parent_path() only strips the trailing slash, giving "/m/name", and
    // the second gives the root "/m". Without this step the root would be "/m/name" and the hub
    // would work in "/m/name/name".
    const fs::path named = (!folder.has_filename() && folder.has_parent_path()) ? folder.parent_path() : folder;
    return named.parent_path();
}

// Accepts an array, where the position is the id, or an object with ids as keys. ["a","b"] and
// {"0":"a","1":"b"} give the same vocabulary. Any other shape, or a piece that is not a string,
// throws and nothing partial is returned.
TokenVocabulary loadVocabulary(const ParakeetLanguageModelFiles& files, const fs::path& folder, const AppLogger& logger) {
    const fs::path path = folder / files.vocabularyFile;
    if (!existsAt(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    const std::string text = tolvek::io::readWholeFileOrThrow(path, ModelFileLimits::vocabulary, "cannot read the vocabulary");

    const auto refused = [] {
        return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    };
    // With exceptions turned off, malformed text gives a discarded value that is neither array nor
    // object. It therefore ends in the same refusal as a wrong top-level type.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    TokenVocabulary vocabulary;
    if (json.is_array()) {
        // Ids are ints, so a longer array is refused before the index is cast.
        if (json.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw refused();
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!json[i].is_string()) throw refused();
            vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
        }
    } else if (json.is_object()) {
        // All values are checked before any is stored, so a non-string value refuses the file even
        // under a key that the next loop would skip.
        for (const auto& [key, value] : json.items())
            if (!value.is_string()) throw refused();
        for (const auto& [key, value] : json.items()) {
            // A key that gives no integer, or one outside the range of int, is skipped without an
            // error. The vocabulary can thus be smaller than the object, and the count logged
            // below is of the entries kept.
            const auto id = ContextBiasingConstants::parseInt(key);
            if (id && *id >= std::numeric_limits<int>::min() && *id <= std::numeric_limits<int>::max())
                vocabulary[static_cast<int>(*id)] = value.get<std::string>();
        }
    } else {
        throw refused();
    }
    logger.info("Loaded " + files.displayName + " vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                path.string());
    return vocabulary;
}

} // namespace

MLModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

fs::path defaultCacheDirectory(const ParakeetLanguageModelFiles& files) {
    return MLModelConfigurationUtils::defaultModelsDirectory(files.repo);
}

// Tests only that the entries exist; nothing is opened. For a set with two encoder files either
// one is enough, and the answer does not say which was found.
bool modelsExist(const ParakeetLanguageModelFiles& files, const fs::path& folder) {
    std::vector<std::string> required{files.preprocessorFile, files.decoderFile};
    if (files.hasEncoderVariants && files.encoderFp32File) {
        if (!existsAt(folder / files.encoderFile) && !existsAt(folder / *files.encoderFp32File)) return false;
    } else {
        required.push_back(files.encoderFile);
    }
    // A set that names no joint file is complete without one.
    if (files.jointFile) required.push_back(*files.jointFile);
    for (const auto& name : required)
        if (!existsAt(folder / name)) return false;
    return existsAt(folder / files.vocabularyFile);
}

fs::path download(const ParakeetLanguageModelFiles& files, const std::optional<fs::path>& folder, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler) {
    const AppLogger logger(files.logCategory);
    const fs::path target = folder.value_or(defaultCacheDirectory(files));
    logger.info("Preparing " + files.displayName + " models at: " + target.string());
    const fs::path root = rootOf(target);

    std::error_code error;
    // With force and no existing folder, neither branch runs and the download simply goes on.
    // symlink_status makes a dangling link count as existing, and the folder check has to stay
    // ahead of remove_all because deletion cannot be undone.
    if (force && fs::exists(fs::symlink_status(target, error))) {
        // Only the repository's own folder under its models root is ever deleted.
        ModelCache::requireRepositoryFolder(target, files.repo, root);
        fs::remove_all(target);
    } else if (!force && modelsExist(files, target)) {
        logger.info(files.displayName + " models already present at: " + target.string());
        return target;
    }

    const EncoderChoice encoder = chosenEncoder(files, useInt8Encoder);
    std::vector<std::string> names{files.preprocessorFile, files.decoderFile, encoder.file};
    // Adds whichever encoder was not chosen: fp32 beside int8, or encoderFile beside fp32. No name
    // is requested twice, and a set without variants ignores the flag.
    if (downloadBothEncoders && files.hasEncoderVariants && files.encoderFp32File)
        names.push_back(useInt8Encoder ? *files.encoderFp32File : files.encoderFile);
    if (files.jointFile) names.push_back(*files.jointFile);
    // Checks the folder the hub will work in, built from the repository's own folder name and not
    // from the last part of target. It runs with or without force, before the hub is called.
    ModelCache::requireRepositoryFolder(root / files.repo.folderName(), files.repo, root);
    // The models are loaded once through the hub (with its recovery) and dropped: what
    // counts is that the files are there and load.
    ModelHub::loadModels(files.repo, names, root, MLComputeUnits::cpuAndNeuralEngine, std::nullopt, DownloadConfig::defaultConfig(),
                         progressHandler);
    logger.info("Successfully downloaded " + files.displayName + " models");
    return target;
}

// Unlike download it makes no presence check of its own and goes straight to the hub. Every model
// shares the configuration's compute units, and the configuration used is returned in the parts.
ParakeetLanguageModelParts load(const ParakeetLanguageModelFiles& files, const fs::path& folder, bool useInt8Encoder,
                                const std::optional<MLModelConfiguration>& configuration,
                                const DownloadProgressHandler& progressHandler) {
    const AppLogger logger(files.logCategory);
    logger.info("Loading " + files.displayName + " models from " + folder.string());
    ParakeetLanguageModelParts parts;
    parts.configuration = configuration.value_or(defaultConfiguration());

    const EncoderChoice encoder = chosenEncoder(files, useInt8Encoder);
    std::vector<std::string> names{files.preprocessorFile, encoder.file, files.decoderFile};
    if (files.jointFile) names.push_back(*files.jointFile);
    const fs::path root = rootOf(folder);
    ModelCache::requireRepositoryFolder(root / files.repo.folderName(), files.repo, root);
    const auto models = ModelHub::loadModels(files.repo, names, root, parts.configuration.computeUnits, std::nullopt,
                                             DownloadConfig::defaultConfig(), progressHandler);
    // Turns a name missing from the hub's answer into null, so the checks below can report it with
    // the set's display name.
    const auto model = [&](const std::string& name) {
        const auto found = models.find(name);
        return found != models.end() ? found->second : nullptr;
    };
    parts.preprocessor = model(files.preprocessorFile);
    parts.encoder = model(encoder.file);
    parts.decoder = model(files.decoderFile);
    if (!parts.preprocessor || !parts.encoder || !parts.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + files.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    // The joint is required exactly when the set names a file for it; otherwise parts.joint is
    // left unassigned and the log line omits it.
    if (files.jointFile) {
        parts.joint = model(*files.jointFile);
        if (!parts.joint) throw AsrModelsError::loadingFailed("Failed to load " + files.displayName + " joint model");
    }
    logger.info("Loaded preprocessor, encoder (" + encoder.precision + "), decoder" + (parts.joint ? ", and joint" : ""));
    // The vocabulary is read from folder itself, while the models come from the repository's
    // folder name under root. The two are the same place only when the last part of folder is that
    // name.
    parts.vocabulary = loadVocabulary(files, folder, logger);
    logger.info("Successfully loaded " + files.displayName + " models with " + std::to_string(parts.vocabulary.size()) + " tokens");
    return parts;
}

} // namespace kelvane::ParakeetLanguageModelLoading
