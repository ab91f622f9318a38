/*
 * Cuts raw text into chunks that fit a token budget and brings each chunk into the form the model
 * reads. Chunking cleans the typography, returns the text whole if it fits, and otherwise goes
 * down from sentences to clauses to words, descending only for a piece that is still too long. The
 * resulting pieces are then merged with their neighbours, in order, as far as the budget allows.
 * The mid-sentence flag set while chunking is what normalisation later takes to decide whether to
 * capitalise, close and pad. Budgets are measured on the cleaned text, before normalisation adds
 * its spaces and full stop. The functions share no mutable state, only two constant word sets.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"

#include "platform/text/UnicodeText.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/TtsText.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace kelvane::PocketTtsSynthesizer {

namespace {

// Empty text counts as zero tokens without asking the tokenizer.
std::size_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    return text.empty() ? 0 : tokenizer.encode(text).size();
}

bool fits(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    // The count is compared as a signed number: compared as unsigned, a negative budget would turn
    // into a huge one and everything would fit.
    return static_cast<long long>(tokenCount(text, tokenizer)) <= maxTokens;
}

// The clean-up both chunking and normalising start with.
std::string typographicCleanUp(std::string_view text, PocketTtsLanguage language) {
    std::string out = TtsText::trimmingWhitespacesAndNewlines(TtsText::readingForm(text));
    out = tolvek::text::replaceAll(out, "\u2018", "'");
    out = tolvek::text::replaceAll(out, "\u2019", "'");
    out = tolvek::text::replaceAll(out, "\u201C", "\"");
    out = tolvek::text::replaceAll(out, "\u201D", "\"");
    // The no-break spaces become plain ones because the search for the word before a full stop
    // recognises only U+0020 as a word boundary. For other languages they stay here, and
    // normalizeText folds them with the rest of the white space.
    if (language == PocketTtsLanguage::french24L) {
        out = tolvek::text::replaceAll(out, "\u00AB", "\"");
        out = tolvek::text::replaceAll(out, "\u00BB", "\"");
        out = tolvek::text::replaceAll(out, "\u00A0", " ");
        out = tolvek::text::replaceAll(out, "\u202F", " ");
    }
    return out;
}

// A character is a string that may hold several scalars, such as a letter with combining marks;
// the first scalar alone decides its class.
bool isNumeric(const std::string& character) { return TtsText::isNumber(TtsText::firstScalar(character)); }

bool isUppercase(const std::string& character) { return u_isUUppercase(static_cast<UChar32>(TtsText::firstScalar(character))); }

std::string joined(const std::vector<std::string>& words) { return StringUtils::joined(words, " "); }

// Appends the trimmed `current` when it is not empty, and empties it.
void flush(std::vector<std::string>& result, std::string& current) {
    std::string trimmed = TtsText::trimmingSpacesAndTabs(current);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
    current.clear();
}

// The offset of the first scalar of `text` that is neither a tab nor a space separator, as
// trimming finds it, or npos.
std::size_t firstNonBlankScalar(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 scalar = 0;
        // U8_NEXT moves i past the scalar, which is why its start was saved. Ill-formed bytes give
        // a negative value, which is neither a tab nor a space separator, so they count as
        // non-blank.
        U8_NEXT(bytes, i, length, scalar);
        if (scalar != U'\t' && u_charType(scalar) != U_SPACE_SEPARATOR) return static_cast<std::size_t>(start);
    }
    return std::string::npos;
}

// The last space-separated word of a sentence so far that ends in a full stop, the stop left
// out, as the word before an abbreviation's or an initial's point is read; the sentence's
// leading blanks (`firstNonBlank` is where they end) are not part of it. Only the end of the
// sentence is read: reading it whole at every point took time growing with the square of a
// sentence of many points (decimals, "etc. etc."), and a word longer than `longestWord` bytes
// is none that the rules look for, so its end alone stands for it.
std::string lastWordBeforeFullStop(const std::string& current, std::size_t firstNonBlank) {
    constexpr std::size_t longestWord = 256;
    // Requires that `current` ends in the full stop, so it is never empty here. Spaces before the
    // stop are skipped too: "etc ." gives "etc".
    std::size_t end = current.size() - 1; // the full stop
    while (end > 0 && current[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && current[begin - 1] != ' ' && end - begin < longestWord) --begin;
    // The backward scan stops only at U+0020, so a leading tab would still be inside the word: for
    // "\tDr." it moves begin from 0 to 1. The min matters when the stop is itself the first
    // non-blank: for " ." end is 0 and firstNonBlank is 1, and without it end - begin would wrap
    // around.
    if (firstNonBlank != std::string::npos && firstNonBlank >= begin) begin = std::min(firstNonBlank, end);
    return current.substr(begin, end - begin);
}

// The runs of a text between white space scalars (line breaks and tabs included).
std::vector<std::string> wordsBetweenWhiteSpace(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 scalar = 0;
        U8_NEXT(bytes, i, length, scalar);
        // Ill-formed bytes come back negative and are kept in the word unchanged.
        if (scalar >= 0 && u_isUWhiteSpace(scalar)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            word.clear();
        } else {
            word.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// A word cut at character boundaries into pieces of at most `maxTokens` tokens, each the
// longest prefix of the rest found to fit (at least one character). A prefix of more characters
// than the budget's tokens can cover at the longest piece cannot fit, which bounds the search.
std::vector<std::string> piecesWithinBudget(const std::string& word, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    const std::vector<std::string> characters = StringUtils::characters(word);
    // Both factors are raised to at least 1, so high never falls below low and each round takes at
    // least one character, even with a budget of zero.
    const std::size_t reach =
        static_cast<std::size_t>(std::max(maxTokens, 1)) * static_cast<std::size_t>(std::max(tokenizer.maxPieceLength(), 1));
    const auto text = [&](std::size_t from, std::size_t to) { return StringUtils::joined(characters, "", from, to - from); };
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start < characters.size();) {
        std::size_t low = start + 1, high = std::min(characters.size(), start + reach);
        while (low < high) {
            // Rounded up so that low = middle always advances; rounded down, low 1 and high 2
            // would probe 1 forever. With ten characters of which four fit, it probes 6 (no), 3
            // (yes), 4 (yes) and 5 (no), and ends at 4. Above one character, low is only ever a
            // length that was tested, so only a single-character piece can exceed the budget.
            const std::size_t middle = low + (high - low + 1) / 2;
            if (fits(text(start, middle), tokenizer, maxTokens)) low = middle;
            else high = middle - 1;
        }
        pieces.push_back(text(start, low));
        start = low;
    }
    return pieces;
}

} // namespace

const std::unordered_set<std::string>& abbreviations() {
    // Entries are lower-case and without the final stop, because the lookup lower-cases the word
    // and leaves the stop out.
    static const std::unordered_set<std::string> set{"dr",  "mr",  "mrs", "ms",   "prof", "sr",   "jr",   "st",   "vs",
                                                     "etc", "inc", "ltd", "co",   "corp", "dept", "univ", "govt", "approx",
                                                     "avg", "est", "gen", "gov",  "hon",  "sgt",  "cpl",  "pvt",  "capt",
                                                     "lt",  "col", "maj", "cmdr", "adm",  "rev",  "sen",  "rep"};
    return set;
}

const std::unordered_set<std::string>& frenchAbbreviations() {
    // This set replaces the general one for French rather than adding to it. Every full stop is
    // judged on its own, so "op. cit." needs both "op" and "cit".
    static const std::unordered_set<std::string> set{"m",    "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs",
                                                     "pr",   "prs", "me",  "mes",  "st",   "ste",   "sts",  "stes",  "etc",  "cf",
                                                     "ibid", "op",  "cit", "ndlr", "nb",   "p",     "pp",   "vol",   "chap", "tome",
                                                     "fig",  "av",  "bd",  "bld",  "rte",  "no",    "nos"};
    return set;
}

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    const auto& abbreviationSet = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::vector<std::string> result;
    std::string current;
    std::size_t firstNonBlank = std::string::npos; // in `current`
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        if (firstNonBlank == std::string::npos) {
            const std::size_t offset = firstNonBlankScalar(c);
            // Measured before c is appended, so that the offset counts from the start of
            // `current`.
            if (offset != std::string::npos) firstNonBlank = current.size() + offset;
        }
        current += c;
        bool ends = c == "!" || c == "?";
        if (c == ".") {
            const std::string last = lastWordBeforeFullStop(current, firstNonBlank);
            const std::vector<std::string> lastCharacters = StringUtils::characters(last);
            // Three cases keep a sentence open: a listed abbreviation ("Dr. Smith"), a single
            // capital ("J. Smith") and a digit directly after the stop ("3.14"). In "It is 3.14.
            // Next" the second stop is followed by a space, so it does end the sentence.
            const bool abbreviation = abbreviationSet.count(tolvek::text::unicodeLowercased(last)) > 0;
            const bool initial = lastCharacters.size() == 1 && isUppercase(lastCharacters[0]);
            const bool decimalPoint = i + 1 < characters.size() && isNumeric(characters[i + 1]);
            ends = !abbreviation && !initial && !decimalPoint;
        }
        if (ends) {
            flush(result, current);
            firstNonBlank = std::string::npos;
        }
    }
    // Text after the last terminator still becomes a sentence.
    flush(result, current);
    return result;
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
    const std::vector<std::string> characters = StringUtils::characters(text);
    std::vector<std::string> result;
    std::string current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        current += c;
        bool ends = c == ";" || c == ":";
        if (c == ",") {
            // A comma stays inside a number only with a numeric character directly on both sides:
            // "1,000" is kept whole, while "3, 4" is cut after the comma.
            const bool inNumber = i > 0 && i + 1 < characters.size() && isNumeric(characters[i - 1]) && isNumeric(characters[i + 1]);
            ends = !inNumber;
        }
        if (ends) flush(result, current);
    }
    flush(result, current);
    return result;
}

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    std::vector<std::string> words;
    for (std::string& word : wordsBetweenWhiteSpace(text)) {
        if (fits(word, tokenizer, maxTokens)) words.push_back(std::move(word));
        else
            for (std::string& piece : piecesWithinBudget(word, tokenizer, maxTokens)) words.push_back(std::move(piece));
    }
    // With fewer than two words there is nothing to distribute, so the text is returned as given,
    // which also keeps the result non-empty for blank input.
    if (words.size() < 2) return {std::string(text)};
    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> current;
    for (const std::string& word : words) {
        if (!current.empty()) {
            std::vector<std::string> candidate = current;
            candidate.push_back(word);
            // The whole joined candidate is counted again, since token counts of separate words
            // need not add up to the count of the joined text.
            if (!fits(joined(candidate), tokenizer, maxTokens)) {
                chunks.push_back(std::move(current));
                current = {word};
                continue;
            }
        }
        current.push_back(word);
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    // A last chunk of one word takes the last word of the chunk before, so no word is spoken
    // alone at the end.
    if (chunks.size() >= 2 && chunks.back().size() == 1 && chunks[chunks.size() - 2].size() >= 2) {
        // The chunk before has at least two words, so giving one up never empties it: "a b c" and
        // "d" become "a b" and "c d".
        auto& before = chunks[chunks.size() - 2];
        chunks.back().insert(chunks.back().begin(), before.back());
        before.pop_back();
    }
    std::vector<std::string> result;
    for (const auto& chunk : chunks) result.push_back(joined(chunk));
    return result;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    std::vector<std::string> result;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        // Clauses were trimmed when they were cut, so a single space is put back between them.
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fits(candidate, tokenizer, maxTokens)) {
            current = candidate;
            continue;
        }
        // What has been gathered goes out before the clause that did not fit, which keeps the
        // pieces in text order.
        if (!current.empty()) result.push_back(current);
        if (!fits(clause, tokenizer, maxTokens)) {
            for (std::string& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) result.push_back(std::move(piece));
            // The last piece of a clause cut into words is already in the result, so the next
            // clause starts afresh instead of joining it.
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) result.push_back(current);
    if (result.empty()) return {std::string(sentence)};
    return result;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
                                             PocketTtsLanguage language) {
    const std::string cleaned = typographicCleanUp(text, language);
    if (fits(cleaned, tokenizer, maxTokens)) return {{cleaned, false}};
    std::vector<TextChunk> pieces;
    for (std::string& sentence : splitSentences(cleaned, language)) {
        if (fits(sentence, tokenizer, maxTokens)) {
            pieces.push_back({std::move(sentence), false});
            continue;
        }
        bool first = true;
        for (std::string& part : splitOversizedSentence(sentence, tokenizer, maxTokens)) {
            // Only the parts after the first continue a sentence; the first still opens one and is
            // later capitalised like any other.
            pieces.push_back({std::move(part), !first});
            first = false;
        }
    }
    if (pieces.empty()) return {{cleaned, false}};
    std::vector<TextChunk> chunks;
    TextChunk current = std::move(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        TextChunk& piece = pieces[i];
        // Only pieces with equal flags merge, as one chunk carries one flag. The first part of a
        // cut sentence may therefore join a short sentence before it, while the sentence after a
        // cut one never joins its tail. Neighbouring mid-sentence pieces belong to the same
        // sentence, since every sentence begins with an unflagged piece.
        if (piece.isMidSentence == current.isMidSentence) {
            std::string merged = current.text + " " + piece.text;
            if (fits(merged, tokenizer, maxTokens)) {
                current.text = std::move(merged);
                continue;
            }
        }
        chunks.push_back(std::move(current));
        current = std::move(piece);
    }
    chunks.push_back(std::move(current));
    return chunks;
}

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    const std::string cleaned = typographicCleanUp(text, language);
    // Every run of white space (the pattern class \s) becomes one space.
    std::string collapsed;
    {
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(cleaned);
        icu::UnicodeString out;
        bool inRun = false;
        for (std::int32_t i = 0; i < u.length();) {
            const UChar32 c = u.char32At(i);
            // Steps by one or two UTF-16 units, so a surrogate pair is read as one character.
            i += U16_LENGTH(c);
            if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
                if (!inRun) out.append(static_cast<UChar>(u' '));
                inRun = true;
            } else {
                out.append(c);
                inRun = false;
            }
        }
        out.toUTF8String(collapsed);
    }
    // A continuation keeps its case and its final punctuation, so the cut adds no false sentence
    // start or end.
    if (!isMidSentence) {
        std::vector<std::string> characters = StringUtils::characters(collapsed);
        // Trailing separators go before the terminator is checked: the opening part "Well, then,"
        // of a cut sentence becomes "Well, then." and not "Well, then,.".
        while (!characters.empty() && (characters.back() == "," || characters.back() == ";" || characters.back() == ":"))
            characters.pop_back();
        collapsed = TtsText::trimmingSpacesAndTabs(StringUtils::joined(characters, ""));
        characters = StringUtils::characters(collapsed);
        if (!characters.empty() && TtsText::isLetter(TtsText::firstScalar(characters.front()))) {
            std::string upper;
            // The root locale keeps the result independent of the process locale; under Turkish
            // rules "i" would become a dotted capital. Upper-casing can change the length, as "ß"
            // becomes "SS", so the rest is taken from after the old first character's bytes.
            icu::UnicodeString::fromUTF8(characters.front()).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
            collapsed = upper + collapsed.substr(characters.front().size());
            characters = StringUtils::characters(collapsed);
        }
        if (!characters.empty() && characters.back() != "." && characters.back() != "!" && characters.back() != "?") collapsed += ".";
    }
    const std::size_t words = TtsText::splitDroppingEmpty(collapsed, ' ').size();
    // The words are counted before padding: "Hi there." has two and gets the eight spaces and the
    // longer tail. A mid-sentence chunk is never padded, however short.
    if (!isMidSentence && static_cast<std::int64_t>(words) < PocketTtsConstants::shortTextWordThreshold)
        return {std::string(8, ' ') + collapsed, static_cast<int>(PocketTtsConstants::shortTextPadFrames)};
    return {collapsed, static_cast<int>(PocketTtsConstants::longTextExtraFrames)};
}

} // namespace kelvane::PocketTtsSynthesizer
