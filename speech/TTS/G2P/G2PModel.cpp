/*
 * Spells a word as grapheme ids, encodes them once, decodes phoneme ids greedily and maps those
 * back to token strings. phonemize is the way in: it takes the mutex, cleans the text, has load
 * fill the vocabulary and models if needed, then hands over to run. load and run read and write
 * the shared members without locking, so both must be entered with the mutex held. A failed
 * network call surfaces as a G2PModelError, while a word that yields no usable phoneme gives an
 * empty optional.
 */
#include "speech/TTS/G2P/G2PModel.h"

#include "platform/io/FileInput.h"
#include "platform/text/DecimalInteger.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/G2P/G2PDecoding.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using Error = G2PModel::G2PModelError;

Error Error::vocabLoadFailed(const std::string& message) {
    return {Kind::vocabLoadFailed, "Failed to load G2P " + ModelNames::G2P::vocabularyFile + ": " + message};
}
Error Error::modelLoadFailed(const std::string& message) {
    return {Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + message};
}
Error Error::encoderPredictionFailed() { return {Kind::encoderPredictionFailed, "G2P encoder prediction failed."}; }
Error Error::decoderPredictionFailed() { return {Kind::decoderPredictionFailed, "G2P decoder prediction failed."}; }

namespace {

// [1, n, n] with -10000 where a row would see a later position.
MLMultiArray causalMask(std::int64_t n) {
    // Offsets i * n + j treat the rows as tightly packed. For n = 3 the writes land on 1, 2 and 5,
    // the cells right of the diagonal.
    MLMultiArray mask({1, n, n}, MLMultiArrayDataType::float32);
    auto* data = static_cast<float*>(mask.dataPointer());
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = i + 1; j < n; ++j) data[i * n + j] = -10000.0f;
    return mask;
}

} // namespace

G2PModel& G2PModel::shared() {
    // The instance is never deleted, so no destructor runs at exit under a thread that is still
    // using it. Initialization of a local static is thread-safe.
    static G2PModel* const instance = new G2PModel(); // lives as long as the process
    return *instance;
}

G2PModel::G2PModel(fs::path folder) : folder_(std::move(folder)) {}

fs::path G2PModel::folder() const { return folder_ ? *folder_ : TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

// Before the vocabulary is loaded this gives the member's default. The mutex is not recursive, so
// code already holding it must read the field directly instead of calling this getter.
std::int32_t G2PModel::bosTokenId() const {
    std::lock_guard lock(mutex_);
    return bosTokenId_;
}
std::int32_t G2PModel::eosTokenId() const {
    std::lock_guard lock(mutex_);
    return eosTokenId_;
}
std::int32_t G2PModel::unkTokenId() const {
    std::lock_guard lock(mutex_);
    return unkTokenId_;
}
// The returned pointer shares ownership, so the model stays alive for the caller after the lock is
// released.
std::shared_ptr<const tolvek::ml::MLModel> G2PModel::encoder() const {
    std::lock_guard lock(mutex_);
    return encoder_;
}
std::shared_ptr<const tolvek::ml::MLModel> G2PModel::decoder() const {
    std::lock_guard lock(mutex_);
    return decoder_;
}

void G2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    load();
}

