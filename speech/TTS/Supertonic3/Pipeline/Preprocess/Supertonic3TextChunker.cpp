#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.h"

#include "speech/Shared/StringUtils.h"
#include "speech/TTS/Shared/IcuRegex.h"
#include "speech/TTS/Shared/TtsText.h"

#include <array>

namespace kelvane::Supertonic3TextChunker {

namespace {

constexpr std::array<std::string_view, 21> abbreviations = {
    "Dr.",   "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.", "St.",  "Ave.", "Rd.",   "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D.",
};

icu::UnicodeString unicodeOf(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8Of(const icu::UnicodeString& text, int32_t start, int32_t end) {
    std::string out;
    text.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

std::int64_t length(std::string_view text) { return static_cast<std::int64_t>(StringUtils::characters(text).size()); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

using Output = std::vector<std::string>;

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
        if (trimPieces && piece.empty()) continue;
        const std::int64_t pieceLength = length(piece);
        if (trimPieces && pieceLength > maxLen) {
            flush(current, into);
            tooLong(piece);
            continue;
        }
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

void packWords(const std::string& text, std::int64_t maxLen, Output& into) {
    std::vector<std::string> words;
    std::string word;
    for (auto& character : StringUtils::characters(text)) {
        if (TtsText::isWhitespace(TtsText::firstScalar(character))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += character;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    pack(
        words, maxLen, " ", 1, false, [](const std::string&) {}, into);
}

void packCommas(const std::string& text, std::int64_t maxLen, Output& into) {
    std::vector<std::string> clauses;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        clauses.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    pack(
        clauses, maxLen, ", ", 2, true, [&](const std::string& clause) { packWords(clause, maxLen, into); }, into);
}

void packSentences(const std::string& text, std::int64_t maxLen, Output& into) {
    pack(
        splitSentences(text), maxLen, " ", 1, true, [&](const std::string& sentence) { packCommas(sentence, maxLen, into); }, into);
}

} // namespace

std::vector<std::string> splitParagraphs(std::string_view text) {
    static const IcuRegex separator("\\n\\s*\\n");
    const icu::UnicodeString unicode = unicodeOf(text);
    std::vector<std::string> pieces;
    int32_t start = 0;
    for (const auto& match : separator.allMatches(unicode)) {
        pieces.push_back(utf8Of(unicode, start, match.start));
        start = match.end;
    }
    if (start < unicode.length()) pieces.push_back(utf8Of(unicode, start, unicode.length()));
    if (pieces.empty()) return {std::string(text)};
    return pieces;
}

std::vector<std::string> splitSentences(std::string_view text) {
    static const IcuRegex sentenceEnd("([.!?])\\s+");
    const icu::UnicodeString unicode = unicodeOf(text);
    std::vector<std::string> sentences;
    int32_t start = 0;
    for (const auto& match : sentenceEnd.allMatches(unicode)) {
        std::string mark;
        match.groups[1].toUTF8String(mark);
        const std::string candidate = TtsText::trimmingSpacesAndTabs(utf8Of(unicode, start, match.start)) + mark;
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
        if (length(paragraph) > maxLen) packSentences(paragraph, maxLen, chunks);
        else chunks.push_back(paragraph);
    }
    return chunks;
}

} // namespace kelvane::Supertonic3TextChunker
