#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// Turns one English word that no lexicon knows into phoneme tokens with a small
// character-level encoder-decoder network, decoded greedily. The synthesizers ask it last;
// its files come with the Kokoro voice package and are never downloaded here. Files, in
// the Kokoro folder of the speech-synthesis cache:
//
//   "g2p_vocab.json": {"grapheme_to_id": {character: id}, "id_to_phoneme": {"id": token},
//                      optional "bos_token_id", "eos_token_id", "unk_token_id"}
//   "G2PEncoder.mlmodelc": "input_ids" [1, L] int32 ([bos, one id per character, eos])
//                          -> "encoder_hidden_states" (handed to the decoder as it is)
//   "G2PDecoder.mlmodelc": "decoder_input_ids" [1, n] int32, "encoder_hidden_states",
//                          "position_ids" [1, n] int32 (2 ... n + 1), "causal_mask"
//                          [1, n, n] float32 (-10000 above the diagonal) -> "logits"
//                          [1, n, V], row n - 1 read
//
// Calls on one model run one at a time (loading and decoding alike); the models are
// shared read-only once loaded. The network runs on the CPU.
class G2PModel {
public:
    // what() is the description.
    class G2PModelError : public std::runtime_error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

        static G2PModelError vocabLoadFailed(const std::string& message);
        static G2PModelError modelLoadFailed(const std::string& message);
        static G2PModelError encoderPredictionFailed();
        static G2PModelError decoderPredictionFailed();

        Kind kind() const { return kind_; }

    private:
        G2PModelError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    static constexpr int maxDecodeSteps = 64;

    // The process-wide model, made on first use. It reads from
    // TtsCacheDirectory::ensure() / "Models" / "kokoro", resolved when it loads.
    static G2PModel& shared();

    // A model reading its files from `folder` (tests).
    explicit G2PModel(std::filesystem::path folder);

    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // Loads the vocabulary and both models unless all three are loaded. Throws
    // G2PModelError for a missing or malformed vocabulary and missing model files; the
    // cache folder's, the file system's, the JSON parser's and the model runtime's errors
    // pass through. A vocabulary id (or special token id) outside the 32-bit range the
    // network takes is refused as a malformed vocabulary.
    void ensureModelsAvailable();

    // The phoneme tokens of `word`, never empty, each a value of "id_to_phoneme"; nothing
    // when the network gives no usable phoneme or, with CI in the environment, when the
    // files cannot be loaded. Throws what loading throws, or encoderPredictionFailed /
    // decoderPredictionFailed when the network fails or answers with unusable outputs.
    // Text that is not UTF-8 has each bad sequence read as U+FFFD.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

    const AppLogger& logger() const { return logger_; }
    std::int32_t bosTokenId() const;
    std::int32_t eosTokenId() const;
    std::int32_t unkTokenId() const;
    // The loaded models, or null before they are loaded.
    std::shared_ptr<const tolvek::ml::MLModel> encoder() const;
    std::shared_ptr<const tolvek::ml::MLModel> decoder() const;

private:
    G2PModel() = default;
    std::filesystem::path folder() const;
    void load();
    std::optional<std::vector<std::string>> run(const std::string& word);

    const AppLogger logger_{"com.kelvane.tts", "G2PModel"};
    // Each key is one character in canonical composed form (NFC), so a character is found
    // whether its text is composed or not.
    std::optional<std::map<std::u16string, std::int32_t>> graphemeToId_;
    std::optional<std::map<std::int64_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<tolvek::ml::MLModel> encoder_;
    std::shared_ptr<tolvek::ml::MLModel> decoder_;

    std::optional<std::filesystem::path> folder_;
    mutable std::mutex mutex_;
};

} // namespace kelvane
