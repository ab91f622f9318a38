/*
 * Cuts text from coarse to fine: paragraphs, then sentences, comma clauses and words. One packing
 * routine serves the last three levels, and a sentence or clause that is too long goes down to the
 * next finer level. The levels append to one output list, which keeps the chunks in reading order.
 * The overload with a predicate starts from those chunks and cuts the refused ones again under
 * shorter limits, down to single characters if need be. Limits count characters as StringUtils
 * splits them, while the regex matches are UTF-16 offsets into an ICU copy of the text.
 */
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.h"

#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/IcuRegex.h"
#include "speech/TTS/Shared/TtsText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace kelvane::Supertonic3TextChunker {

namespace {

// Compared case-sensitively with the end of the text up to a mark. An entry blocks the split even
// where it closes a sentence: "He works at Acme Co. She left." stays one piece.
constexpr std::array<std::string_view, 21> abbreviations = {
    "Dr.",   "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.", "St.",  "Ave.", "Rd.",   "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D.",
};

icu::UnicodeString unicodeOf(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// `start` and `end` are UTF-16 offsets, `end` excluded. The temporary substring may alias the
// buffer of `text`, so it is converted at once and not kept.
std::string utf8Of(const icu::UnicodeString& text, int32_t start, int32_t end) {
    std::string out;
    text.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

// Splits the whole text to count it, so the cost grows with the text on each call.
std::int64_t length(std::string_view text) { return static_cast<std::int64_t>(StringUtils::characters(text).size()); }

// Enough UTF-16 units before a mark to hold the longest abbreviation, so that a blank or a
// letter before it shows.
constexpr int32_t abbreviationTail = 16;

// Covers the no-break space too, but no line breaks, which ICU puts in other categories.
bool isSpaceOrTab(char16_t unit) { return unit == u'\t' || u_charType(unit) == U_SPACE_SEPARATOR; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

using Output = std::vector<std::string>;

// Text that is blank after trimming gives no chunk. `current` is emptied in both cases, ready for
// the next chunk.
void flush(std::string& current, Output& into) {
    std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(current);
    if (!trimmed.empty()) into.push_back(std::move(trimmed));
    current.clear();
}

// One packing pass: pieces join the current chunk while it stays within maxLen; a piece
// too long on its own goes to `tooLong` (when given) at the point where it stood.
template <typename TooLong>
void pack(const std::vector<std::string>& pieces, std::int64_t maxLen, std::string_view joiner, std::int64_t cost, bool trimPieces,
          TooLong&& tooLong, Output& into) {
    std::string current;
    for (const auto& raw : pieces) {
        const std::string piece = trimPieces ? TtsText::trimmingWhitespacesAndNewlines(raw) : raw;
        // "a,,b" yields an empty clause; joining it would leave a stray joiner between its
        // neighbours.
        if (trimPieces && piece.empty()) continue;
        const std::int64_t pieceLength = length(piece);
        // The open chunk goes out first, because `tooLong` appends to the same list and the
        // earlier text must stand before it. With `trimPieces` false a piece over the limit falls
        // through and becomes a chunk of its own.
        if (trimPieces && pieceLength > maxLen) {
            flush(current, into);
            tooLong(piece);
            continue;
        }
        // `cost` is the joiner's length in characters and must match it. With maxLen 10, a current
        // chunk of 5 and a joiner of 1, a piece of 4 still fits (5 + 4 + 1 = 10), while a piece of
        // 5 starts a new chunk.
        if (!current.empty() && length(current) + pieceLength + cost > maxLen) {
            into.push_back(current);
            current = piece;
        } else if (current.empty()) {
            current = piece;
        } else {
            current += joiner;
            current += piece;
        }
    }
    flush(current, into);
}

// Last level: runs of white space, line breaks included, separate the words, and a single space
// joins them again.
void packWords(const std::string& text, std::int64_t maxLen, Output& into) {
    std::vector<std::string> words;
    std::string word;
    for (auto& character : StringUtils::characters(text)) {
        if (TtsText::isWhitespace(TtsText::firstScalar(character))) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // grows in it.
            word.clear();
        } else {
            word += character;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    // Words hold no blanks, so trimming is off. That also keeps the `tooLong` callback from being
    // called, and an overlong word stays whole.
    pack(
        words, maxLen, " ", 1, false, [](const std::string&) {}, into);
}

// A comma between two digits groups a number ("1,000"): cut there and joined again with ", ",
// the number was read as its groups one after another.
bool groupsDigits(const std::string& text, std::size_t comma) {
    // A comma at either end has no digit on one side. The test also keeps the two reads below
    // inside the text.
    if (comma == 0 || comma + 1 >= text.size()) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t before = static_cast<int32_t>(comma), after = static_cast<int32_t>(comma) + 1;
    UChar32 previous = 0, next = 0;
    // `before` starts at the comma and moves back over the code point in front of it; `after`
    // starts just past the comma. Malformed UTF-8 gives a negative value, which counts as no
    // digit.
    U8_PREV(bytes, 0, before, previous);
    U8_NEXT(bytes, after, length, next);
    return previous >= 0 && next >= 0 && u_isdigit(previous) && u_isdigit(next);
}

void packCommas(const std::string& text, std::int64_t maxLen, Output& into) {
    std::vector<std::string> clauses;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        while (comma != std::string::npos && groupsDigits(text, comma)) comma = text.find(',', comma + 1);
        // "1,000 men, 2 dogs" gives "1,000 men" and " 2 dogs". The separating comma is left out
        // here and put back by the joiner where two clauses share a chunk.
        clauses.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    pack(
        clauses, maxLen, ", ", 2, true, [&](const std::string& clause) { packWords(clause, maxLen, into); }, into);
}

void packSentences(const std::string& text, std::int64_t maxLen, Output& into) {
    // The white space that splitSentences leaves on each sentence is trimmed by pack, so one space
    // separates joined sentences whatever stood there before.
    pack(
        splitSentences(text), maxLen, " ", 1, true, [&](const std::string& sentence) { packCommas(sentence, maxLen, into); }, into);
}

} // namespace

std::vector<std::string> splitParagraphs(std::string_view text) {
    // `\s*` also takes in further line breaks, so several blank lines in a row make one separator
    // and no empty paragraph between them.
    static const IcuRegex separator("\\n\\s*\\n");
    const icu::UnicodeString unicode = unicodeOf(text);
    std::vector<std::string> pieces;
    int32_t start = 0;
    for (const auto& match : separator.allMatches(unicode)) {
        pieces.push_back(utf8Of(unicode, start, match.start));
        start = match.end;
    }
    if (start < unicode.length()) pieces.push_back(utf8Of(unicode, start, unicode.length()));
    // Reached only with an empty text: a match or a remaining tail would have added a piece.
    if (pieces.empty()) return {std::string(text)};
    return pieces;
}

// `start` moves only on a real split, so text passed over at an abbreviation stays in the sentence
// being built. In "Dr. Lee left. He ran." the first mark is skipped, the second ends "Dr. Lee
// left. ", and "He ran." is added as the tail.
std::vector<std::string> splitSentences(std::string_view text) {
    static const IcuRegex sentenceEnd("([.!?])\\s+");
    const icu::UnicodeString unicode = unicodeOf(text);
    std::vector<std::string> sentences;
    int32_t start = 0;
    for (const auto& match : sentenceEnd.allMatches(unicode)) {
        std::string mark;
        match.groups[1].toUTF8String(mark);
        // Only the end of the sentence so far can be an abbreviation: reading it whole at every
        // mark took time growing with the square of a run of abbreviations ("etc. etc. ...").
        int32_t end = match.start;
        while (end > start && isSpaceOrTab(unicode.charAt(end - 1))) --end;
        // The entries have at most five characters, so a surrogate pair split at the front of this
        // tail cannot change the suffix test.
        const std::string candidate = utf8Of(unicode, std::max(start, end - abbreviationTail), end) + mark;
        bool abbreviated = false;
        for (const auto abbreviation : abbreviations)
            if (endsWith(candidate, abbreviation)) {
                abbreviated = true;
                break;
            }
        if (abbreviated) continue;
        sentences.push_back(utf8Of(unicode, start, match.end));
        start = match.end;
    }
    if (start < unicode.length()) sentences.push_back(utf8Of(unicode, start, unicode.length()));
    if (sentences.empty()) return {std::string(text)};
    return sentences;
}

std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen) {
    const std::string trimmed = TtsText::trimmingWhitespacesAndNewlines(text);
    std::vector<std::string> chunks;
    if (trimmed.empty()) return chunks;
    for (const auto& raw : splitParagraphs(trimmed)) {
        const std::string paragraph = TtsText::trimmingWhitespacesAndNewlines(raw);
        if (paragraph.empty()) continue;
        // Packing runs separately for each paragraph, so a chunk does not span two of them,
        // however short they are. A paragraph that fits keeps its inner line breaks.
        if (length(paragraph) > maxLen) packSentences(paragraph, maxLen, chunks);
        else chunks.push_back(paragraph);
    }
    return chunks;
}

namespace {

using Fits = std::function<bool(const std::string&)>;

bool isBlank(const std::string& character) { return TtsText::isWhitespace(TtsText::firstScalar(character)); }

// Declared ahead because fitRun and fitPiece call each other.
void fitPiece(const std::string& piece, std::int64_t limit, const Fits& fits, Output& into);

// A limit a quarter shorter, at least 1: below any length of 2 or more.
std::int64_t shortened(std::int64_t length) { return std::max<std::int64_t>(length * 3 / 4, 1); }

// A run without blanks in pieces of at most `limit` characters, each cut after the last
// punctuation mark of its window when there is one; a piece still refused is cut again shorter.
void fitRun(const std::vector<std::string>& characters, std::int64_t limit, const Fits& fits, Output& into) {
    // A window of at least one character makes the loop advance even for a limit of zero or less.
    const std::size_t window = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
    std::size_t start = 0;
    while (start < characters.size()) {
        std::size_t end = std::min(characters.size(), start + window);
        // The last window reaches the end of the run and needs no cut, so no punctuation mark is
        // looked for.
        if (end < characters.size()) {
            // Searches backwards and stops above `start`, so the piece keeps at least one
            // character. With "abc-defgh" and a limit of 6 the window is "abc-de"; the hyphen
            // moves the cut to 4, giving "abc-" and then "defgh".
            for (std::size_t i = end - 1; i > start; --i) {
                if (u_ispunct(static_cast<UChar32>(TtsText::firstScalar(characters[i - 1])))) {
                    end = i;
                    break;
                }
            }
        }
        const std::string piece = StringUtils::joined(characters, "", start, end - start);
        // A single character cannot be cut further and is kept even when refused. A refused piece
        // of 8 goes back with a limit of 6.
        if (fits(piece) || end - start <= 1) into.push_back(piece);
        else fitPiece(piece, shortened(static_cast<std::int64_t>(end - start)), fits, into);
        start = end;
    }
}

// Each recursion works on a shorter limit or a shorter piece, so it ends.
void fitPiece(const std::string& piece, std::int64_t limit, const Fits& fits, Output& into) {
    const std::vector<std::string> characters = StringUtils::characters(piece);
    if (characters.size() <= 1 || fits(piece)) {
        into.push_back(piece);
        return;
    }
    const auto count = static_cast<std::int64_t>(characters.size());
    if (std::none_of(characters.begin(), characters.end(), isBlank)) {
        // At most `count - 1`, so the run really is cut: a refused run of 5 under a limit of 300
        // gets windows of 4. With the larger limit the same piece would come back unchanged
        // without end.
        fitRun(characters, std::min(limit, count - 1), fits, into);
        return;
    }
    // Taken from the actual length when that is below the limit: a refused piece of 40 under a
    // limit of 300 is chunked again at 30. A word longer than that comes back whole and, having no
    // blanks, goes to fitRun on the next call.
    const std::int64_t shorter = shortened(std::min(limit, count));
    for (const std::string& part : chunk(piece, shorter)) fitPiece(part, shorter, fits, into);
}

} // namespace

std::vector<std::string> chunk(std::string_view text, std::int64_t maxLen, const Fits& fits) {
    std::vector<std::string> fitted;
    // Chunks accepted at once pass through unchanged; the parts of a refused one take its place in
    // the list.
    for (const std::string& piece : chunk(text, maxLen)) fitPiece(piece, maxLen, fits, fitted);
    return fitted;
}

} // namespace kelvane::Supertonic3TextChunker
