// Text cut into chunks of a token budget and normalised for the model. The tokenizer here has
// one piece per character, so a text's token count is 1 + its number of scalars and every
// budget below can be checked by counting.
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/speech/TTS/Shared/support/ToolWrittenText.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace PocketTtsSynthesizer;
using testing::pockettts::characterTokenizer;
using Strings = std::vector<std::string>;

// Checks how text is cut and cleaned before synthesis, from the smallest helpers up: sentence
// splitting, clause and word splitting under a token budget, chunking built on both, and
// normalisation of a finished chunk. The tests share this one tokenizer, built on the first call
// and constant afterwards. Expected strings are spelled out in tables, except for long documents,
// where the budget and the surviving text are checked, and for tool-written texts, which are
// compared with their plain form.
const SentencePieceTokenizer& tokenizer() {
    static const SentencePieceTokenizer instance =
        characterTokenizer({"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?'\"\t\n-", "\xC3\xA0\xC3\xA9"});
    return instance;
}

TEST(PocketTtsTextPreparation, AbbreviationSetsAreCopiedExactly) {
    // The exact sizes catch an added or lost entry that the sample words below would miss.
    EXPECT_EQ(abbreviations().size(), 35u);
    EXPECT_EQ(frenchAbbreviations().size(), 37u);
    for (const char* word : {"dr", "mrs", "approx", "cmdr", "rep", "univ"}) EXPECT_TRUE(abbreviations().count(word)) << word;
    for (const char* word : {"m", "mlles", "ndlr", "tome", "nos", "ibid"}) EXPECT_TRUE(frenchAbbreviations().count(word)) << word;
    // The two sets are separate: "m" is only in the French one and "mr" only in the English one,
    // which the "M." and "Mr." rows of the sentence test build on.
    EXPECT_FALSE(abbreviations().count("m"));
    EXPECT_FALSE(frenchAbbreviations().count("mr"));
}

