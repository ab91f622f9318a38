/*
 * Turns text or a ready phoneme string into Kokoro speech. Text passes through phonemes(), which
 * picks the front end by variant; chain() then encodes the phoneme string into ids, chooses the
 * style by its length and runs the synthesizer, and wav() packs the samples. The public synthesis
 * calls differ in where they enter this path and whether they end in wav(). Models, vocabulary,
 * voice packs and the Mandarin pipeline live in the store, which loads on demand. The default
 * voice, the English overrides and the built English phonemizer live here, under mutex_.
 */
#include "speech/TTS/KokoroAne/KokoroAneManager.h"

#include "speech/Shared/AudioWAV.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "speech/TTS/Shared/TtsText.h"

#include <unordered_set>

namespace kelvane {

namespace {

std::shared_ptr<KokoroAneModelStore> makeStore(KokoroAneVariant variant, std::optional<std::filesystem::path> directory,
                                               std::optional<KokoroAneComputeUnits> computeUnits,
                                               const KokoroAneManager::Options& options) {
    // Unset compute units follow the platform version, and unset resources become the standard
    // ones.
    return std::make_shared<KokoroAneModelStore>(std::move(directory),
                                                 computeUnits.value_or(KokoroAneComputeUnits::defaultUnits(options.platformVersion)),
                                                 variant, options.resources.value_or(KokoroAneResources::standard()));
}

// The vocabulary's characters that are neither letters, numbers nor white space.
std::unordered_set<std::string> punctuationOf(const KokoroAneVocab& vocab) {
    // An entry is judged by its first scalar alone. From the entries "a", "," and " " only ","
    // would remain.
    std::unordered_set<std::string> punctuation;
    for (const auto& character : vocab.characters()) {
        const char32_t scalar = TtsText::firstScalar(character);
        if (!TtsText::isLetter(scalar) && !TtsText::isNumber(scalar) && !TtsText::isWhitespace(scalar)) punctuation.insert(character);
    }
    return punctuation;
}

// Bopomofo is the Mandarin phoneme alphabet itself; no Mandarin text is written in it with
// Arabic tone digits.
bool holdsBopomofo(std::string_view text) {
    // The two ranges cover the Bopomofo letters and the Bopomofo Extended block. One such scalar
    // is enough: "ㄋㄧ2" matches at once on U+310B.
    for (const char32_t c : MandarinText::scalars(text))
        if ((c >= 0x3105 && c <= 0x312F) || (c >= 0x31A0 && c <= 0x31BF)) return true;
    return false;
}

} // namespace

// store_ is declared before options_ and so is initialized first: makeStore() reads the options
// before they are moved into the member. Swapping the two declarations would hand it a moved-from
// object.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, std::optional<KokoroAneComputeUnits> computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore, Options options)
    : store_(modelStore ? std::move(modelStore) : makeStore(variant, std::move(directory), computeUnits, options)), variant_(variant),
      defaultVoice_(defaultVoice.value_or(variant.defaultVoice())), options_(std::move(options)) {
    // Both empty functions are filled in here, so later code calls them without a test. The shared
    // G2P model is touched when they run, not now.
    if (!options_.loadEnglishG2P) options_.loadEnglishG2P = [] { G2PModel::shared().ensureModelsAvailable(); };
    if (!options_.englishFallback)
        options_.englishFallback = [](const std::string& word) { return G2PModel::shared().phonemize(word); };
}

void KokoroAneManager::initialize(const std::optional<std::vector<std::string>>& preloadVoices) {
    // This only logs, and loading goes on. It matches 26.4 and 26.5; without a platform version
    // nothing is logged.
    if (const auto& version = options_.platformVersion;
        version && version->major == 26 && (version->minor == 4 || version->minor == 5)) {
        logger_.warning("This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis "
                        "(EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the "
                        "26.6 line still crashes. The project's issue tracker follows it under \"Kokoro BNNS crash\".");
    }
    // This has to precede the preloading below, because voicePack() needs the repository folder
    // that loading records.
    store_->loadIfNeeded();
    if (variant_ == KokoroAneVariant::english) {
        store_->resources().ensureG2PAssets();
        options_.loadEnglishG2P();
        // The returned folder is not needed yet. englishPhonemizerOrBuild() asks for it again and
        // copes with its absence.
        store_->resources().ensureEnglishLexicon();
    }
    if (preloadVoices) {
        for (const auto& voice : *preloadVoices) store_->voicePack(voice);
    }
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    // Without this reset englishPhonemizerOrBuild() would keep returning the phonemizer that holds
    // the old overrides. Calls already running keep theirs through their shared pointer.
    englishPhonemizer_.reset();
}

void KokoroAneManager::cleanup() {
    // The store takes its own lock, so it is cleaned before mutex_ is taken and the two locks are
    // not nested.
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

bool KokoroAneManager::hasEnglishPhonemizer() const {
    std::lock_guard lock(mutex_);
    return englishPhonemizer_ != nullptr;
}

std::unordered_map<std::string, std::string> KokoroAneManager::englishCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return englishCustomLexicon_;
}

// Returns the cached phonemizer or builds one outside the lock from the vocabulary, the lexicon
// and the overrides. If the vocabulary or the lexicon cannot be had, the caller gets a phonemizer
// without lexicon entries. That one is not cached, so the next call tries the lexicon again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::englishPhonemizerOrBuild() {
    std::unordered_map<std::string, std::string> custom;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        custom = englishCustomLexicon_;
    }
    // Copies the overrides instead of moving them. Each path that uses this returns at once,
    // before the overrides are moved into the full phonemizer below.
    const auto lexiconless = [&](std::unordered_set<std::string> punctuation) {
        auto phonemizer = std::make_shared<KokoroAneEnglishPhonemizer>();
        phonemizer->customLexicon = custom;
        phonemizer->allowedPunctuation = std::move(punctuation);
        return std::shared_ptr<const KokoroAneEnglishPhonemizer>(std::move(phonemizer));
    };

    std::optional<KokoroAneVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
        // Without a vocabulary the allowed punctuation cannot be worked out, so the set stays
        // empty. The later fallbacks do pass it on.
        return lexiconless({});
    }
    auto punctuation = punctuationOf(*vocab);
    const auto folder = store_->resources().ensureEnglishLexicon();
    if (!folder) return lexiconless(std::move(punctuation));
    try {
        // Held in a local so that begin and end belong to one container, even if characters()
        // returns a new one each time.
        const auto characters = vocab->characters();
        englishLexiconCache_.ensureLoaded(*folder, std::unordered_set<std::string>(characters.begin(), characters.end()));
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
        return lexiconless(std::move(punctuation));
    }
    auto lexicons = englishLexiconCache_.lexicons();
    auto phonemizer = std::make_shared<KokoroAneEnglishPhonemizer>();
    phonemizer->wordToPhonemes = std::move(lexicons.word);
    phonemizer->caseSensitiveWordToPhonemes = std::move(lexicons.caseSensitive);
    phonemizer->customLexicon = std::move(custom);
    phonemizer->allowedPunctuation = std::move(punctuation);
    // The phonemizer is complete and const before it is published, so threads can share it without
    // holding the lock.
    std::shared_ptr<const KokoroAneEnglishPhonemizer> built = std::move(phonemizer);
    std::lock_guard lock(mutex_);
    englishPhonemizer_ = built;
    return built;
}

