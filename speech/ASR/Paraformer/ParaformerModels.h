#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvane {

// Quantisation of the Paraformer encoder and decoder.
enum class ParaformerPrecision { fp16, int8 };

inline std::string rawValue(ParaformerPrecision precision) { return precision == ParaformerPrecision::fp16 ? "fp16" : "int8"; }

inline std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return ParaformerPrecision::fp16;
    if (rawValue == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

inline constexpr std::array<ParaformerPrecision, 2> allParaformerPrecisions{ParaformerPrecision::fp16, ParaformerPrecision::int8};

// The four Paraformer models and their vocabulary, from the folder "paraformer-large-zh"
// under the package's models root (the int8 encoder and decoder carry the suffix "_int8"):
//   "ParaformerPreprocessor" (CPU only)       "waveform" [1, N] -> "features" [1, T, 560]
//   "ParaformerEncoder"      (CPU and NE)     "speech" [1, B, 560], "speech_lengths" [1] -> "enc_out" [1, >=T, 512]
//   "ParaformerCifAlphas"    (CPU and NE)     "enc_out" -> "alphas" [1, >=T]
//   "ParaformerDecoder"      (CPU and NE)     "enc" [1, 512, 512], "elen" [1], "ac" [1, 128, 512], "tn" [1]
//                                             -> "logits" [1, >=n, vocabulary]
//   "vocab.json"                              an array of pieces or an object from ids to pieces
// A folder may hold a package ("<name>.mlpackage") instead of a compiled model: it is
// compiled at every load. Immutable once made; may be shared.
struct ParaformerModels {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> encoder;
    std::shared_ptr<tolvek::ml::MLModel> cifAlphas;
    std::shared_ptr<tolvek::ml::MLModel> decoder;
    std::shared_ptr<const TokenVocabulary> vocabulary;

    // Downloads what is missing or incomplete, loads, and after a failed load purges the
    // folder, fetches it again and loads once more. A folder that is not the repository's
    // own below the models root throws ASRError::processingFailed before anything changes.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision, const DownloadProgressHandler& progressHandler = {});
    // Makes sure the precision's files are complete in the Paraformer folder and returns it.
    // `force` deletes the folder first (a failed delete is ignored). The folder must be the
    // repository's own below the models root: otherwise nothing on disk changes and
    // std::filesystem::filesystem_error is thrown.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads the four models and the vocabulary. A model with neither form in the folder
    // throws ASRError::processingFailed("Paraformer model not found: <name>"); load, compile
    // and vocabulary errors pass through.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    // Every required file of the precision is there and usable.
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);

    // MLModelConfigurationUtils::defaultModelsDirectory().
    static std::filesystem::path modelsRootDirectory();
    // The files that make a folder complete for the precision, "vocab.json" included.
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);
    // Category "ParaformerModels".
    static const AppLogger& logger();
};

} // namespace kelvane
