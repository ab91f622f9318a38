#include "speech/TTS/Shared/PhonemeChunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelvane;
using Chunks = std::vector<std::string>;

TEST(PhonemeChunker, CutsAtSoftBoundariesWithinTheLimit) {
    const struct {
        const char* text;
        int maxLength;
        Chunks expected;
    } cases[] = {
        {"", 5, {}},
        {"   \n ", 3, {}},
        {"     ", 2, {}},
        // Exactly the limit, surrounding spaces included: one trimmed chunk.
        {" abc ", 5, {"abc"}},
        // One more goes through the loop.
        {" abcde ", 5, {"abcde"}},
        {"abc, def ghi jkl", 10, {"abc, def", "ghi jkl"}},
        // A word with no boundary is cut hard every maxLength characters.
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        // The mark stays with the text before it.
        {"ab.cd.ef", 4, {"ab.", "cd.", "ef"}},
        {"ab.cd.ef", 5, {"ab.", "cd.ef"}},
        {"a\u2014b\u2026c d", 3, {"a\u2014", "b\u2026", "c d"}},
        // A mark at the window's start is no cut point.
        {",abcd", 3, {",ab", "cd"}},
        // Characters, not bytes: each "é" (also written e + combining acute) counts once.
        {"\u00e9\u00e9\u00e9 \u00e9\u00e9", 4, {"\u00e9\u00e9\u00e9", "\u00e9\u00e9"}},
        {"e\u0301e\u0301e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301e\u0301", "e\u0301"}},
        {"t\u0259\u02c8me\u026a to\u028a", 6, {"t\u0259\u02c8me\u026a", "to\u028a"}},
        {"one two\nthree", 8, {"one two", "three"}},
    };
    for (const auto& c : cases) EXPECT_EQ(PhonemeChunker::chunk(c.text, c.maxLength), c.expected) << c.text;
}

TEST(PhonemeChunker, BoundarySet) {
    const std::set<std::string> expected = {",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation(), expected);
    // Without marks, spaces are the only soft cut points.
    EXPECT_EQ(PhonemeChunker::chunk("ab,cd ef", 5, {}), (Chunks{"ab,cd", "ef"}));
    EXPECT_EQ(PhonemeChunker::chunk("ab|cd|ef", 5, {"|"}), (Chunks{"ab|", "cd|ef"}));
    EXPECT_THROW(PhonemeChunker::chunk("abc", 0), std::invalid_argument);
}
