/*
 * Turns English text into IPA and, through the text cleaner, into token ids. phonemize trims and
 * normalises the text, splits it into words and takes each one down a chain of rules: punctuation,
 * forced letter spelling, lexicon, initialism, G2P and finally the raw spelling. The two lexicon
 * maps are copied with composed keys at construction and are read-only afterwards, and find
 * composes each query the same way; change both sides together or accented words stop matching.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"

#include "platform/text/UnicodeText.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/Shared/EnglishInitialisms.h"
#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "speech/TTS/Shared/TtsText.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <set>

namespace kelvane {

namespace {

// The text in canonical composed form; the text itself when it already is (or ICU fails).
std::string composed(const std::string& text) {
    // An ICU failure falls back to the original bytes, so a lookup then degrades to an exact byte
    // match instead of throwing.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (nfc->isNormalized(unicode, status) && U_SUCCESS(status)) return text;
    // ICU calls return at once when handed a failing status, so an error left by isNormalized has
    // to be cleared before normalize can run.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// Keys that differ only in composition collapse into one entry. emplace keeps the one met first,
// and an unordered_map gives no promise about which that is.
std::shared_ptr<const StyleTTS2Phonemizer::Lexicon> composedKeys(const StyleTTS2Phonemizer::Lexicon& lexicon) {
    auto copy = std::make_shared<StyleTTS2Phonemizer::Lexicon>();
    copy->reserve(lexicon.size());
    for (const auto& [key, tokens] : lexicon) copy->emplace(composed(key), tokens);
    return copy;
}

const std::set<std::string>& punctuationCharacters() {
    static const std::set<std::string> set = [] {
        const auto characters = StringUtils::characters(StyleTTS2TextCleaner::punctuation());
        return std::set<std::string>(characters.begin(), characters.end());
    }();
    return set;
}

// The empty check matters because the loop would otherwise accept an empty word. A symbol outside
// the cleaner's punctuation, such as "%", is not punctuation here and goes on to the later rules.
bool isPunctuation(const std::string& word) {
    const auto characters = StringUtils::characters(word);
    if (characters.empty()) return false;
    for (const auto& character : characters)
        if (!punctuationCharacters().count(character)) return false;
    return true;
}

} // namespace

// Both maps are copied in full, so the caller's may be destroyed afterwards. The G2P pointer is
// only borrowed and must outlive this object and its copies.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(const Lexicon& wordToPhonemes, const Lexicon& caseSensitiveWordToPhonemes, G2PModel* g2p)
    : wordToPhonemes_(composedKeys(wordToPhonemes)), caseSensitiveWordToPhonemes_(composedKeys(caseSensitiveWordToPhonemes)),
      g2p_(g2p) {}

const std::map<std::string, std::string>& StyleTTS2Phonemizer::misakiShorthand() {
    static const std::map<std::string, std::string> table{
        {"A", "e\u026A"}, {"I", "a\u026A"}, {"O", "o\u028A"}, {"W", "a\u028A"}, {"Y", "\u0254\u026A"},
    };
    return table;
}

// Works in one pass over whole grapheme clusters, so "A" becomes "eɪ", while an "A" carrying a
// combining mark is a different cluster and is copied unchanged.
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto& table = misakiShorthand();
    for (const auto& character : StringUtils::characters(text)) {
        const auto found = table.find(character);
        out += found != table.end() ? found->second : character;
    }
    return out;
}

// Only the first scalar of a cluster decides its class, so combining marks stay with their letter.
// "don't stop!" gives "don't", "stop" and "!".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        current.clear();
    };
    for (auto& character : StringUtils::characters(text)) {
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isWhitespace(first)) {
            flush();
        } else if (TtsText::isLetter(first) || TtsText::isNumber(first) || first == U'\'' || first == U'-') {
            current += character;
        } else {
            flush();
            words.push_back(std::move(character));
        }
    }
    flush();
    return words;
}

// Hyphens survive splitWords but are dropped here, so "Well-Known" becomes "wellknown". A word
// with nothing to keep, such as "-", yields an empty key, which lookupLexicon treats as a miss.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    const icu::UnicodeString lower = icu::UnicodeString::fromUTF8(tolvek::text::unicodeLowercased(word));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        const std::int32_t mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || c == U'\'') kept.append(c);
        // Advances by one or two UTF-16 units, so a surrogate pair is read as one character.
        i += U16_LENGTH(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// The pointer refers into the map itself and stays valid only as long as that lexicon does.
const std::vector<std::string>* StyleTTS2Phonemizer::find(const Lexicon& lexicon, const std::string& key) {
    const auto found = lexicon.find(composed(key));
    return found == lexicon.end() ? nullptr : &found->second;
}

// The spelling as written goes first, so a capitalised entry can differ from its lower-case twin.
// The general map is queried only with the normalised key, so an entry there with capitals or
// hyphens is never reached. An entry with no tokens still ends the search, and phonemize then
// moves on to its next rule.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (const auto* entry = find(*caseSensitiveWordToPhonemes_, word)) return *entry;
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (const auto* entry = find(*caseSensitiveWordToPhonemes_, key)) return *entry;
    if (const auto* entry = find(*wordToPhonemes_, key)) return *entry;
    return std::nullopt;
}

// All or nothing: one character without a case-sensitive entry rejects the whole word, so no
// half-spelled result is emitted. If "U" held "ju" and "S" held "ɛs", "US" would give "ju ɛs".
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    std::string spelled;
    for (const auto& character : StringUtils::characters(word)) {
        const auto* entry = find(*caseSensitiveWordToPhonemes_, character);
        if (!entry || entry->empty()) return std::nullopt;
        if (!spelled.empty()) spelled += ' ';
        spelled += expandMisakiShorthand(StringUtils::joined(*entry, ""));
    }
    if (spelled.empty()) return std::nullopt;
    return spelled;
}

std::string StyleTTS2Phonemizer::phonemize(const std::string& text) const {
    const std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(text);
    if (trimmed.empty()) return "";
    const auto words = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed));

    std::vector<std::string> output;
    output.reserve(words.size());
    int lexiconHits = 0, g2pCount = 0;
    // Stays false while words only fall through as raw spelling, which is what triggers the
    // exception after the loop.
    bool resolved = false;
    G2PModel& g2p = g2p_ ? *g2p_ : G2PModel::shared();
    for (const auto& word : words) {
        if (isPunctuation(word)) {
            output.push_back(word);
            // Punctuation counts as resolved, so a text of "?" alone succeeds.
            resolved = true;
            continue;
        }
        // Has to precede the lexicon, since normalizeKey turns "US" into "us" and could return the
        // pronoun.
        if (EnglishInitialisms::letterNameOverrides().count(word)) {
            if (auto spelled = spellAsLetterNames(word)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override (" + StringUtils::characterCountText(word) +
                           " letters) unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
        }
        if (const auto entry = lookupLexicon(word); entry && !entry->empty()) {
            output.push_back(expandMisakiShorthand(StringUtils::joined(*entry, "")));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Comes after the lexicon, so an initialism with its own pronunciation keeps it. If a
        // letter is missing, the word goes on to G2P.
        if (EnglishInitialisms::isCandidate(word)) {
            if (auto spelled = spellAsLetterNames(word)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        std::optional<std::vector<std::string>> tokens;
        // A G2P failure costs one word, not the whole text. The raw spelling skips shorthand
        // expansion, so a capital "A" or "I" in it is not mistaken for a diphthong.
        try {
            tokens = g2p.phonemize(word);
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for a word of " + StringUtils::characterCountText(word) + " characters: " + error.what() +
                            "; passing graphemes");
            output.push_back(word);
            continue;
        }
        if (!tokens || tokens->empty()) {
            logger_.notice("G2P returned nil for a word of " + StringUtils::characterCountText(word) +
                           " characters; passing graphemes");
            output.push_back(word);
            continue;
        }
        output.push_back(expandMisakiShorthand(StringUtils::joined(*tokens, "")));
        ++g2pCount;
        resolved = true;
    }
    // Letter-spelled words count as lexicon hits, while punctuation and raw spellings are in
    // neither counter, so the two need not add up to the token total.
    if (!wordToPhonemes_->empty())
        logger_.debug("Phonemized " + std::to_string(words.size()) + " tokens \u2014 lexicon hits: " + std::to_string(lexiconHits) +
                      ", G2P fallback: " + std::to_string(g2pCount));
    if (!resolved)
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input of " +
                                                  StringUtils::characterCountText(text) + " characters)");
    // Punctuation is joined like any word, so a space also precedes it: "haɪ" and "," give "haɪ
    // ,".
    std::string joined;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += output[i];
    }
    return joined;
}

// Blank text gives just the pad, {0}, because phonemize returns an empty string for it.
std::vector<std::int32_t> StyleTTS2Phonemizer::encode(const std::string& text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

} // namespace kelvane