std::string KokoroAneManager::phonemes(const std::string& text) {
    switch (variant_) {
    case KokoroAneVariant::english: {
        const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text, options_.grammar);
        return englishPhonemizerOrBuild()->phonemize(normalized, options_.englishFallback);
    }
    case KokoroAneVariant::mandarin: {
        // Comes first because mandarinG2PPipeline() needs the repository folder that loading
        // records. Input that is already phonemes loads the store too.
        store_->loadIfNeeded();
        // Read as typed, like the English text: a zero-width space, soft hyphen or variation
        // selector between two characters would break the phrase they form.
        const std::string read = TtsText::readingForm(text);
        // A phoneme string goes to the grammar only to come back unchanged; bopomofo's tone
        // digits would come back as numerals ("ㄋㄧ2" as "ㄋㄧ二") and take it to the G2P.
        if (holdsBopomofo(read) && !MandarinG2P::looksLikeHanzi(read)) return read;
        // If the grammar gives no result, the text goes on as read.
        const std::string normalized = options_.grammar.run(read, "zh").value_or(read);
        // Tested after the grammar has run, since it may write digits as hanzi, which then need
        // the G2P. Text still without hanzi is taken as ready phonemes and returned.
        if (!MandarinG2P::looksLikeHanzi(normalized)) return normalized;
        return store_->mandarinG2PPipeline()->phonemize(normalized);
    }
    case KokoroAneVariant::japanese:
        // Thrown before the store is touched, so a Japanese text call fails without loading
        // models.
        throw KokoroAneError::inputProcessingFailed("Japanese variant has no text G2P frontend; call "
                                                    "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.");
    }
    // Reached only by a value outside the three cases; the text comes back unchanged.
    return text;
}

KokoroAneSynthesisResult KokoroAneManager::chain(const std::string& phonemes, const std::optional<std::string>& voice, float speed) {
    // Loading here lets a caller synthesize without calling initialize() first.
    store_->loadIfNeeded();
    // This is a copy, so a cleanup() on another thread cannot take it away during encoding. If the
    // cleanup came before the copy, the call ends with the error below.
    const auto vocab = store_->vocabIfLoaded();
    if (!vocab) throw KokoroAneError::modelNotLoaded("vocab.json");
    const auto pack = store_->voicePack(voice.value_or(defaultVoice()));
    const auto ids = vocab->encode(phonemes);
    // The length is counted in characters of the phoneme string, not in bytes or ids. "ㄋㄧ2" counts
    // as 3, though it has 7 bytes in UTF-8 and the boundary ids come on top.
    const auto style = pack->slice(static_cast<long long>(StringUtils::characters(phonemes).size()));
    return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

// A standard exception from the WAV writer is rethrown as a KokoroAneError that keeps its message,
// so callers can handle one error type.
std::vector<std::uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) const {
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), variant_ != KokoroAneVariant::japanese);
    } catch (const std::exception& error) {
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice, float speed) {
    return wav(synthesizeDetailed(text, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                                              float speed) {
    // The whole text must be phonemized first, because the style depends on the length of the
    // finished string.
    return chain(phonemes(text), voice, speed);
}

// Skips phonemes(), so it also serves Japanese; the string reaches the encoder without
// normalization.
std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                                   const std::optional<std::string>& voice, float speed) {
    return wav(chain(phonemes, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice, float speed) {
    return chain(phonemes, voice, speed);
}

} // namespace kelvane
