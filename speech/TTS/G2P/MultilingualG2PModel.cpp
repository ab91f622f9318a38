/*
 * Feeds a language tag and a word to the network as raw bytes and turns the bytes it generates
 * into a list of characters. phonemize locks, cleans the text and loads on demand; run then
 * encodes once, decodes step by step and converts the ids back. load and run expect the mutex to
 * be held already. Since text is handled as bytes, no vocabulary file is involved.
 */
#include "speech/TTS/G2P/MultilingualG2PModel.h"

#include "platform/text/Utf8.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/G2P/G2PDecoding.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"
#include "speech/TTS/Shared/TtsText.h"

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLMultiArray;

MultilingualG2PModel& MultilingualG2PModel::shared() {
    // Deliberately never freed, so it remains usable while the process shuts down.
    static MultilingualG2PModel* const instance = new MultilingualG2PModel(); // lives as long as the process
    return *instance;
}

MultilingualG2PModel::MultilingualG2PModel(fs::path folder) : folder_(std::move(folder)) {}

fs::path MultilingualG2PModel::folder() const { return folder_ ? *folder_ : TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

std::shared_ptr<const tolvek::ml::MLModel> MultilingualG2PModel::encoder() const {
    std::lock_guard lock(mutex_);
    return encoder_;
}
std::shared_ptr<const tolvek::ml::MLModel> MultilingualG2PModel::decoder() const {
    std::lock_guard lock(mutex_);
    return decoder_;
}

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    load();
}

void MultilingualG2PModel::load() {
    // If the decoder fails to load after the encoder succeeded, encoder_ stays set, yet the next
    // call loads both again.
    if (encoder_ && decoder_) return;
    const fs::path k = folder();
    if (const auto missing =
            G2PDecoding::missingBundle(k, {ModelNames::MultilingualG2P::encoderFile, ModelNames::MultilingualG2P::decoderFile}))
        throw MultilingualG2PError::modelLoadFailed(*missing);
    encoder_ = G2PDecoding::loadOnCpu(k / ModelNames::MultilingualG2P::encoderFile);
    decoder_ = G2PDecoding::loadOnCpu(k / ModelNames::MultilingualG2P::decoderFile);
    logger_.info("Loaded multilingual G2P CoreML models from " + k.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word, MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    // Cleaning comes first, so the bytes that run sends for the word are valid UTF-8.
    const std::string text = tolvek::text::sanitizeUtf8(word);
    if (!G2PDecoding::loadUnlessCI([this] { load(); }, "Multilingual G2P", text, logger_)) return std::nullopt;
    if (!encoder_ || !decoder_) return std::nullopt;
    return run(text, language);
}

std::optional<std::vector<std::string>> MultilingualG2PModel::run(const std::string& word, MultilingualG2PLanguage language) {
    const std::string text = language.prefix() + word;
    std::vector<std::int32_t> ids;
    ids.reserve(text.size());
    // The cast through unsigned char matters where char is signed: byte 0xC3 must become 195 + 3 =
    // 198, not -61 + 3 = -58. The "<" that opens the tag, byte 60, becomes 63.
    for (const char byte : text) ids.push_back(static_cast<std::int32_t>(static_cast<unsigned char>(byte)) + byteOffset);
    const MLMultiArray inputIds = G2PDecoding::int32Row(ids);
    // One word is sent without padding, so every position counts. The decoder receives this same
    // mask for the encoder's states.
    const MLMultiArray attentionMask = G2PDecoding::int32Row(std::vector<std::int32_t>(ids.size(), 1));

    const auto hiddenState = G2PDecoding::predictedArray([&] {
        const auto output =
            encoder_->prediction(MLDictionaryFeatureProvider::of({{"input_ids", inputIds}, {"attention_mask", attentionMask}}));
        return G2PDecoding::outputArray(*output, "last_hidden_state");
    });
    if (!hiddenState) throw MultilingualG2PError::encoderPredictionFailed();

    // Ids past the byte range are dropped below.
    const auto decoderIds = G2PDecoding::decodeGreedily(
        {padTokenId}, eosTokenId, maxDecodeSteps,
        [&](const std::vector<std::int32_t>& decoded) {
            const auto output = decoder_->prediction(MLDictionaryFeatureProvider::of({
                {"decoder_input_ids", G2PDecoding::int32Row(decoded)},
                {"encoder_hidden_states", *hiddenState},
                {"encoder_attention_mask", attentionMask},
            }));
            return G2PDecoding::outputArray(*output, "logits");
        },
        logger_);
    if (!decoderIds) throw MultilingualG2PError::decoderPredictionFailed();

    std::string bytes;
    // Index 0 holds the start id, not output, so reading begins at 1. Id 100 gives byte 97, "a";
    // ids below 3 turn negative and ids above 258 exceed a byte, so both are dropped.
    for (std::size_t i = 1; i < decoderIds->size(); ++i) {
        const std::int32_t value = (*decoderIds)[i] - byteOffset;
        if (value >= 0 && value <= 255) bytes.push_back(static_cast<char>(static_cast<unsigned char>(value)));
    }
    // The bytes are judged as a whole: if the step limit cuts a multi-byte character in half, the
    // entire word gives nothing.
    if (bytes.empty() || !tolvek::text::isValidUtf8(bytes)) return std::nullopt;

    std::vector<std::string> characters;
    for (const auto& character : StringUtils::characters(bytes)) {
        std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(character);
        // A character that was only whitespace is empty after trimming and is left out. Output
        // made up solely of whitespace therefore gives an empty list, not an empty optional.
        if (!trimmed.empty()) characters.push_back(std::move(trimmed));
    }
    return characters;
}

} // namespace kelvane
