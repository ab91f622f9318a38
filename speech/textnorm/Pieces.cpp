#include "speech/textnorm/Pieces.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace textnorm {
namespace {

// The white space that every grammar reads as a gap between tokens. Wider spaces (U+00A0,
// U+3000) are part of a word for some grammars, so a cut never rests on them alone.
bool isBlank(UChar32 c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool isLineBreak(UChar32 c) { return c >= 0x0A && c <= 0x0D; }

bool isSentenceMark(UChar32 c) {
    switch (c) {
    case '.':
    case '!':
    case '?':
    case 0x2026: // …
    case 0x0964: // ।
    case 0x0965: // ॥
    case 0x3002: // 。
    case 0xFF01: // ！
    case 0xFF1F: // ？
        return true;
    default: return false;
    }
}

bool isFullWidthStop(UChar32 c) { return c == 0x3002 || c == 0xFF01 || c == 0xFF1F; }

class Text {
public:
    explicit Text(std::string_view text) : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(int32_t(text.size())) {}

    std::size_t size() const { return std::size_t(n_); }

    // The character at byte `i` (U+FFFD for a byte that starts no valid one), and the
    // position after it.
    UChar32 at(std::size_t i, std::size_t* next = nullptr) const {
        int32_t k = int32_t(i);
        UChar32 c;
        U8_NEXT(s_, k, n_, c);
        if (next) *next = std::size_t(k);
        return c < 0 ? 0xFFFD : c;
    }
    // The character that ends right before byte `i`, and where it starts.
    UChar32 before(std::size_t i, std::size_t* start = nullptr) const {
        int32_t k = int32_t(i);
        UChar32 c;
        U8_PREV(s_, 0, k, c);
        if (start) *start = std::size_t(k);
        return c < 0 ? 0xFFFD : c;
    }

    // How many characters lie between the position and the nearest digit before it (`reach`
    // when none is nearer).
    int digitDistanceBefore(std::size_t i, int reach) const {
        for (int d = 0; d < reach && i > 0; ++d)
            if (u_isdigit(before(i, &i))) return d;
        return reach;
    }
    int digitDistanceAfter(std::size_t i, int reach) const {
        for (int d = 0; d < reach && i < size(); ++d)
            if (u_isdigit(at(i, &i))) return d;
        return reach;
    }

private:
    const uint8_t* s_;
    int32_t n_;
};

// Whether the text before `runStart` ends a sentence: a sentence mark, maybe closing quotes or
// brackets after it.
bool endsSentence(const Text& t, std::size_t runStart) {
    std::size_t i = runStart;
    while (i > 0) {
        const UChar32 c = t.before(i, &i);
        if (isSentenceMark(c)) return true;
        if (!isCloser(c)) return false;
    }
    return false;
}

// Of the character boundaries in (start, end], the one farthest from any digit (the later of
// equals), for a stretch of text without white space.
std::size_t boundaryFarthestFromDigits(const Text& t, std::size_t start, std::size_t end, int reach) {
    std::vector<std::size_t> boundaries;
    std::vector<int> distance;
    int since = t.digitDistanceBefore(start, reach);
    for (std::size_t i = start; i < end;) {
        since = u_isdigit(t.at(i, &i)) ? 0 : std::min(since + 1, reach);
        boundaries.push_back(i);
        distance.push_back(since);
    }
    int until = t.digitDistanceAfter(end, reach);
    std::size_t best = boundaries.back();
    int bestDistance = -1;
    for (std::size_t k = boundaries.size(); k-- > 0;) {
        const int d = std::min(distance[k], until);
        if (d > bestDistance) {
            bestDistance = d;
            best = boundaries[k];
        }
        std::size_t from = k > 0 ? boundaries[k - 1] : start;
        until = u_isdigit(t.at(from)) ? 0 : std::min(until + 1, reach);
    }
    return best;
}

// The end of the next piece, which starts at `start`.
std::size_t nextCut(const Text& t, std::size_t start, const Cutting& cutting, bool cutWithoutBlanks) {
    const std::size_t n = t.size();
    const std::size_t limit = n - start > cutting.longest ? start + cutting.longest : n;
    const int reach = cutting.digitReach;
    // Second choices, should no good cut point come within `longest` bytes.
    std::size_t lastLineBreak = 0, farthestBlank = 0;
    int farthestDistance = -1;
    // Every break leaves `i` on the last character boundary passed.
    std::size_t i = start;
    while (i < n) {
        std::size_t next;
        const UChar32 c = t.at(i, &next);
        if (isBlank(c)) {
            bool lineBreak = false;
            std::size_t end = i;
            while (end < n && end < limit && isBlank(t.at(end))) lineBreak |= isLineBreak(t.at(end++));
            if (end == n) return n;
            if (end == limit && isBlank(t.at(end))) break; // a run of white space longer than a piece
            const int distance = std::min(t.digitDistanceBefore(i, reach), t.digitDistanceAfter(end, reach));
            const bool good = (lineBreak || (endsSentence(t, i) && !u_islower(t.at(end)))) && distance == reach;
            if (good && end - start >= cutting.shortest) return end;
            if (lineBreak) lastLineBreak = end;
            if (distance >= farthestDistance) {
                farthestDistance = distance;
                farthestBlank = end;
            }
            i = end;
            continue;
        }
        if (next > limit) break;
        // A full-width stop is part of no form, and the grammars of these scripts read it as
        // they read any mark, so no digit near it keeps the cut away.
        if (cutWithoutBlanks && isFullWidthStop(c)) {
            std::size_t end = next;
            while (end < n && isCloser(t.at(end))) t.at(end, &end);
            if (end < n && end <= limit && !isBlank(t.at(end)) && end - start >= cutting.shortest) return end;
        }
        i = next;
        if (i == limit) break;
    }
    if (limit == n) return n;
    if (lastLineBreak > start) return lastLineBreak;
    if (farthestBlank > start) return farthestBlank;
    if (i > start) return boundaryFarthestFromDigits(t, start, i, reach);
    std::size_t firstEnd;
    t.at(start, &firstEnd);
    return std::max(firstEnd, limit); // inside a run of blanks, or one character longer than a piece
}

} // namespace

bool isCloser(char32_t c) {
    switch (c) {
    case '"':
    case '\'':
    case ')':
    case ']':
    case '}':
    case 0x00AB: // «
    case 0x00BB: // »
    case 0x2018: // ‘
    case 0x2019: // ’
    case 0x201C: // “ (German and Czech close with it)
    case 0x201D: // ”
    case 0x2039: // ‹
    case 0x203A: // ›
    case 0x300D: // 」
    case 0x300F: // 』
    case 0xFF09: // ）
        return true;
    default: return false;
    }
}

std::vector<Piece> cutIntoPieces(std::string_view text, const Cutting& cutting, bool cutWithoutBlanks) {
    const Text t(text);
    std::vector<Piece> pieces;
    for (std::size_t start = 0; start < t.size() || pieces.empty();) {
        const std::size_t end = start < t.size() ? nextCut(t, start, cutting, cutWithoutBlanks) : t.size();
        const bool glued = start > 0 && !isBlank(t.before(start)) && !isBlank(t.at(start));
        pieces.push_back({start, end, glued});
        start = end;
    }
    return pieces;
}

} // namespace textnorm
