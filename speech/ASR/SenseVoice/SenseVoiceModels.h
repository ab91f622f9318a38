#pragma once

#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/ASR/SenseVoice/SenseVoiceConfig.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace kelvane {

// The SenseVoice models and their vocabulary, from the folder "sensevoice-small" under the
// package's models root:
//   "SenseVoicePreprocessor" (CPU only)    "waveform" [1, N] -> "features" [1, T, 560]
//   "SenseVoiceSmall", "SenseVoiceSmall_int8" (CPU and NE), "SenseVoiceSmall_fp32" (all units)
//                                          "speech" [1, B, 560], "speech_lengths", "language",
//                                          "textnorm" [1] int32 -> "ctc_logits" [1, frames, vocabulary]
//   "vocab.json"                           an array of pieces or an object from ids to pieces
// A folder may hold a package ("<name>.mlpackage") instead of a compiled model: it is
// compiled at every load. Immutable once made; may back several recognizers.
struct SenseVoiceModels {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> encoder;
    std::shared_ptr<const TokenVocabulary> vocabulary;

    // Downloads what is missing or incomplete, loads, and after a failed load purges the
    // folder, fetches it again and loads once more. A folder that is not the repository's
    // own below the models root throws ASRError::processingFailed before anything changes.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision, const DownloadProgressHandler& progressHandler = {});
    // Makes sure the precision's files are complete in the SenseVoice folder and returns it.
    // `force` deletes the folder first (a failed delete is ignored). The folder must be the
    // repository's own below the models root: otherwise nothing on disk changes and
    // std::filesystem::filesystem_error is thrown.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads both models and the vocabulary. A model with neither form in the folder throws
    // ASRError::processingFailed("SenseVoice model not found: <name>"); load, compile and
    // vocabulary errors pass through.
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    // Every required file of the precision is there and usable.
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    // MLModelConfigurationUtils::defaultModelsDirectory().
    static std::filesystem::path modelsRootDirectory();
    // The preprocessor, the precision's encoder and "vocab.json".
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
    // Category "SenseVoiceModels".
    static const AppLogger& logger();
};

} // namespace kelvane
