// Installing a recognizer model set from the model hub and loading it.
#include "speech/ASR/Parakeet/AsrModels.h"

#include "speech/Shared/AtomicFile.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

const AppLogger& asrModelsLogger() { return AsrModels::logger(); }

// One model to ask the hub for. The file name is also the key under which loadThroughHub looks the
// model up in the hub's answer. Specs written as {file, units} keep fp32 activations; in this file
// only the encoder spec built by load sets another product precision.
struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
    MLProductPrecision productPrecision = MLProductPrecision::float32Activations;
};

// Only v3 tells the hub which precision is wanted, through the precision's raw value. The other
// versions send no variant, so their precision argument has no effect here.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return precision.rawValue();
    return std::nullopt;
}

// One model through the hub's load with recovery; null when the hub's answer lacks it.
std::shared_ptr<MLModel> loadThroughHub(AsrModelVersion version, const fs::path& modelsRoot, const ModelSpec& spec,
                                        ParakeetEncoderPrecision precision, const AsrModels::ProgressHandler& progressHandler) {
    // The hub takes one set of compute units and one product precision per call, so each model is
    // asked for alone. That lets a cpuOnly preprocessor sit in the same set as an encoder on other
    // units.
    auto models =
        ModelHub::loadModels(AsrModelVersionInfo::repo(version), {spec.fileName}, modelsRoot, spec.computeUnits,
                             hubVariant(version, precision), DownloadConfig::defaultConfig(), progressHandler, spec.productPrecision);
    const auto found = models.find(spec.fileName);
    return found == models.end() ? nullptr : found->second;
}

// Fetches the vocabulary file directly when it is not in the version's folder once the models are
// there. An existing file is left as it is, whatever it holds. Failures to create the folder are
// thrown to the caller of download.
void ensureVocabularyDownloaded(AsrModelVersion version, const fs::path& targetDirectory) {
    const std::string fileName = AsrModelVersionInfo::vocabularyFile(version);
    const fs::path path = AsrModels::resolvedModelFolder(targetDirectory, version) / fileName;
    std::error_code error;
    // The error_code overload does not throw: a path that cannot be examined counts as missing and
    // is fetched again.
    if (fs::exists(path, error)) return;
    asrModelsLogger().info("Vocabulary " + fileName + " missing after model download; fetching directly");
    const std::string url = ModelRegistry::resolveModel(AsrModelVersionInfo::repo(version).remotePath(), fileName);
    const std::string data = ModelHub::fetchFile(url, fileName, 4, 1.0);
    fs::create_directories(path.parent_path());
    // Existence alone decides whether a later run fetches the file again, so a partly written
    // vocabulary under this name would be taken for a complete one. This is why the write goes
    // through the atomic helper.
    writeFileAtomically(data, path, 0644);
    asrModelsLogger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(data.size() / 1024) + " KB)");
}

// The optional CTC head of a tdtCtc110m set: a head placed in the set's own folder, else
// the CTC repository through the hub. Never fatal.
std::shared_ptr<MLModel> loadCtcHead(const fs::path& modelsRoot, MLComputeUnits units,
                                     const AsrModels::ProgressHandler& progressHandler) {
    const fs::path local = modelsRoot / Repo(Repo::parakeetTdtCtc110m).folderName() / ModelNames::ASR::ctcHeadFile;
    std::error_code error;
    if (fs::exists(local, error)) {
        try {
            // A local head is opened directly, not through the hub, so the compute units are put
            // into an otherwise default configuration here.
            MLModelConfiguration configuration;
            configuration.computeUnits = units;
            auto head = MLModel::load(local, configuration);
            asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            return head;
        } catch (const std::exception&) {
            // A head that is present but does not load only logs a warning. Control then falls
            // through to the CTC repository below, just as when no local head exists.
            asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
        }
    }
    try {
        auto models = ModelHub::loadModels(Repo::parakeetCtc110m, {ModelNames::ASR::ctcHeadFile}, modelsRoot, units, std::nullopt,
                                           DownloadConfig::defaultConfig(), progressHandler);
        const auto found = models.find(ModelNames::ASR::ctcHeadFile);
        if (found != models.end()) {
            asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
            return found->second;
        }
    } catch (const std::exception& e) {
        asrModelsLogger().warning(std::string("CTC head model not available: ") + e.what());
    }
    // Null means that neither source gave a head. load stores it as it is, so users of ctcHead
    // must test for null even for a tdtCtc110m set.
    return nullptr;
}

} // namespace

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision precision, const ProgressHandler& progressHandler) {
    const fs::path folder = directory.value_or(defaultCacheDirectory(version));
    asrModelsLogger().info("Downloading ASR models to: " + folder.string());
    // The hub adds the version's folder name itself, so it must be given the parent. If the
    // version's folder is "/m/name", modelsRoot is "/m"; passing the folder itself would nest a
    // second "name" inside it.
    const fs::path modelsRoot = resolvedModelFolder(folder, version).parent_path();

    if (force) {
        // Only the version's own folder is cleared: a caller that names the models root (or
        // any other folder) keeps everything else in it.
        const fs::path target = resolvedModelFolder(folder, version);
        std::error_code error;
        // symlink_status looks at the link and not at what it points to, so a dangling link is
        // also found and removed. remove_all deletes a link without following it. Its throwing
        // overload is used, so a failed deletion ends the call before anything is downloaded.
        if (fs::exists(fs::symlink_status(target, error))) fs::remove_all(target);
    } else if (modelsExist(folder, version, precision)) {
        asrModelsLogger().info("ASR models already present at: " + folder.string());
        return folder;
    }

    // The units come from the default configuration because download takes none from its caller.
    // The models loaded here are dropped again, and load later applies the caller's own choice.
    const MLComputeUnits neuralEngine = defaultConfiguration().computeUnits;
    std::vector<ModelSpec> specs;
    if (version == AsrModelVersion::tdtCtc110m) {
        // In the fused set the preprocessor also does the encoder's work, so it gets the encoder's
        // units instead of cpuOnly, and no encoder spec is added.
        specs.push_back({ModelNames::ASR::preprocessorFile, neuralEngine});
    } else {
        specs.push_back({ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly});
        specs.push_back({AsrModelVersionInfo::encoderFile(version, precision), neuralEngine});
    }
    specs.push_back({AsrModelVersionInfo::decoderFile(version), neuralEngine});
    specs.push_back({AsrModelVersionInfo::jointFile(version), neuralEngine});
    // The returned models are released at once; the loop is there to get the files installed and
    // loaded once. A progress handler is passed to a separate hub call per spec: four for a split
    // set, three for the fused one. An exception from the hub ends the loop before the vocabulary
    // step.
    for (const auto& spec : specs) loadThroughHub(version, modelsRoot, spec, precision, progressHandler);

    // This gets the caller's folder, not modelsRoot, because the helper resolves the version's
    // folder itself.
    ensureVocabularyDownloaded(version, folder);
    asrModelsLogger().info("Successfully downloaded ASR models");
    return folder;
}

