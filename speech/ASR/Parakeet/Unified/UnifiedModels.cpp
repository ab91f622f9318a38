/*
 * Gets the files of a unified recognizer onto disk and opens them as one UnifiedModels set.
 * fetchAndLoad names the four files needed and leaves fetching and retrying to loadWithRecovery,
 * which hands the folder to the caller's callback; load opens the files of a given folder one
 * after another. The first failure there throws, so no caller receives a partly filled set.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedModels.h"

#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <set>

namespace kelvane::UnifiedModelLoading {

using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;

MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision, const MLModelConfiguration& configuration) {
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == MLComputeUnits::all) {
        // Built from defaults, not copied from the caller's configuration. Int8 with all units
        // becomes cpuAndNeuralEngine, while int8 with cpuOnly falls through unchanged.
        MLModelConfiguration narrowed;
        narrowed.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        return narrowed;
    }
    return configuration;
}

std::string int8LoadFailureLine(const std::exception& error) {
    return "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an execution plan on any "
           "compute unit even from an intact download \u2014 retry with encoderPrecision: .fp16; here every model runs on the CPU, "
           "so the encoder file itself was refused. Underlying error: " +
           std::string(error.what());
}

UnifiedModels load(const std::filesystem::path& folder, const std::string& encoderFile, UnifiedEncoderPrecision precision,
                   const MLModelConfiguration& configuration, const AppLogger& logger) {
    MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = MLComputeUnits::cpuOnly;
    const MLModelConfiguration encoderUnits = encoderConfiguration(precision, configuration);
    logger.debug("Unified encoder compute units: " + computeUnitsName(encoderUnits.computeUnits));

    UnifiedModels models;
    try {
        models.encoder = MLModel::load(folder / encoderFile, encoderUnits);
    } catch (const std::exception& error) {
        // The message advises switching to fp16, so it is logged for int8 alone. The bare throw
        // below keeps the original exception type for the caller.
        if (precision == UnifiedEncoderPrecision::int8) logger.error(int8LoadFailureLine(error));
        throw;
    }
    // Decoder and joint ignore the caller's compute units, and they load outside the try block so
    // that their errors are not blamed on the int8 encoder.
    models.decoder = MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile, cpuOnly);
    models.jointDecision = MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, cpuOnly);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    return models;
}

void fetchAndLoad(const std::optional<std::filesystem::path>& to, const std::string& encoderFile,
                  const std::optional<std::string>& variant, const DownloadProgressHandler& progressHandler,
                  const std::function<void(const std::filesystem::path& folder)>& loadFrom) {
    const std::filesystem::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    // Keep this set in step with the files load opens.
    const std::set<std::string> required{encoderFile, ModelNames::ParakeetUnified::decoderFile,
                                         ModelNames::ParakeetUnified::jointDecisionFile, ModelNames::ParakeetUnified::vocab};
    StreamingAsrUtils::loadWithRecovery(Repo(Repo::parakeetUnified), base, required, progressHandler, loadFrom, variant);
}

} // namespace kelvane::UnifiedModelLoading
