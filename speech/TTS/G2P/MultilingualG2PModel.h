#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/G2P/MultilingualG2PError.h"
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Turns one word of any of nine languages into phoneme symbols with a byte-level
// encoder-decoder network: the language tag and the word go in as UTF-8 bytes, the
// pronunciation comes back as UTF-8 bytes, decoded greedily. Files, in the Kokoro folder
// of the speech-synthesis cache (nothing here puts them there):
//
//   "MultilingualG2PEncoder.mlmodelc": "input_ids" [1, n] int32 (each byte + 3),
//       "attention_mask" [1, n] int32 (all 1) -> "last_hidden_state"
//   "MultilingualG2PDecoder.mlmodelc": "decoder_input_ids" [1, m] int32 (0, then the ids
//       generated so far), "encoder_hidden_states" (the encoder's "last_hidden_state"),
//       "encoder_attention_mask" [1, n] int32 -> "logits" [1, m, V], row m - 1 read
//
// Calls on one model run one at a time; the network runs on the CPU.
class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0; // the decoder's start id
    static constexpr std::int32_t eosTokenId = 1; // end of output
    static constexpr std::int32_t byteOffset = 3; // token id = byte value + 3; ids 0-2 are special
    static constexpr int maxDecodeSteps = 128;

    // The process-wide model, made on first use. It reads from
    // TtsCacheDirectory::ensure() / "Models" / "kokoro", resolved when it loads.
    static MultilingualG2PModel& shared();

    // A model reading its files from `folder` (tests).
    explicit MultilingualG2PModel(std::filesystem::path folder);

    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    // Loads both models unless both are loaded. Throws MultilingualG2PError for a missing
    // model file; the cache folder's, the file system's and the model runtime's errors pass
    // through.
    void ensureModelsAvailable();

    // The characters (extended grapheme clusters) of the pronunciation of `word` in order,
    // whitespace left out (possibly none at all); nothing when the network writes no text
    // or bytes that are not UTF-8, or, with CI in the environment, when the files cannot be
    // loaded. Throws what loading throws, or encoderPredictionFailed /
    // decoderPredictionFailed when the network fails or answers with unusable outputs.
    // A word that is not UTF-8 has each bad sequence read as U+FFFD.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

    const AppLogger& logger() const { return logger_; }
    // The loaded models, or null before they are loaded.
    std::shared_ptr<const tolvek::ml::MLModel> encoder() const;
    std::shared_ptr<const tolvek::ml::MLModel> decoder() const;

private:
    MultilingualG2PModel() = default;
    std::filesystem::path folder() const;
    void load();
    std::optional<std::vector<std::string>> run(const std::string& word, MultilingualG2PLanguage language);

    const AppLogger logger_{"com.kelvane.tts", "MultilingualG2PModel"};
    std::shared_ptr<tolvek::ml::MLModel> encoder_;
    std::shared_ptr<tolvek::ml::MLModel> decoder_;

    std::optional<std::filesystem::path> folder_;
    mutable std::mutex mutex_;
};

} // namespace kelvane
