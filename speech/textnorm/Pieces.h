#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

// Where a long text is cut into pieces that are normalised one after another. Reading a text
// with a grammar composes the two into a machine that takes thousands of bytes for every byte of
// text: for a whole document it outgrows the caches, then the memory, while a cut where no
// written form can reach across changes nothing.
namespace textnorm {

struct Cutting {
    // A piece ends at the first good cut point at least `shortest` bytes after its start, so a
    // text no longer than that stays whole. A piece that grows to `longest` bytes without one is
    // cut at the best place it has (pieces then stay within `longest` bytes).
    std::size_t shortest = 256; // bytes
    std::size_t longest = 2048; // bytes
    // How far a good cut point keeps from any digit (see cutIntoPieces).
    int digitReach = 24; // characters
    // Texts of any length read whole, as one piece.
    static Cutting never() { return {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()}; }
};

// Bytes [begin, end) of the text. A piece holds the white space that follows it, so the
// grammar sees the white space between pieces as it does in the whole text.
struct Piece {
    std::size_t begin = 0, end = 0;
    // No white space stands between this piece and the one before (a cut after a full-width
    // sentence mark, or a cut forced inside a run of text).
    bool glued = false;
};

// Closing quotes and brackets, which may stand after a sentence's mark.
bool isCloser(char32_t c);

// The pieces of `text`, in order and without gaps (one piece for a short text).
//
// Good cut points are after a run of white space that holds a line break, or that follows a
// sentence mark (".", "!", "?", "…", "।", "॥", "。", "！", "？", closing quotes and brackets
// after it allowed) and comes before anything but a lower-case letter. The written forms the
// grammars read with white space inside ("5. Januar 2024", "2:30 p. m.", "+44 20 7946 0958",
// "9:05\nam") all hold a digit within a few characters of each blank, so such a cut point also
// has no digit within `cutting.digitReach` characters on either side: no form reaches across
// it. With `cutWithoutBlanks` (scripts written without blanks between words), good cut points
// are also straight after a full-width sentence mark ("。", "！", "？"), which is part of no form.
//
// A piece that reaches `longest` bytes without a good cut point (a long run of digits, a table
// of numbers, a text without blanks) is cut, in this order of preference, after the last run of
// white space holding a line break, after the run of white space farthest from any digit, or at
// the character boundary farthest from any digit.
std::vector<Piece> cutIntoPieces(std::string_view text, const Cutting& cutting, bool cutWithoutBlanks);

} // namespace textnorm
