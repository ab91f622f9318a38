/*
 * Turns English text into one phoneme string by trimming it, composing its marks, unifying
 * apostrophes, splitting it into tokens and resolving them one by one. resolveWord goes from exact
 * sources to guesses and can re-enter itself through resolveHyphenatedCompound, which sends the
 * pieces through the same search. Resolved words are collected as separate entries and joined with
 * spaces at the end, which lets punctuation be appended to the entry before it. The lexicons are
 * only read during a call.
 */
#include "speech/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.h"

#include "platform/text/UnicodeText.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/EnglishInitialisms.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "speech/TTS/Shared/TtsText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <set>

namespace kelvane {

namespace {

const AppLogger& phonemizerLogger() {
    static const AppLogger instance{"KokoroAneEnglishPhonemizer"};
    return instance;
}

const std::array<std::string_view, 3>& smartApostrophes() {
    static const std::array<std::string_view, 3> marks{"\u2019", "\u2018", "\u02BC"};
    return marks;
}

// Spelled with the ASCII apostrophe, so normalizeApostrophes must have run before a text is
// compared with these.
const std::set<std::string>& knownLeadingApostropheWords() {
    static const std::set<std::string> words{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return words;
}

// The first scalar decides, so a letter followed by a combining mark still counts as a letter.
bool isLetterCharacter(const std::string& character) { return TtsText::isLetter(TtsText::firstScalar(character)); }
bool isAlphanumeric(const std::string& character) {
    const char32_t scalar = TtsText::firstScalar(character);
    return TtsText::isLetter(scalar) || TtsText::isNumber(scalar);
}
bool isWhitespaceCharacter(const std::string& character) { return TtsText::isWhitespace(TtsText::firstScalar(character)); }

std::size_t characterCount(std::string_view text) { return StringUtils::characters(text).size(); }

std::string joinedBySpaces(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ' ';
        out += parts[i];
    }
    return out;
}

// Whether the apostrophe at `index` starts one of the known words ('twas, 'em, ...): the
// longest run of letters after it, lower-cased, with the apostrophe in front.
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, std::size_t index) {
    // For "'twas" the run is "twas" and the word is found. For "'twasn't" the run stops at the
    // second apostrophe, and "'twasn" is not in the set.
    std::size_t end = index + 1;
    while (end < characters.size() && isLetterCharacter(characters[end])) ++end;
    if (end == index + 1) return false;
    std::string word = "'";
    for (std::size_t i = index + 1; i < end; ++i) word += characters[i];
    return knownLeadingApostropheWords().count(tolvek::text::unicodeLowercased(word)) > 0;
}

// Counts the words a call dropped; reports the count once when the call ends.
struct DroppedWords {
    std::size_t count = 0;
    // Reporting from the destructor means the count is logged even when phonemize leaves by an
    // exception.
    ~DroppedWords() {
        if (count > 0)
            phonemizerLogger().warning("Dropped " + std::to_string(count) + " word(s) that no lexicon or G2P could resolve");
    }
};

} // namespace

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    // Text without such marks is returned as a plain copy, which saves splitting it into
    // characters.
    bool any = false;
    for (const auto mark : smartApostrophes()) any = any || text.find(mark) != std::string_view::npos;
    if (!any) return std::string(text);
    std::string out;
    // Replacing only shortens the text: U+2019 takes three bytes in UTF-8 and the apostrophe one,
    // so this capacity is enough.
    out.reserve(text.size());
    for (const auto& character : StringUtils::characters(text)) {
        bool smart = false;
        for (const auto mark : smartApostrophes()) smart = smart || character == mark;
        out += smart ? std::string("'") : character;
    }
    return out;
}

