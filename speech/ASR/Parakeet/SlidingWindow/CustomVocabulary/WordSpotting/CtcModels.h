#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

// Token id to the token's text, as "vocab.json" of a CTC model folder gives it.
using CtcVocabulary = std::map<std::int64_t, std::string>;

// A loaded pair of CTC models with the token vocabulary of their output classes; an
// immutable value whose copies share the loaded models.
//
//   melSpectrogram  "MelSpectrogram.mlmodelc": "audio" [1, 240000] (or [240000]) float32 or
//                   float16, "audio_length" [1] int32 -> "melspectrogram_features", and
//                   optionally "mel_length"
//   encoder         "AudioEncoder.mlmodelc": "melspectrogram_features", "mel_length" [1]
//                   int32, "input_1" [1, 1, 1, 1] float16 -> "ctc_head_raw_output" (scores)
//                   or "ctc_head_output" (probabilities), [1, T, V] or [1, V, 1, T]
//
// A model folder holds the two bundles, "vocab.json" and "tokenizer.json" (read by
// CtcTokenizer). Every load runs (and blocks) on the caller's thread.
class CtcModels {
public:
    CtcModels(std::shared_ptr<tolvek::ml::MLModel> melSpectrogram, std::shared_ptr<tolvek::ml::MLModel> encoder,
              tolvek::ml::MLModelConfiguration configuration, CtcVocabulary vocabulary, CtcModelVariant variant);

    const std::shared_ptr<tolvek::ml::MLModel>& melSpectrogram() const { return melSpectrogram_; }
    const std::shared_ptr<tolvek::ml::MLModel>& encoder() const { return encoder_; }
    const tolvek::ml::MLModelConfiguration& configuration() const { return configuration_; }
    const CtcVocabulary& vocabulary() const { return *vocabulary_; }
    CtcModelVariant variant() const { return variant_; }

    // "$XDG_DATA_HOME/Kelvane/Models/<folder name>"; nothing is created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // cpuAndNeuralEngine with low-precision accumulation allowed, made afresh.
    static tolvek::ml::MLModelConfiguration defaultConfiguration();
    // Both compiled models and "vocab.json" exist in the folder (files or folders).
    static bool modelsExist(const std::filesystem::path& folder);

    // Makes sure the variant's models are in `folder` (the default folder when none is
    // given) and load, fetching what is missing through the model hub; returns the folder.
    // The folder's last component must be the variant's folder name and the folder must
    // lie below its parent once links are resolved (ModelCache::requireRepositoryFolder),
    // else AsrModelsError::loadingFailed (or the filesystem error of the check) is thrown
    // before anything on disk changes. `force` first removes the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                          bool force = false);
    // Loads the set from the folder through the model hub (fetching missing files), with
    // the same folder rule as `download`.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant);
    // Loads the set from the folder's files alone, never touching the hub; a bundle that
    // does not load is compiled (MLModel::compileModel on its path) and the result loaded.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

    // The folder's "vocab.json": an object of decimal ids ("+"/"-" allowed, 64-bit) to
    // token texts; keys that are no such id are skipped. Throws AsrModelsError::modelNotFound
    // when the file is missing, the reading or JSON error when it cannot be read or parsed,
    // and AsrModelsError::loadingFailed (naming the file and the first bad key) when the
    // top level is not an object whose values are all strings.
    static CtcVocabulary loadVocabulary(const std::filesystem::path& folder);

    // Category "CtcModels".
    static const AppLogger& logger();
    // Every line this type logs (all at info level) also goes to the listener; tests
    // follow the loading steps through it. An empty function removes it.
    static void setLogListener(std::function<void(const std::string&)> listener);

private:
    std::shared_ptr<tolvek::ml::MLModel> melSpectrogram_;
    std::shared_ptr<tolvek::ml::MLModel> encoder_;
    tolvek::ml::MLModelConfiguration configuration_;
    std::shared_ptr<const CtcVocabulary> vocabulary_;
    CtcModelVariant variant_;
};

} // namespace kelvane