void G2PModel::load() {
    // All three parts must be present to skip the work. If an earlier call stored the vocabulary
    // but failed on a model, the next call reads everything again.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path k = folder();
    const fs::path vocabularyFile = k / ModelNames::G2P::vocabularyFile;
    if (!fs::exists(vocabularyFile))
        throw Error::vocabLoadFailed(ModelNames::G2P::vocabularyFile + " not found at " + vocabularyFile.string());

    const nlohmann::json vocabulary =
        nlohmann::json::parse(tolvek::io::readWholeFileOrThrow(vocabularyFile, ModelFileLimits::vocabulary));
    const auto invalid = [] { return Error::vocabLoadFailed("invalid JSON structure"); };
    if (!vocabulary.is_object()) throw invalid();
    const auto graphemes = vocabulary.find("grapheme_to_id");
    const auto phonemes = vocabulary.find("id_to_phoneme");
    if (graphemes == vocabulary.end() || !graphemes->is_object() || phonemes == vocabulary.end() || !phonemes->is_object())
        throw invalid();

    // The maps are built in locals and moved into the members only after the whole vocabulary has
    // been checked, so a malformed file leaves the earlier state untouched.
    std::map<std::u16string, std::int32_t> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        // The id is checked before the key's length, so a bad id rejects the file even under a key
        // that would be skipped.
        const auto id = jsonInteger32(value);
        if (!id) throw invalid();
        const auto characters = StringUtils::graphemeClusters(key);
        // Keys of several characters, such as a spelled-out marker, can never match a single
        // character of a word and are left out.
        if (characters.size() == 1) graphemeToId[characters.front()] = *id;
    }
    std::map<std::int64_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        // A key that does not parse as a decimal number is skipped, whereas a value that is not a
        // string rejects the file.
        if (const auto id = tolvek::text::parseSignedDecimal(key)) idToPhoneme[*id] = value.get<std::string>();
    }
    std::optional<std::int32_t> specials[3];
    const char* const specialKeys[3] = {"bos_token_id", "eos_token_id", "unk_token_id"};
    for (int i = 0; i < 3; ++i) {
        const auto found = vocabulary.find(specialKeys[i]);
        // A missing or non-integer special id leaves the member at its current value. An integer
        // too large for 32 bits, such as 5000000000, is refused instead of being replaced by the
        // default.
        if (found == vocabulary.end() || !jsonInteger(*found)) continue;
        specials[i] = jsonInteger32(*found);
        if (!specials[i]) throw invalid();
    }

    // The sizes are taken here because the maps are moved from before the log line needs them.
    const std::size_t graphemeCount = graphemeToId.size(), phonemeCount = idToPhoneme.size();
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    if (specials[0]) bosTokenId_ = *specials[0];
    if (specials[1]) eosTokenId_ = *specials[1];
    if (specials[2]) unkTokenId_ = *specials[2];
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " + std::to_string(phonemeCount) + " phonemes)");

    // Both bundles are checked before either is loaded, so a missing decoder is reported without
    // first loading the encoder.
    if (const auto missing = G2PDecoding::missingBundle(k, {ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile}))
        throw Error::modelLoadFailed(*missing);
    encoder_ = G2PDecoding::loadOnCpu(k / ModelNames::G2P::encoderFile);
    decoder_ = G2PDecoding::loadOnCpu(k / ModelNames::G2P::decoderFile);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    std::lock_guard lock(mutex_);
    const std::string text = tolvek::text::sanitizeUtf8(word);
    if (!G2PDecoding::loadUnlessCI([this] { load(); }, "G2P", text, logger_)) return std::nullopt;
    // run dereferences all four members unchecked, so this test has to come first.
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;
    return run(text);
}

std::optional<std::vector<std::string>> G2PModel::run(const std::string& word) {
    // The word "cat" becomes five ids: bos, one for each letter, eos. An empty word still sends
    // bos and eos.
    std::vector<std::int32_t> ids{bosTokenId_};
    for (const auto& character : StringUtils::graphemeClusters(word)) {
        const auto found = graphemeToId_->find(character);
        // An unknown character becomes the unknown id instead of vanishing, so the encoder still
        // sees that something stood there.
        ids.push_back(found != graphemeToId_->end() ? found->second : unkTokenId_);
    }
    ids.push_back(eosTokenId_);

    // A throwing prediction and an absent output both end up as an empty hiddenStates, and so as
    // the same error. The encoder runs once; every decoder step reuses its result.
    const auto hiddenStates = G2PDecoding::predictedArray([&] {
        const auto output = encoder_->prediction(MLDictionaryFeatureProvider::of({{"input_ids", G2PDecoding::int32Row(ids)}}));
        return G2PDecoding::outputArray(*output, "encoder_hidden_states");
    });
    if (!hiddenStates) throw Error::encoderPredictionFailed();

    const auto sequence = G2PDecoding::decodeGreedily(
        {bosTokenId_}, eosTokenId_, maxDecodeSteps,
        [&](const std::vector<std::int32_t>& decoded) {
            std::vector<std::int32_t> positions(decoded.size());
            // Positions count from 2, so three decoded ids get 2, 3 and 4. They are rebuilt at
            // each step because the sequence has grown.
            for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i + 2);
            const auto output = decoder_->prediction(MLDictionaryFeatureProvider::of({
                {"decoder_input_ids", G2PDecoding::int32Row(decoded)},
                {"encoder_hidden_states", *hiddenStates},
                {"position_ids", G2PDecoding::int32Row(positions)},
                {"causal_mask", causalMask(static_cast<std::int64_t>(decoded.size()))},
            }));
            return G2PDecoding::outputArray(*output, "logits");
        },
        logger_);
    if (!sequence) throw Error::decoderPredictionFailed();

    std::vector<std::string> tokens;
    for (const std::int32_t id : *sequence) {
        // The starting bos is still in the sequence and is removed here with the other special
        // ids. With the default ids, [1, 14, 3, 20] leaves 14 and 20, and each of those yields a
        // token only if the vocabulary lists it.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto found = idToPhoneme_->find(id);
        if (found != idToPhoneme_->end()) tokens.push_back(found->second);
    }
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

} // namespace kelvane
