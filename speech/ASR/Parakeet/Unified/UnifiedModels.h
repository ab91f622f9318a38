#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

// A loaded model set of a unified recognizer: one encoder (streaming or offline), the
// shared decoder and single-step joint, and the vocabulary.
struct UnifiedModels {
    std::shared_ptr<const tolvek::ml::MLModel> encoder;
    std::shared_ptr<const tolvek::ml::MLModel> decoder;
    std::shared_ptr<const tolvek::ml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
};

// What the two unified recognizers share when they load a model folder.
namespace UnifiedModelLoading {

// The int8 encoder asks for the CPU and Neural Engine in place of all compute units; every
// other case keeps the recognizer's configuration. Only stored and logged: every model runs
// on the CPU here.
tolvek::ml::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                      const tolvek::ml::MLModelConfiguration& configuration);

// The error line of an int8 encoder that would not load.
std::string int8LoadFailureLine(const std::exception& error);

// Loads `encoderFile`, the decoder and the joint (those two on the CPU alone), in that
// order, then "vocab.json". An int8 encoder that fails to load is explained in the log;
// every error passes through.
UnifiedModels load(const std::filesystem::path& folder, const std::string& encoderFile, UnifiedEncoderPrecision precision,
                   const tolvek::ml::MLModelConfiguration& configuration, const AppLogger& logger);

// Makes sure "<to>/parakeet-unified-en-0.6b" holds `encoderFile`, the decoder, the joint
// and the vocabulary (downloading what is missing, as `variant` of the repository; `to`
// defaults to the models directory) and hands the folder to `loadFrom`, purging and
// downloading once more when that fails.
void fetchAndLoad(const std::optional<std::filesystem::path>& to, const std::string& encoderFile,
                  const std::optional<std::string>& variant, const DownloadProgressHandler& progressHandler,
                  const std::function<void(const std::filesystem::path& folder)>& loadFrom);

} // namespace UnifiedModelLoading

} // namespace kelvane