std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const auto characters = StringUtils::characters(text);
    std::vector<std::string> tokens;
    std::string buffer;
    const auto flush = [&] {
        if (!buffer.empty()) tokens.push_back(std::move(buffer));
        // A moved-from string has an unspecified value, so it must be cleared before the next word
        // is collected.
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        if (isWhitespaceCharacter(character)) {
            flush();
        } else if (character == "'") {
            // An apostrophe has four outcomes. In "don't" it stays inside the word; after "dogs"
            // in "dogs' toys" it ends the word and becomes a token; in "'twas" it opens the word;
            // in front of "hello" in "'hello'" it is a token of its own.
            const bool nextIsAlphanumeric = i + 1 < characters.size() && isAlphanumeric(characters[i + 1]);
            if (!buffer.empty() && nextIsAlphanumeric) {
                buffer += character;
            } else if (!buffer.empty()) {
                flush();
                tokens.push_back(character);
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                buffer += character;
            } else {
                tokens.push_back(character);
            }
        } else if (isAlphanumeric(character) || character == "-") {
            // Hyphens are collected like letters, so "well-known" stays one token, and a hyphen
            // standing alone comes out as the token "-".
            buffer += character;
        } else {
            // The pending word goes out first, which keeps it ahead of the punctuation that
            // follows it.
            flush();
            tokens.push_back(character);
        }
    }
    flush();
    return tokens;
}