TEST(PocketTtsTextPreparation, SplitsSentences) {
    struct Row {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    // "Mr." ends a sentence in French because that set lacks it, while "M." holds in English
    // without being listed, like the initials in "J. R. Smith". A full stop between digits does
    // not cut, but three in a row give a piece for each, so "Wait..." becomes "Wait.", "." and
    // ".". A line break alone ends no sentence, and blank text gives an empty list.
    const Row rows[] = {
        {"Dr. Smith arrived. He sat down.", PocketTtsLanguage::english, {"Dr. Smith arrived.", "He sat down."}},
        {"M. Dupont est l\xC3\xA0. Il attend.", PocketTtsLanguage::french24L, {"M. Dupont est l\xC3\xA0.", "Il attend."}},
        {"M. Dupont est l\xC3\xA0. Il attend.", PocketTtsLanguage::english, {"M. Dupont est l\xC3\xA0.", "Il attend."}},
        {"Mr. Dupont est l\xC3\xA0. Il attend.", PocketTtsLanguage::french24L, {"Mr.", "Dupont est l\xC3\xA0.", "Il attend."}},
        {"It costs 3.50 dollars. Fine.", PocketTtsLanguage::english, {"It costs 3.50 dollars.", "Fine."}},
        {"J. R. Smith left.", PocketTtsLanguage::english, {"J. R. Smith left."}},
        {"What? Yes! No.", PocketTtsLanguage::english, {"What?", "Yes!", "No."}},
        {"Wait... what", PocketTtsLanguage::english, {"Wait.", ".", ".", "what"}},
        {"Line one\nline two. End", PocketTtsLanguage::english, {"Line one\nline two.", "End"}},
        {"  ", PocketTtsLanguage::english, {}},
    };
    for (const Row& row : rows) EXPECT_EQ(splitSentences(row.text, row.language), row.sentences) << row.text;
}

TEST(PocketTtsTextPreparation, SplitsClausesAndWords) {
    // A comma between two digits belongs to the number, so only the comma after "apples" cuts.
    EXPECT_EQ(splitAtClauseBoundaries("1,000 apples, 2,000 pears"), (Strings{"1,000 apples,", "2,000 pears"}));
    // No blank is needed after the mark: "c,d" is cut too. The mark stays with the text before it,
    // along with any blank in between, as in "d ,".
    EXPECT_EQ(splitAtClauseBoundaries("a; b: c,d ,"), (Strings{"a;", "b:", "c,", "d ,"}));
    EXPECT_EQ(splitAtClauseBoundaries(",5"), (Strings{",", "5"})) << "no character before the comma";
    // Budget 12: at most 11 characters. The lone last word takes the word before it.
    EXPECT_EQ(splitAtWordBoundaries("aa bb cc dd ee", tokenizer(), 12), (Strings{"aa bb cc", "dd ee"}));
    // "aa bb cc dd" has 11 characters, so 12 tokens, exactly the budget. Two words remain for the
    // last piece, so nothing is borrowed from the one before.
    EXPECT_EQ(splitAtWordBoundaries("aa bb cc dd ee ff", tokenizer(), 12), (Strings{"aa bb cc dd", "ee ff"}));
    // Words end at any white space; one over the budget is cut into the longest pieces that fit.
    EXPECT_EQ(splitAtWordBoundaries("aa\nbb\tcc\r\ndd ee", tokenizer(), 12), (Strings{"aa bb cc", "dd ee"}));
    // A budget of 5 leaves 4 characters after the leading token, so 12 letters give three pieces.
    EXPECT_EQ(splitAtWordBoundaries("abcdefghijkl", tokenizer(), 5), (Strings{"abcd", "efgh", "ijkl"}));
    // The lone "x" takes nothing here: "ijkl x" would be 1 + 6 = 7 tokens, over the budget of 5.
    EXPECT_EQ(splitAtWordBoundaries("abcdefghijkl  x", tokenizer(), 5), (Strings{"abcd", "efgh", "ijkl", "x"}));
    // The budget is inclusive: 1 + 4 = 5 tokens still fit in one piece.
    EXPECT_EQ(splitAtWordBoundaries("abcd", tokenizer(), 5), (Strings{"abcd"}));
    // Clauses fill the budget, an oversized clause is cut at words.
    EXPECT_EQ(splitOversizedSentence("aa bb, cc dd ee ff gg hh ii jj kk.", tokenizer(), 20),
              (Strings{"aa bb,", "cc dd ee ff gg hh", "ii jj kk."}));
    // "aa, bb," is 7 characters, 8 tokens; adding " cc," would make 12, over 9, so a new piece
    // starts there.
    EXPECT_EQ(splitOversizedSentence("aa, bb, cc, dd.", tokenizer(), 9), (Strings{"aa, bb,", "cc, dd."}));
    // An empty sentence comes back as one empty piece, unlike splitSentences, which gives no
    // sentence for blank text.
    EXPECT_EQ(splitOversizedSentence("", tokenizer(), 9), (Strings{""}));
}

TEST(PocketTtsTextPreparation, ChunksWithinTheBudget) {
    struct Row {
        const char* name;
        std::string text;
        int maxTokens;
        std::vector<TextChunk> chunks;
    };
    std::string longSentence;
    for (int i = 0; i < 120; ++i) longSentence += (i ? " " : "") + std::string("word");
    std::vector<TextChunk> longChunks;
    // Ten words are 10 * 4 letters and 9 blanks, 49 characters and so exactly 50 tokens; 120 words
    // make twelve such chunks. The flag is true for a chunk that begins inside a sentence, hence
    // for all but the first.
    for (int i = 0; i < 12; ++i) longChunks.push_back({"word word word word word word word word word word", i > 0});
    // With the full stop the last ten words no longer fit: nine, then the lone "word." that
    // takes the word before it.
    std::vector<TextChunk> longThenDone(longChunks.begin(), longChunks.end() - 1);
    // Eight words remain here, not nine, because the ninth moves on to the chunk with the full
    // stop: 110 + 8 + 2 = 120 words.
    longThenDone.push_back({"word word word word word word word word", true});
    longThenDone.push_back({"word word.", true});
    // "word word. Done." would need only 17 of the 50 tokens, yet the last part of a split
    // sentence stays apart. The flag is false because a new sentence starts here.
    longThenDone.push_back({"Done.", false});
    // Merging counts the blank between sentences: "One two. Three four." is 8 + 1 + 11 = 20
    // characters, 21 tokens, just within its budget. Blank text still yields one empty chunk, so a
    // caller gets at least one in these cases. "Hi. aa bb," is not marked mid-sentence, since the
    // flag tells where a chunk starts and not where it ends.
    const Row rows[] = {
        {"fits: one chunk, cleaned but not normalised",
         "  \xE2\x80\x9CHi.\xE2\x80\x9D \xE2\x80\x98Yes.\xE2\x80\x99 ",
         50,
         {{"\"Hi.\" 'Yes.'", false}}},
        {"empty", "", 50, {{"", false}}},
        {"whitespace only", " \n\t ", 50, {{"", false}}},
        {"sentences merged up to the budget",
         "One two. Three four. Five six.",
         21,
         {{"One two. Three four.", false}, {"Five six.", false}}},
        {"120 words, budget 50: parts after the first are mid-sentence", longSentence, 50, longChunks},
        {"a split sentence never merges with the next", longSentence + ". Done.", 50, longThenDone},
        {"a whole sentence merges with the first part of a split one",
         "Hi. aa bb, cc dd ee ff gg hh ii jj kk. Ok.",
         20,
         {{"Hi. aa bb,", false}, {"cc dd ee ff gg hh", true}, {"ii jj kk.", true}, {"Ok.", false}}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(chunkTextWithMetadata(row.text, tokenizer(), row.maxTokens, PocketTtsLanguage::english), row.chunks) << row.name;
}

// Documents as other tools write them: every chunk stays within the budget, the generation's
// room for text, and the chunks hold the document's text in order.
TEST(PocketTtsTextPreparation, KeepsEveryChunkOfADocumentWithinTheBudget) {
    // Drops blanks before comparing, because chunking turns line breaks and tabs into spaces and
    // removes the blank at a cut.
    const auto squeezed = [](const std::string& text) {
        std::string out;
        for (const char c : text)
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
        return out;
    };
    std::string column, hash, decimals;
    // Entries are separated by a line break, or by a tab before every seventh one, so both kinds
    // of white space have to serve as word ends.
    for (int i = 0; i < 80; ++i) column += std::string(i ? (i % 7 ? "\n" : "\t") : "") + "option" + std::to_string(i);
    // Steps of 7 modulo 16 visit all sixteen digits before repeating. The result has no blank or
    // punctuation, so it can only be cut inside the word.
    for (int i = 0; i < 300; ++i) hash += "0123456789abcdef"[i * 7 % 16];
    // The full stops stand between digits and end no sentence, which leaves the blanks as the
    // places to cut.
    for (int i = 0; i < 60; ++i) decimals += std::to_string(i) + ".5 ";
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"a man page's column of options, one per line", column},
        {"a hash of 300 characters", "The commit is " + hash + " on main."},
        {"a line of 200 digits", "Digits " + std::string(200, '7') + " end."},
        {"a table of decimals", decimals},
        {"a paragraph broken into lines",
         "We met again\nin the old hall,\nand talked\nfor a long time\nabout the plans\nfor next year\n"
         "and the year after\nuntil it was late"},
    };
    for (const Row& row : rows) {
        const auto chunks = chunkTextWithMetadata(row.text, tokenizer(), 20, PocketTtsLanguage::english);
        // Without this, an empty result would skip the loop below and its budget check.
        EXPECT_GE(chunks.size(), 2u) << row.name;
        std::string joined;
        for (const auto& chunk : chunks) {
            // Counted with the tokenizer itself. The characters of these rows all have pieces, so
            // none is dropped and the count cannot come out too low.
            EXPECT_LE(tokenizer().encode(chunk.text).size(), 20u) << row.name << ": " << chunk.text;
            joined += chunk.text;
        }
        // Joined in order, the chunks must give back the document: a lost, repeated or swapped
        // part shows here even when the sizes are right.
        EXPECT_EQ(squeezed(joined), squeezed(row.text)) << row.name;
    }
}

TEST(PocketTtsTextPreparation, ChunksFrenchTextWithItsOwnTypography) {
    // The literal is broken up because a hex escape takes in as many hex digits as follow, and the
    // "B" of "Bonjour" would be read as part of "\xAB".
    const std::string text = "\xC2\xAB"
                             "Bonjour"
                             "\xC2\xBB"
                             "\xC2\xA0!";
    // French turns the guillemets into straight quotes and keeps the blank before the exclamation
    // mark.
    EXPECT_EQ(chunkTextWithMetadata(text, tokenizer(), 50, PocketTtsLanguage::french24L),
              (std::vector<TextChunk>{{"\"Bonjour\" !", false}}));
    // Other languages keep the guillemets; the no-break space is a blank in every language.
    EXPECT_EQ(chunkTextWithMetadata(text, tokenizer(), 50, PocketTtsLanguage::english), (std::vector<TextChunk>{{"\xC2\xAB"
                                                                                                                 "Bonjour"
                                                                                                                 "\xC2\xBB !",
                                                                                                                 false}}));
}

TEST(PocketTtsTextPreparation, NormalizesAndChoosesFramesAfterTheEnd) {
    // Eight blanks go before a short text that starts a sentence; the rows below show where short
    // ends.
    const std::string pad(8, ' ');
    struct Row {
        const char* text;
        bool midSentence;
        PocketTtsLanguage language;
        std::string normalized;
        int frames;
    };
    // Four words still get the padding and 3 frames; five get no padding and 1 frame. Words are
    // counted after white space is cleaned, so no-break spaces separate them too. A mid-sentence
    // text keeps its first letter and its missing full stop, and gets 1 frame whatever its length,
    // though its quotes are still straightened. Trailing commas and semicolons give way to the
    // full stop: "Well,;" becomes "Well.". Empty text at a sentence start becomes the padding
    // alone, with no full stop added.
    const Row rows[] = {
        {"hello world", false, PocketTtsLanguage::english, pad + "Hello world.", 3},
        {"hello world", true, PocketTtsLanguage::english, "hello world", 1},
        {"Well,;", false, PocketTtsLanguage::english, pad + "Well.", 3},
        {"one two three four", false, PocketTtsLanguage::english, pad + "One two three four.", 3},
        {"one two three four five", false, PocketTtsLanguage::english, "One two three four five.", 1},
        {"a\t\n b   c  d e!", false, PocketTtsLanguage::english, "A b c d e!", 1},
        {"\xC3\xA9t\xC3\xA9 ok?", false, PocketTtsLanguage::english, pad + "\xC3\x89t\xC3\xA9 ok?", 3},
        {"\xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9Cy\xE2\x80\x9D", true, PocketTtsLanguage::english, "'x' \"y\"", 1},
        {"\xC2\xAB"
         "Bonjour"
         "\xC2\xBB",
         false, PocketTtsLanguage::french24L, pad + "\"Bonjour\".", 3},
        {"\xC2\xAB"
         "Bonjour"
         "\xC2\xBB",
         false, PocketTtsLanguage::english,
         pad + "\xC2\xAB"
               "Bonjour"
               "\xC2\xBB.",
         3},
        {"a\xC2\xA0"
         "b\xE2\x80\xAF"
         "c d e",
         false, PocketTtsLanguage::french24L, "A b c d e.", 1},
        {"", false, PocketTtsLanguage::english, pad, 3},
        {"", true, PocketTtsLanguage::english, "", 1},
        {"1 2 3", false, PocketTtsLanguage::english, pad + "1 2 3.", 3},
    };
    for (const Row& row : rows) {
        const NormalizedText result = normalizeText(row.text, row.midSentence, row.language);
        EXPECT_EQ(result.text, row.normalized) << row.text;
        EXPECT_EQ(result.framesAfterEos, row.frames) << row.text;
    }
}

TEST(PocketTtsTextPreparation, ReadsToolWrittenTextAsItsPlainForm) {
    // No expected text is written here: both forms go through the same call and must come out
    // equal, with and without the sentence-start changes and in both languages.
    for (const auto& t : testing::toolWrittenTexts())
        for (const bool midSentence : {false, true})
            for (const auto language : {PocketTtsLanguage::english, PocketTtsLanguage::french24L})
                EXPECT_EQ(normalizeText(t.written, midSentence, language).text, normalizeText(t.plain, midSentence, language).text)
                    << t.source;
    // The tokenizer has no piece for a ligature and dropped it; the first letter was capitalised as "FI".
    EXPECT_EQ(normalizeText("\uFB01nd the o\uFB03ce", false, PocketTtsLanguage::english).text,
              std::string(8, ' ') + "Find the office.");
    // A soft hyphen at a line end marks a broken word, so the hyphen and the line break both
    // vanish and the halves join without a blank.
    EXPECT_EQ(chunkTextWithMetadata("a recog\u00AD\nnition", tokenizer(), 50, PocketTtsLanguage::english),
              (std::vector<TextChunk>{{"a recognition", false}}));
}

} // namespace
} // namespace kelvane
