/*
 * Checks the symbol table that turns phoneme text into model token ids, and the encoder that reads
 * it. The first test pins the table's size and a sample of ids, and looks each sampled symbol up
 * in both directions. The second runs whole strings through encode and compares the full id lists,
 * with and without the leading pad. Ids are positions in the table, so one symbol added or lost
 * shifts those after it.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace Cleaner = StyleTTS2TextCleaner;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleaner, TableHoldsTheSymbolsAtTheirIds) {
    EXPECT_EQ(Cleaner::vocabularySize(), 177);
    // A symbol listed twice would collapse to one key, so this size must equal the vocabulary
    // size.
    EXPECT_EQ(Cleaner::dictionary().size(), 177u);
    // The sizes 28 and 223 are not symbol counts: only ids 1 to 16 lie between the pad and "A",
    // and ids 69 to 176 are 108 entries.
    EXPECT_EQ(Cleaner::punctuation().size(), 28u);
    EXPECT_EQ(Cleaner::ipaLetters().size(), 223u);
    EXPECT_EQ(std::set<std::string>(Cleaner::symbols().begin(), Cleaner::symbols().end()).size(), 177u) << "all distinct";
    struct Case {
        int id;
        const char* symbol;
    };
    // Many samples sit on the edges of runs (16/17, 42/43, 68/69, 174/175), where a shift by one
    // shows first.
    for (const Case& c : {Case{0, "$"},        Case{1, ";"},        Case{7, "\u00A1"},   Case{9, "\u2014"},    Case{15, "\u201D"},
                          Case{16, " "},       Case{17, "A"},       Case{42, "Z"},       Case{43, "a"},        Case{68, "z"},
                          Case{69, "\u0251"},  Case{78, "\u00E7"},  Case{83, "\u0259"},  Case{98, "\u0127"},   Case{112, "\u014B"},
                          Case{123, "\u0279"}, Case{137, "\u2C71"}, Case{148, "\u0294"}, Case{156, "\u02C8"},  Case{158, "\u02D0"},
                          Case{168, "\u02DE"}, Case{169, "\u2193"}, Case{173, "\u2198"}, Case{174, "'\u0329"}, Case{175, "'"},
                          Case{176, "\u1D7B"}}) {
        EXPECT_EQ(Cleaner::symbols()[c.id], c.symbol) << c.id;
        EXPECT_EQ(Cleaner::encode(c.symbol, false), Ids{c.id}) << c.id;
    }
}

// Matching goes by whole character, not by code point: "e" with a combining acute gives nothing,
// where a scalar-wise lookup would give 47 for the "e".
TEST(StyleTTS2TextCleaner, EncodesCharactersByCanonicalEquivalenceAndSkipsTheRest) {
    struct Case {
        std::string text;
        bool pad;
        Ids ids;
        const char* what;
    };
    for (const Case& c : {
             // The pad goes in front only, and is there even for empty text. A "$" inside the text
             // gives the same id 0.
             Case{"", true, {0}, "empty with pad"},
             Case{"", false, {}, "empty without pad"},
             Case{"h\u02C8\u025Blo\u028A", true, {0, 50, 156, 86, 54, 57, 135}, "hˈɛloʊ"},
             Case{"a $b", false, {43, 16, 0, 44}, "space and pad symbol inside the text"},
             Case{"'\u0329'", false, {174, 175}, "the two-scalar symbol is one id, a plain apostrophe another"},
             Case{"a1b", false, {43, 44}, "digits have no id"},
             Case{"\u025A\u0303\u2019#\U0001F600x", false, {66}, "a marked letter, a typographic apostrophe, # and emoji are dropped"},
             Case{"c\u0327", false, {78}, "a decomposed ç finds the precomposed symbol"},
             Case{"e\u0301", false, {}, "é is no symbol, so its base letter goes too"},
             Case{"\u00E7\u0301", false, {}, "a symbol with an extra mark is another character"},
         }) {
        EXPECT_EQ(Cleaner::encode(c.text, c.pad), c.ids) << c.what;
    }
}

} // namespace
} // namespace kelvane