// Builds the set in a fixed order: front end, decoder, joint, optional CTC head, vocabulary. A
// missing required model throws loadingFailed, so no partly filled set is returned.
AsrModels AsrModels::load(const fs::path& directory, const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                          ParakeetEncoderPrecision precision, std::optional<MLComputeUnits> encoderComputeUnits,
                          const ProgressHandler& progressHandler) {
    asrModelsLogger().info("Loading ASR models from: " + directory.string());
    const MLModelConfiguration effective = configuration.value_or(defaultConfiguration());
    // These units serve the decoder, the joint, the CTC head and the fused preprocessor.
    // encoderComputeUnits replaces them for a separate encoder only, and models.configuration does
    // not record that override.
    const MLComputeUnits units = effective.computeUnits;
    const fs::path modelsRoot = resolvedModelFolder(directory, version).parent_path();

    std::vector<ModelSpec> frontEnd;
    if (version == AsrModelVersion::tdtCtc110m) {
        frontEnd.push_back({ModelNames::ASR::preprocessorFile, units});
    } else {
        frontEnd.push_back({ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly});
        // Only the encoder takes the configuration's product precision: the other models
        // of a set are small and run on fp32 activations.
        frontEnd.push_back(
            {AsrModelVersionInfo::encoderFile(version, precision), encoderComputeUnits.value_or(units), effective.productPrecision});
    }
    AsrModels models;
    models.version = version;
    models.configuration = effective;
    // Position decides the role: entry 0 is the preprocessor and entry 1 the encoder, so the order
    // of the push_back calls above must stay. A model the hub did not return is skipped here and
    // reported by the checks after the loop.
    for (std::size_t i = 0; i < frontEnd.size(); ++i) {
        auto model = loadThroughHub(version, modelsRoot, frontEnd[i], precision, progressHandler);
        if (!model) continue;
        asrModelsLogger().info("Loaded " + frontEnd[i].fileName +
                               " with compute units: " + computeUnitsName(frontEnd[i].computeUnits));
        (i == 0 ? models.preprocessor : models.encoder) = std::move(model);
    }
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // A null encoder is valid only for the fused set, in line with usesSplitFrontend().
    if (version != AsrModelVersion::tdtCtc110m && !models.encoder)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    models.decoder =
        loadThroughHub(version, modelsRoot, {AsrModelVersionInfo::decoderFile(version), units}, precision, progressHandler);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointFile = AsrModelVersionInfo::jointFile(version);
    models.joint = loadThroughHub(version, modelsRoot, {jointFile, units}, precision, progressHandler);
    if (!models.joint) {
        std::string text = "Failed to load joint model " + jointFile;
        if (version == AsrModelVersion::v3) text += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(text);
    }
    asrModelsLogger().info("Loaded " + jointFile);

    // Only this version looks for a CTC head, and a null result does not fail the load.
    if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadCtcHead(modelsRoot, units, progressHandler);
    // The direct fetch of a missing vocabulary belongs to download and is not repeated here. An
    // error from loadVocabulary reaches the caller even though every model has loaded by then.
    models.vocabulary = std::make_shared<const TokenVocabulary>(loadVocabulary(directory, version));
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

// Passes the folder returned by download to load, so both resolve the same version folder. With
// force false a complete set is not fetched again. On a first install each model goes through the
// hub twice, once in each step.
AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision precision, std::optional<MLComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
    const fs::path folder = download(directory, false, version, precision, progressHandler);
    return load(folder, configuration, version, precision, encoderComputeUnits, progressHandler);
}

// Goes straight to load with the default folder and int8 precision, without download's presence
// check or its vocabulary fetch.
AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler) {
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                progressHandler);
}

// Fixed to v3 and int8. It has no retry of its own: whatever recovery takes place happens inside
// the hub calls that load makes.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler) {
    const fs::path folder = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

} // namespace kelvane
