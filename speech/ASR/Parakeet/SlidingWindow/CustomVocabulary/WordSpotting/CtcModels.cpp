/*
 * Finds, fetches and loads a pair of CTC models together with their vocabulary. The hub route
 * checks the folder first, lets ModelHub fetch and load into the folder's parent, then reads the
 * vocabulary; the direct route opens the folder's files itself and applies no folder rule. Both
 * end in a CtcModels value, and a failure at any step leaves by exception, so no half-loaded set
 * is returned. Progress lines go through one process-wide listener guarded by a mutex.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"

#include "platform/io/FileInput.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;

namespace {

// Guards listenerStorage(); both log and setLogListener must hold it while they touch the stored
// function. As function-local statics, the two are created on first use, whichever thread comes
// first.
std::mutex& listenerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& listenerStorage() {
    static std::function<void(const std::string&)> listener;
    return listener;
}

void log(const std::string& line) {
    CtcModels::logger().info(line);
    std::function<void(const std::string&)> listener;
    {
        // The listener is copied under the lock and called after its release, so it may itself log
        // or call setLogListener without a deadlock. A listener being replaced on another thread
        // can therefore still receive a line.
        std::lock_guard lock(listenerMutex());
        listener = listenerStorage();
    }
    if (listener) listener(line);
}

// "…/parakeet-ctc-110m-coreml/" names the same folder as "…/parakeet-ctc-110m-coreml".
fs::path withoutTrailingSeparator(const fs::path& folder) {
    // A path that ends in a separator has an empty filename(), which would fail the name check in
    // requireVariantFolder; its parent_path() is the same folder without the separator. A bare
    // root is returned as it is.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) return folder.parent_path();
    return folder;
}

std::string unitsName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

// The models root of a folder and the check that the folder is the variant's own folder
// under it: the hub fetches into "<root>/<folder name>", so any other folder would be
// deleted or filled by mistake.
fs::path requireVariantFolder(const fs::path& folder, CtcModelVariant variant) {
    const fs::path named = withoutTrailingSeparator(folder);
    if (named.filename() != variant.folderName()) {
        throw AsrModelsError::loadingFailed("The folder " + folder.string() + " cannot hold " + variant.displayName() +
                                            ": its last component must be \"" + variant.folderName() + "\"");
    }
    const fs::path root = named.parent_path();
    // The name alone does not show where links lead, so the cache's own check runs too before the
    // root is handed out. For "/m/parakeet-ctc-110m-coreml/" the root is "/m".
    ModelCache::requireRepositoryFolder(named, variant.repo(), root);
    return root;
}

// Loads a bundle as it stands and, if that throws, tries again through loadPackage, whose own
// failure reaches the caller. A missing bundle is reported at once, because compiling could not
// help; an error while looking for it counts as missing.
std::shared_ptr<MLModel> loadOrCompile(const fs::path& folder, const std::string& name, const MLModelConfiguration& configuration) {
    const fs::path path = folder / (name + ModelNames::compiledSuffix);
    std::error_code error;
    if (!fs::exists(path, error)) throw AsrModelsError::modelNotFound(name, path);
    try {
        auto model = MLModel::load(path, configuration);
        log("Loaded " + name + " directly from: " + path.string());
        return model;
    } catch (const std::exception&) {
        log("Direct load failed, attempting compilation...");
    }
    return MLModel::loadPackage(path, configuration, [](const std::string& why) { log(why); });
}

} // namespace

// The vocabulary moves into a shared constant map, so copying a CtcModels copies a pointer and not
// the token table.
CtcModels::CtcModels(std::shared_ptr<MLModel> melSpectrogram, std::shared_ptr<MLModel> encoder, MLModelConfiguration configuration,
                     CtcVocabulary vocabulary, CtcModelVariant variant)
    : melSpectrogram_(std::move(melSpectrogram)), encoder_(std::move(encoder)), configuration_(std::move(configuration)),
      vocabulary_(std::make_shared<const CtcVocabulary>(std::move(vocabulary))), variant_(variant) {}

const AppLogger& CtcModels::logger() {
    static const AppLogger log("CtcModels");
    return log;
}

void CtcModels::setLogListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(listenerMutex());
    listenerStorage() = std::move(listener);
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(variant.repo());
}

MLModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

// Tests names only and opens nothing. A lookup that fails with an error counts as absent, so this
// does not throw for an unreadable folder.
bool CtcModels::modelsExist(const fs::path& folder) {
    std::error_code error;
    for (const auto& name : ModelNames::CTC::requiredModels()) {
        if (!fs::exists(folder / name, error)) return false;
    }
    return fs::exists(folder / ModelNames::CTC::vocabularyPath, error);
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
    const fs::path target = folder.value_or(defaultCacheDirectory(variant));
    log("Preparing CTC models (" + variant.displayName() + ") at: " + target.string());
    // Must stay ahead of the removal below: with force set, a wrong path would otherwise be
    // deleted with everything in it.
    const fs::path root = requireVariantFolder(target, variant);

    if (force) {
        std::error_code error;
        // symlink_status does not follow a final link, so a dangling link is still found and
        // removed, where a plain exists would report nothing there. A removal that fails throws
        // and ends the download.
        if (fs::exists(fs::symlink_status(target, error))) fs::remove_all(target);
    } else if (modelsExist(target)) {
        log("CTC models already present at: " + target.string());
        return target;
    }
    // Each model is loaded once through the hub (with its recovery) and dropped: what
    // counts is that the files are there and load.
    for (const std::string& name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        ModelHub::loadModels(variant.repo(), {name}, root, MLComputeUnits::cpuAndNeuralEngine);
    }
    log("Successfully downloaded CTC models (" + variant.displayName() + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    log("Loading CTC models (" + variant.displayName() + ") from: " + folder.string());
    const fs::path root = requireVariantFolder(folder, variant);
    const MLModelConfiguration configuration = defaultConfiguration();
    // The hub receives only the compute units; the configuration stored in the result is the local
    // one.
    auto models = ModelHub::loadModels(variant.repo(), {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}, root,
                                       configuration.computeUnits);
    const auto mel = models.find(ModelNames::CTC::melSpectrogramPath);
    const auto encoder = models.find(ModelNames::CTC::audioEncoderPath);
    // Covers both a name absent from the returned map and an entry holding a null pointer, since
    // the accessors' users dereference the models without a check.
    if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    CtcVocabulary vocabulary = loadVocabulary(folder);
    log("Successfully loaded CTC models (" + variant.displayName() + ") and vocabulary");
    return CtcModels(mel->second, encoder->second, configuration, std::move(vocabulary), variant);
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
    // The folder returned by download is passed on, so a default folder is resolved once and both
    // steps work on the same path.
    return load(download(folder, variant, false), variant);
}

// The folder may have any name here, and the variant is only recorded in the result, not compared
// with the files, so the caller must pass the matching one.
CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    log("Loading CTC models directly from: " + folder.string());
    const MLModelConfiguration configuration = defaultConfiguration();
    auto mel = loadOrCompile(folder, ModelNames::CTC::melSpectrogram, configuration);
    auto encoder = loadOrCompile(folder, ModelNames::CTC::audioEncoder, configuration);
    log("CTC models loaded with computeUnits: " + unitsName(configuration.computeUnits));
    CtcVocabulary vocabulary = loadVocabulary(folder);
    log("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels(std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant);
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path path = folder / ModelNames::CTC::vocabularyPath;
    std::error_code error;
    if (!fs::exists(path, error)) throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, path);
    // An empty file counts as unreadable.
    tolvek::io::FileReadFailure failure;
    // The read is bounded by the vocabulary limit, and the failure record supplies the text and
    // error code for the exception.
    const std::optional<std::string> text = tolvek::io::readWholeFile(path, ModelFileLimits::vocabulary, &failure);
    if (!text) throw fs::filesystem_error("cannot read the CTC vocabulary: " + failure.description, path, failure.reason);
    if (text->empty()) throw fs::filesystem_error("cannot read the CTC vocabulary", path, std::make_error_code(std::errc::io_error));
    // The ordered type keeps the keys in file order, which the duplicate rule below depends on.
    // For {"7": "a", "+7": "b"} id 7 becomes "b"; a plain json object sorts "+7" before "7" and
    // would leave "a".
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(*text);

    // A vocabulary that silently came out empty would make token 0 the blank of every
    // later alignment; a file of another shape is refused instead.
    const std::string refusal = "The CTC vocabulary " + path.string() + " is not a JSON object of token texts";
    if (!json.is_object()) throw AsrModelsError::loadingFailed(refusal);
    // All values are checked before any is stored, so a value that is not a string is refused even
    // under a key that the second pass would skip.
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string())
            throw AsrModelsError::loadingFailed(refusal + ": the value of key " + nlohmann::json(key).dump() + " is not a string");
    }
    CtcVocabulary vocabulary;
    for (const auto& [key, value] : json.items()) {
        // Two keys of one id ("7", "+7"): the later one in the file wins.
        if (const auto id = ContextBiasingConstants::parseInt(key)) vocabulary[*id] = value.get<std::string>();
    }
    log("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

} // namespace kelvane
