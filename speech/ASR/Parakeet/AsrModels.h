#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;
using tolvek::ml::MLProductPrecision;

// The recognizer versions and their decoding constants.
enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

namespace AsrModelVersionInfo {
// The case name ("v2", "v3", "tdtCtc110m", "tdtJa").
std::string name(AsrModelVersion version);
Repo repo(AsrModelVersion version);
int blankId(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
// The preprocessor also encodes; no separate encoder model exists.
bool hasFusedEncoder(AsrModelVersion version);

// File names inside the version's model folder. The encoder file is empty for a fused set;
// the precision matters only for v3.
std::string encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string decoderFile(AsrModelVersion version);
std::string jointFile(AsrModelVersion version);
std::string vocabularyFile(AsrModelVersion version);
// The compiled models the version needs (never the vocabulary).
ModelNames::NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
} // namespace AsrModelVersionInfo

// The error of model-set checks and loading; what() is the description text.
class AsrModelsError : public std::exception {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& path);
    static AsrModelsError downloadFailed(const std::string& text);
    static AsrModelsError loadingFailed(const std::string& text);
    static AsrModelsError modelCompilationFailed(const std::string& text);

    Case errorCase() const { return case_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AsrModelsError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
    Case case_;
    std::string description_;
};

// The name under which compute units are logged ("cpuOnly", ..., "unknown(<n>)").
std::string computeUnitsName(MLComputeUnits units);

// A loaded recognizer model set. Copies share the same loaded models and vocabulary.
struct AsrModels {
    std::shared_ptr<MLModel> encoder;      // absent (null) for the fused tdtCtc110m set
    std::shared_ptr<MLModel> preprocessor; // samples to features (to encoder output when fused)
    std::shared_ptr<MLModel> decoder;      // the prediction network
    std::shared_ptr<MLModel> joint;        // the joint decision network
    std::shared_ptr<MLModel> ctcHead;      // optional CTC head of a tdtCtc110m set
    MLModelConfiguration configuration;    // what the set was loaded with
    std::shared_ptr<const TokenVocabulary> vocabulary = std::make_shared<const TokenVocabulary>();
    AsrModelVersion version = AsrModelVersion::v3;

    // Preprocessor and encoder are separate models.
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // The v2 set.
    static const ModelNames::NameSet& requiredModelNames();
    // Category "AsrModels".
    static const AppLogger& logger();

    // Low-precision accumulation allowed, cpuAndNeuralEngine; the encoder's int8 products on
    // activations quantised per row (about three times faster than fp32 activations, within
    // 1e-2 of them after 24 layers).
    static MLModelConfiguration defaultConfiguration();
    // cpuOnly when the variable CI exists (any value), else cpuAndNeuralEngine;
    // low-precision accumulation as `enableFP16`.
    static MLModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static tolvek::ml::MLPredictionOptions optimizedPredictionOptions();

    // "<models directory>/<folder name of the version>".
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // Where a version's files lie for a folder the caller names: its parent joined with the
    // version's folder name.
    static std::filesystem::path resolvedModelFolder(const std::filesystem::path& directory, AsrModelVersion version);

    // Every required model entry and the vocabulary exist; nothing is opened.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version, ParakeetEncoderPrecision precision);
    // The same with the version named by the folder's path (v3 when none is).
    static bool modelsExist(const std::filesystem::path& directory);
    // The set in the default cache directory is present and every model loads on the CPU.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision);

    // The vocabulary file of the version: a JSON array of pieces (id = position) or an
    // object of decimal ids to pieces. Throws AsrModelsError.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

    // --- Download and loading through the model hub ---
    using ProgressHandler = DownloadProgressHandler;

    // Makes sure the version's models and vocabulary are in the resolved folder of
    // `directory` (the default cache directory when none is given), loading each model once
    // through the hub. `force` first deletes that version folder. Returns the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt, bool force = false,
                                          AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                          const ProgressHandler& progressHandler = {});
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                          std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                     std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progressHandler = {});
    static AsrModels loadFromCache(const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = {});
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                          std::optional<MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const ProgressHandler& progressHandler = {});
};

} // namespace kelvane
