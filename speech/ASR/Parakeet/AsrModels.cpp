/*
 * Maps a model version to its repository, file names and decoder constants, and uses that mapping
 * to find, check and load model files on disk. The caller's directory and version go through
 * resolvedModelFolder() first, so the existence check, the trial load and the vocabulary reader
 * look in the same folder. Missing model files are reported as false by the checks, whereas
 * loadVocabulary() throws an AsrModelsError.
 */
#include "speech/ASR/Parakeet/AsrModels.h"

#include "platform/io/FileInput.h"
#include "platform/text/AsciiText.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

using tolvek::text::lowercased;

// A vocabulary key: an optional sign and decimal digits, nothing else, within int range.
std::optional<int> tokenIdFromKey(const std::string& key) {
    // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first: "+12"
    // gives 12.
    std::string_view text = key;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole key: "12a" parses as 12 but stops before the "a" and is
    // refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Parsing in 64 bits lets a key such as "3000000000" be read and then refused here instead of
    // being cut down by the cast.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// Returns the first version in the list whose marker occurs anywhere in the path, ignoring case.
// The order matters if a path holds several markers: the earlier entry wins.
std::optional<AsrModelVersion> versionNamedIn(const std::string& path) {
    const std::string lower = lowercased(path);
    constexpr AsrModelVersion order[] = {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                                         AsrModelVersion::tdtJa};
    for (const auto version : order) {
        std::string marker = AsrModelVersionInfo::repo(version).folderName();
        if (version == AsrModelVersion::v2 || version == AsrModelVersion::v3) {
            marker = AsrModelVersionInfo::repo(version).name();
            // Removes the 7 characters of "-coreml" wherever they occur, so that v2 and v3 are
            // also recognised in a folder name that lacks this part.
            for (auto at = marker.find("-coreml"); at != std::string::npos; at = marker.find("-coreml")) marker.erase(at, 7);
        }
        if (lower.find(lowercased(marker)) != std::string::npos) return version;
    }
    return std::nullopt;
}

} // namespace

namespace AsrModelVersionInfo {

std::string name(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::tdtJa: return "tdtJa";
    }
    // Reached only by a value that none of the cases names; it is treated as v3, as in repo().
    return "v3";
}

Repo repo(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// v2 and tdtCtc110m share the default of 1024. This id and encoderHiddenSize() are the two values
// that ASRConfig::withDecoderConstants() takes, and both must come from the same version.
int blankId(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3: return 8192;
    case AsrModelVersion::tdtJa: return 3072;
    default: return 1024;
    }
}

int decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }
int encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }
// A fused version has no encoder file of its own.
bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

// The precision matters for v3 only. The empty name for tdtCtc110m must not be joined to a folder,
// as the result would name the folder itself; isModelValid() leaves the encoder out for that
// reason.
std::string encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v3: return precision.encoderFileName();
    case AsrModelVersion::tdtCtc110m: return {};
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::encoderFile;
    default: return ModelNames::ASR::encoderFile;
    }
}

std::string decoderFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string jointFile(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3: return ModelNames::ASR::jointV3File;
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::jointFile;
    default: return ModelNames::ASR::jointFile;
    }
}

std::string vocabularyFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

// As with encoderFile(), the precision changes the result for v3 only.
ModelNames::NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

} // namespace AsrModelVersionInfo

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const fs::path& path) {
    return {Case::modelNotFound, "ASR model '" + name + "' not found at: " + path.string()};
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "Failed to download ASR models: " + text};
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& text) {
    return {Case::loadingFailed, "Failed to load ASR models: " + text};
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& text) {
    return {Case::modelCompilationFailed, "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading."};
}

std::string computeUnitsName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Keeps the raw number of an unlisted value visible in logs, for example "unknown(9)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// Takes no version and returns the set that requiredModels() gives for v2.
const ModelNames::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

const AppLogger& AsrModels::logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.productPrecision = MLProductPrecision::quantizedActivations;
    return configuration;
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    MLModelConfiguration configuration;
    // Only the presence of the CI variable counts, so even an empty value selects the CPU. Build
    // services commonly set it.
    configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

tolvek::ml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersionInfo::repo(version));
}

// Only the parent of the given directory is used; its last component is replaced by the folder
// name of the version, whatever it was. A caller can therefore pass the folder of one version and
// get the sibling folder of another.
fs::path AsrModels::resolvedModelFolder(const fs::path& directory, AsrModelVersion version) {
    fs::path folder = directory;
    // "…/parakeet-tdt-0.6b-v3/" names the same folder as "…/parakeet-tdt-0.6b-v3".
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    // For "/models/abc" the parent is "/models". Had the trailing slash of "/models/abc/" not been
    // dropped above, the parent would be "/models/abc" and the result one level too deep.
    return folder.parent_path() / AsrModelVersionInfo::repo(version).folderName();
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path folder = resolvedModelFolder(directory, version);
    // With an error code, exists() returns false instead of throwing when a path cannot be
    // examined, so such a file counts as missing.
    std::error_code error;
    bool complete = true;
    for (const auto& name : AsrModelVersionInfo::requiredModels(version, precision)) {
        if (!fs::exists(folder / name, error)) {
            complete = false;
            break;
        }
    }
    // Looked up separately from the models, so a folder with every model but no vocabulary is
    // incomplete.
    const bool vocabularyPresent = fs::exists(folder / AsrModelVersionInfo::vocabularyFile(version), error);
    return complete && vocabularyPresent;
}

