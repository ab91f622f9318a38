#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kelvane {

// The four Canary models and their vocabulary, from the folder "canary-1b-v2" under the
// package's models root (per precision the encoder and decoder carry the suffix "Int4", none
// or "Int8"):
//   "Preprocessor"  (CPU only)                 "audio_signal" [1, 240000] float32,
//                                              "audio_length" [1] int32
//                                              -> "processed" (mel features), "processed_length"
//   "Encoder<sfx>"  (CPU and Neural Engine;    "features", "features_length" [1] int32
//                    CPU only for int8)        -> "encoder" [1, 1024, >=188] hidden-major,
//                                                 "encoder_length" (optional)
//   "Decoder<sfx>"  (as the encoder)           "input_ids" [1, L] int32, "decoder_mask" [1, L] float32,
//                                              "encoder_embeddings" [1, 188, 1024] float32,
//                                              "encoder_mask" [1, 188] float32 -> "decoder" [1, L, 1024]
//   "Projection"    (CPU and Neural Engine)    "hidden" [1, 1024] float32 -> "logits" (any shape)
//   "vocab.json"                               token id -> piece
// Compute units are stored and logged only. A folder may hold a package ("<name>.mlpackage")
// instead of a compiled model: it is compiled at load. Immutable once made; may be shared.
struct CanaryModels {
    std::shared_ptr<tolvek::ml::MLModel> preprocessor;
    std::shared_ptr<tolvek::ml::MLModel> encoder;
    std::shared_ptr<tolvek::ml::MLModel> decoder;
    std::shared_ptr<tolvek::ml::MLModel> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    // download, then load.
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});
    // Makes sure the precision's files are complete in the Canary folder and returns it.
    // `force` deletes the folder first (a failed delete is ignored). The folder must be the
    // repository's own below the models root: otherwise nothing on disk changes and
    // std::filesystem::filesystem_error is thrown.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads the four models and the vocabulary. A model with neither form in the folder
    // throws ASRError::processingFailed("Canary model not found: <name>"); load, compile
    // and vocabulary errors pass through.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);
    // Every required file of the precision is there and usable: compiled bundles with the
    // layout the runtime loads and no "*.partial" file left by an interrupted download.
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);

    // MLModelConfigurationUtils::defaultModelsDirectory().
    static std::filesystem::path modelsRootDirectory();
    static std::shared_ptr<tolvek::ml::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                          const tolvek::ml::MLModelConfiguration& configuration);
    // Category "CanaryModels".
    static const AppLogger& logger();
};

} // namespace kelvane
