/*
 * Fetches the model folder for a precision and turns it into loaded models plus vocabulary. One
 * list of required files drives both the completeness check and the recovery path, while load
 * picks the matching model names itself, so the two choices by precision must stay in step. Either
 * call download and then load, or use downloadAndLoad, which also recovers from a failed load.
 */
#include "speech/ASR/Paraformer/ParaformerModels.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/ASR/Shared/VocabularyJson.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelFolder.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModelConfiguration;
namespace ParaformerNames = ModelNames::ParaformerZh;

namespace {

std::shared_ptr<tolvek::ml::MLModel> loadParaformerModel(const std::string& name, const fs::path& folder,
                                                         const MLModelConfiguration& configuration) {
    auto model = ModelFolder::loadCompiledOrPackage(folder, name, configuration);
    // A null result means neither form of the model was in the folder; throwing here keeps null
    // pointers out of ParaformerModels.
    if (!model) throw ASRError::processingFailed("Paraformer model not found: " + name);
    return model;
}

// Serves only the presence check in download; the path handed back to callers comes from
// ModelFolder.
fs::path paraformerFolder() { return ParaformerModels::modelsRootDirectory() / Repo(Repo::paraformerLargeZh).folderName(); }

} // namespace

const AppLogger& ParaformerModels::logger() {
    static const AppLogger log("ParaformerModels");
    return log;
}

fs::path ParaformerModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    const bool int8 = precision == ParaformerPrecision::int8;
    // Only the encoder and decoder differ by precision, so both precisions can live in one folder
    // and share the other three files.
    return {ParaformerNames::preprocessorFile, int8 ? ParaformerNames::encoderInt8File : ParaformerNames::encoderFile,
            ParaformerNames::cifAlphasFile, int8 ? ParaformerNames::decoderInt8File : ParaformerNames::decoderFile,
            ParaformerNames::vocabularyFile};
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    // Has to be worked out before the download, since afterwards the folder is complete either
    // way; it keeps the success message for calls that fetched something.
    const bool present = !force && modelsExist(paraformerFolder(), precision);
    const fs::path folder = ModelFolder::download(
        Repo::paraformerLargeZh, modelsRootDirectory(), force, [precision](const fs::path& f) { return modelsExist(f, precision); },
        logger(), {"Paraformer models already present at: ", "Downloading Paraformer models from HuggingFace..."}, progressHandler);
    if (!present) logger().info("Successfully downloaded Paraformer models");
    return folder;
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    const bool int8 = precision == ParaformerPrecision::int8;
    const MLModelConfiguration cpu = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly);
    const MLModelConfiguration neural = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    // Filled as a local, so an error in any step leaves the caller with an exception and no
    // half-filled set.
    ParaformerModels models;
    models.preprocessor = loadParaformerModel(ParaformerNames::preprocessor, folder, cpu);
    models.encoder = loadParaformerModel(int8 ? ParaformerNames::encoderInt8 : ParaformerNames::encoder, folder, neural);
    models.cifAlphas = loadParaformerModel(ParaformerNames::cifAlphas, folder, neural);
    models.decoder = loadParaformerModel(int8 ? ParaformerNames::decoderInt8 : ParaformerNames::decoder, folder, neural);
    models.vocabulary = std::make_shared<const TokenVocabulary>(loadArrayOrObjectVocabulary(folder / ParaformerNames::vocabularyFile));
    logger().info("Loaded Paraformer (encoder/decoder: " + rawValue(precision) +
                  ", vocab: " + std::to_string(models.vocabulary->size()) + ")");
    return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision, const DownloadProgressHandler& progressHandler) {
    ParaformerModels models;
    // The callback may run twice, the second time on a freshly fetched folder. It assigns only
    // once load has returned, so a failed first attempt leaves nothing behind in models.
    StreamingAsrUtils::loadWithRecovery(Repo(Repo::paraformerLargeZh), modelsRootDirectory(), requiredFiles(precision),
                                        progressHandler, [&](const fs::path& folder) { models = load(folder, precision); });
    return models;
}

} // namespace kelvane