// Guesses the version from the path and then runs the full check for it.
bool AsrModels::modelsExist(const fs::path& directory) {
    // The folder's own name decides first, so a parent folder named after another version
    // does not mislead; then any part of the path.
    fs::path folder = directory;
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    auto version = versionNamedIn(folder.filename().string());
    if (!version) version = versionNamedIn(directory.string());
    // A path that names no known version is checked as v3, and the encoder precision is taken to
    // be int8. The directory is passed on as given because the other overload deals with a
    // trailing slash itself.
    return modelsExist(directory, version.value_or(AsrModelVersion::v3), ParakeetEncoderPrecision::int8);
}

// Covers the default cache directory only. The files must exist first, then each model is loaded
// once as a trial; the vocabulary is checked for existence but not parsed.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version, precision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    MLModelConfiguration configuration;
    // The trial load asks for the CPU alone, so it does not depend on a GPU or the Neural Engine.
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> models{{"Preprocessor", ModelNames::ASR::preprocessorFile}};
    // Skipped for the fused version, whose encoder file name is empty.
    if (version != AsrModelVersion::tdtCtc110m) models.emplace_back("Encoder", AsrModelVersionInfo::encoderFile(version, precision));
    models.emplace_back("Decoder", AsrModelVersionInfo::decoderFile(version));
    models.emplace_back("Joint", AsrModelVersionInfo::jointFile(version));
    const fs::path folder = resolvedModelFolder(directory, version);
    for (const auto& [label, file] : models) {
        try {
            // The loaded model is discarded; what counts is whether loading throws. The first
            // failure is logged with its label and ends the check.
            MLModel::load(folder / file, configuration);
        } catch (const std::exception& e) {
            logger().error("Model validation failed: " + label + " - " + e.what());
            return false;
        }
    }
    return true;
}

// Accepts two layouts: an array, where the position is the token id, and an object, where the key
// is. A missing file gives modelNotFound, and every std::exception raised while reading or parsing
// becomes loadingFailed.
TokenVocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    const std::string fileName = AsrModelVersionInfo::vocabularyFile(version);
    const fs::path path = resolvedModelFolder(directory, version) / fileName;
    std::error_code error;
    if (!fs::exists(path, error)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        // Thrown outside the try block, so it reaches the caller without passing through the
        // handlers below.
        throw AsrModelsError::modelNotFound(fileName, path);
    }
    try {
        tolvek::io::FileReadFailure failure;
        // The read is bounded by the vocabulary size limit; no text means it failed, and the
        // failure holds the reason.
        const std::optional<std::string> text = tolvek::io::readWholeFile(path, ModelFileLimits::vocabulary, &failure);
        if (!text) throw std::runtime_error("The file could not be read: " + failure.description);
        // Caught before parsing, so an empty file is logged as unreadable and not as a JSON syntax
        // error.
        if (text->empty()) throw std::runtime_error("The file could not be read.");
        const nlohmann::json json = nlohmann::json::parse(*text);
        // A top-level number or string is no vocabulary file at all.
        if (!json.is_array() && !json.is_object()) throw std::runtime_error("The data is not a JSON array or object.");

        TokenVocabulary vocabulary;
        const auto unexpected = [] { return AsrModelsError::loadingFailed("Vocabulary file has unexpected format"); };
        // ["a", "b"] gives id 0 for "a" and id 1 for "b". One entry that is not a string rejects
        // the whole file.
        if (json.is_array()) {
            for (std::size_t i = 0; i < json.size(); ++i) {
                if (!json[i].is_string()) throw unexpected();
                // Ids are int, so reading stops at the first position that no longer fits.
                if (i > static_cast<std::size_t>(std::numeric_limits<int>::max())) break;
                vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
            }
        } else {
            // A pass of its own, so a value that is not a string rejects the file even under a key
            // that the next loop would skip.
            for (const auto& [key, value] : json.items()) {
                if (!value.is_string()) throw unexpected();
            }
            for (const auto& [key, value] : json.items()) {
                // Keys that are not numbers are ignored: {"5": "x", "note": "y"} yields only id 5.
                // If two keys give the same id, such as "01" and "1", the later one in sorted key
                // order wins.
                if (const auto id = tokenIdFromKey(key)) vocabulary[*id] = value.get<std::string>();
            }
        }
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
        return vocabulary;
    } catch (const AsrModelsError&) {
        // Keeps the "unexpected format" message instead of replacing it with the general one
        // below.
        throw;
    } catch (const std::exception& e) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + e.what());
        // The log receives the path and the exact cause, while the caller gets a fixed text.
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

} // namespace kelvane
