/*
 * Locates, downloads and loads the preprocessor, encoder and vocabulary. The precision runs
 * through every step: it selects the encoder name, the set of required files, the variant passed
 * to the downloader and the encoder's compute units. download only provides a folder, load opens
 * one that is already filled, and downloadAndLoad joins both by giving load to loadWithRecovery as
 * its callback.
 */
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"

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
namespace SenseVoiceNames = ModelNames::SenseVoice;

namespace {

const std::string& encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
    case SenseVoiceEncoderPrecision::fp16: return SenseVoiceNames::encoder;
    case SenseVoiceEncoderPrecision::int8: return SenseVoiceNames::encoderInt8;
    case SenseVoiceEncoderPrecision::fp32: return SenseVoiceNames::encoderFp32;
    }
    // Reached only by a value outside the enumeration, which is treated as fp16, as rawValue does.
    return SenseVoiceNames::encoder;
}

std::shared_ptr<tolvek::ml::MLModel> loadSenseVoiceModel(const std::string& name, const fs::path& folder, MLComputeUnits units) {
    auto model = ModelFolder::loadCompiledOrPackage(folder, name, MLModelConfigurationUtils::defaultConfiguration(units));
    // A null result becomes an exception, so load cannot return a set with an empty model pointer.
    if (!model) throw ASRError::processingFailed("SenseVoice model not found: " + name);
    return model;
}

fs::path senseVoiceFolder() { return SenseVoiceModels::modelsRootDirectory() / Repo(Repo::senseVoiceSmall).folderName(); }

} // namespace

const AppLogger& SenseVoiceModels::logger() {
    static const AppLogger log("SenseVoiceModels");
    return log;
}

fs::path SenseVoiceModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    // encoderName gives a bare name, which loadSenseVoiceModel takes as it is; the file check
    // needs the compiled folder's name, hence the suffix added here.
    return {SenseVoiceNames::preprocessorFile, encoderName(precision) + ".mlmodelc", SenseVoiceNames::vocabularyFile};
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    // Only the encoder of this precision counts: a folder holding just the int8 encoder does not
    // satisfy a request for fp16.
    return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    // Must be determined before the download call. Afterwards the files would be there in either
    // case, and the success line would also be logged when nothing was fetched. A forced download
    // counts as not present.
    const bool present = !force && modelsExist(senseVoiceFolder(), precision);
    const fs::path folder = ModelFolder::download(
        Repo::senseVoiceSmall, modelsRootDirectory(), force, [precision](const fs::path& f) { return modelsExist(f, precision); },
        logger(), {"SenseVoice models already present at: ", "Downloading SenseVoice models from HuggingFace..."}, progressHandler,
        rawValue(precision));
    if (!present) logger().info("Successfully downloaded SenseVoice models");
    return folder;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    // Only the fp32 encoder may use all compute units; fp16 and int8 are kept to the CPU and
    // Neural Engine, and the preprocessor to the CPU.
    const MLComputeUnits encoderUnits =
        precision == SenseVoiceEncoderPrecision::fp32 ? MLComputeUnits::all : MLComputeUnits::cpuAndNeuralEngine;
    SenseVoiceModels models;
    models.preprocessor = loadSenseVoiceModel(SenseVoiceNames::preprocessor, folder, MLComputeUnits::cpuOnly);
    models.encoder = loadSenseVoiceModel(encoderName(precision), folder, encoderUnits);
    models.vocabulary = std::make_shared<const TokenVocabulary>(loadArrayOrObjectVocabulary(folder / SenseVoiceNames::vocabularyFile));
    logger().info("Loaded SenseVoice (encoder: " + rawValue(precision) + ", vocab: " + std::to_string(models.vocabulary->size()) +
                  ")");
    return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    SenseVoiceModels models;
    StreamingAsrUtils::loadWithRecovery(
        Repo(Repo::senseVoiceSmall), modelsRootDirectory(), requiredFiles(precision), progressHandler,
        [&](const fs::path& folder) { models = load(folder, precision); }, rawValue(precision));
    return models;
}

} // namespace kelvane