// Produces the loosest form used for lookup: "Well-Known" becomes "wellknown" and "U.S." becomes
// "us". Different words can share a key, so resolveWord tries a stricter form first.
std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    const std::string lower = tolvek::text::unicodeLowercased(word);
    std::string key;
    key.reserve(lower.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto length = static_cast<std::int32_t>(lower.size());
    for (std::int32_t offset = 0; offset < length;) {
        // U8_NEXT moves `offset` past the scalar. Keeping its start allows the original bytes to
        // be copied without encoding them again.
        const std::int32_t start = offset;
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        // U8_NEXT gives a negative value for ill-formed UTF-8; those bytes are left out of the
        // key.
        if (scalar < 0) continue;
        const auto category = U_MASK(u_charType(scalar));
        const bool keep = (category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || scalar == '\'';
        if (keep) key.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
    return key;
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    DroppedWords dropped;

    std::vector<std::string> output;
    // Decomposed letters ("e" and U+0301) as the lexicons write them, composed.
    for (const auto& token : splitWords(normalizeApostrophes(tolvek::text::composedMarks(trimmed)))) {
        if (token.empty()) continue;
        if (characterCount(token) == 1 && !isAlphanumeric(token)) {
            // Punctuation outside the set disappears without being counted as a dropped word.
            if (allowedPunctuation.count(token) == 0) continue;
            // With H and W for the words' phonemes, "Hello, world!" collects "H," and "W!" and
            // gives "H, W!". Punctuation at the very start has no entry to join, so it becomes one
            // itself and a space follows it. After a dropped word, the mark joins the last word
            // that was resolved.
            if (output.empty()) {
                output.push_back(token);
            } else {
                output.back() += token;
            }
            continue;
        }
        if (auto phonemes = resolveWord(token, fallback)) {
            output.push_back(std::move(*phonemes));
        } else {
            ++dropped.count;
        }
    }
    std::string result = joinedBySpaces(output);
    // Reached when no word was resolved and no punctuation was kept. Allowed punctuation by itself
    // is enough to pass: "?" gives "?".
    if (result.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return result;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, const Fallback& fallback) const {
    // Two looser forms of the word: for "Well-Known", `lower` is "well-known" and `key` is
    // "wellknown".
    const std::string key = normalizeKey(word);
    const std::string lower = tolvek::text::unicodeLowercased(word);

    // A custom entry written in key form matches in any case, while one with capitals matches only
    // that exact spelling.
    if (const auto found = customLexicon.find(word); found != customLexicon.end()) return found->second;
    if (const auto found = customLexicon.find(key); found != customLexicon.end()) return found->second;

    // Compares the exact spelling and comes before the lexicons; otherwise "US" could be found
    // under its key "us" and read as the pronoun.
    if (EnglishInitialisms::letterNameOverrides().count(word) > 0) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        phonemizerLogger().warning(
            "Letter-name override (" + std::to_string(characterCount(word)) +
            " letters) unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
    }

    // The first match wins even if its list is empty. An empty entry then falls through to the
    // steps below, not to the next lexicon.
    const std::vector<std::string>* entry = nullptr;
    if (const auto found = caseSensitiveWordToPhonemes.find(word); found != caseSensitiveWordToPhonemes.end()) {
        entry = &found->second;
    } else if (const auto found = caseSensitiveWordToPhonemes.find(key); found != caseSensitiveWordToPhonemes.end()) {
        entry = &found->second;
    } else if (const auto found = wordToPhonemes.find(lower); found != wordToPhonemes.end()) {
        entry = &found->second;
    } else if (const auto found = wordToPhonemes.find(key); found != wordToPhonemes.end()) {
        entry = &found->second;
    }
    if (entry != nullptr && !entry->empty()) return StringUtils::joined(*entry, "");

    // Placed after the lexicons, so an initialism with an entry of its own keeps that
    // pronunciation.
    if (EnglishInitialisms::isCandidate(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    }

    // A compound that a lexicon knows whole, with or without its hyphen, has returned by now. If a
    // piece cannot be resolved, the search goes on to the fallback with the hyphens removed.
    if (word.find('-') != std::string::npos) {
        if (auto compound = resolveHyphenatedCompound(word, fallback)) return compound;
    }

    // A token such as "--" has no letters or digits, which leaves nothing to ask the fallback.
    if (key.empty()) return std::nullopt;

    std::optional<std::vector<std::string>> tokens;
    try {
        // A missing fallback is treated like one that found nothing.
        tokens = fallback ? fallback(key) : std::nullopt;
    } catch (const std::exception& error) {
        phonemizerLogger().warning("G2P failed on a word of " + std::to_string(characterCount(key)) + " characters: " + error.what());
        // An exception ends the whole phonemize call, whereas an empty answer costs just this
        // word.
        throw;
    }
    if (!tokens || tokens->empty()) {
        phonemizerLogger().warning("G2P returned nil for a word of " + std::to_string(characterCount(key)) +
                                   " characters \u2014 skipping");
        return std::nullopt;
    }
    return StringUtils::joined(*tokens, "");
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 const Fallback& fallback) const {
    const auto pieces = TtsText::splitDroppingEmpty(word, '-');
    // Empty pieces are dropped, so "-foo" has one piece and stops here. The pieces hold no hyphen
    // themselves, so the recursion through resolveWord goes no deeper than one level.
    if (pieces.size() < 2) return std::nullopt;
    std::vector<std::string> resolved;
    resolved.reserve(pieces.size());
    for (const auto& piece : pieces) {
        auto phonemes = resolveWord(piece, fallback);
        // One unresolved piece rejects the whole compound, so a word is not spoken in part.
        if (!phonemes || phonemes->empty()) return std::nullopt;
        resolved.push_back(std::move(*phonemes));
    }
    // The pieces are separated by spaces but form a single entry, so punctuation after the
    // compound joins its last piece.
    return joinedBySpaces(resolved);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    const auto letters = StringUtils::characters(word);
    if (letters.empty()) return std::nullopt;
    std::vector<std::string> spelled;
    spelled.reserve(letters.size());
    for (const auto& letter : letters) {
        // Letters are looked up in the case they are written in: "AI" needs entries for "A" and
        // "I", not for "a" and "i". One character without an entry makes the whole spelling fail.
        const auto found = caseSensitiveWordToPhonemes.find(letter);
        if (found == caseSensitiveWordToPhonemes.end() || found->second.empty()) return std::nullopt;
        spelled.push_back(StringUtils::joined(found->second, ""));
    }
    return joinedBySpaces(spelled);
}

} // namespace kelvane
