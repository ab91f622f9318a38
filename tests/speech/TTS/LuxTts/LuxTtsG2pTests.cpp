/*
 * Tests the conversion of English text to phonemes, from loading the lexicon and its JSON
 * companion to whole sentences. Most tests share one converter built from a tiny lexicon whose
 * made-up pronunciations, such as goF or READV, show which column or homograph was chosen. Loading
 * tests write their own pair of files and break one thing at a time. The resource tests use the
 * lexicon bundled with the program and compare it with the phoneme table, the generated TSV and
 * the README. One of them starts a copy of this program to see what happens without the bundle.
 */
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"

#include "support/LuxTtsFixtures.h"
#include "tests/support/Subprocess.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kelvane;
using namespace kelvane::testing;
using namespace tolvek::testing;
namespace fs = std::filesystem;

namespace {

// Columns are word, middle, final, unstressed, before a vowel, before a pause, at the start, and
// before "ɹ"; an empty column means that the form is absent. Letters such as e or a after a byte
// escape are written as \x65 or \x61, since a plain one would be read as another hex digit. The
// last rows are deliberate oddities: no pronunciation, a blank line, a repeated word and a row
// with gaps.
const char* const lexiconRows = "hello\th\xC9\x99l\xCB\x88o\xCA\x8A\n"
                                "world\tw\xCB\x88\xC9\x9C\xCB\x90ld\n"
                                "wait\tw\xCB\x88\x65\xC9\xAAt\n"
                                "hi\th\xCB\x88\x61\xC9\xAA\n"
                                "bye\tb\xCB\x88\x61\xC9\xAA\n"
                                "example\t\xC9\x9B\xC9\xA1z\xCB\x88\xC3\xA6mp\xC9\x99l\n"
                                "com\tk\xCB\x88\xC9\x91\xCB\x90m\n"
                                "who\th\xCB\x88u\xCB\x90\n"
                                "what\tw\xCB\x88\xCA\x8Ct\n"
                                "well\tw\xCB\x88\xC9\x9Bl\n"
                                "known\tn\xCB\x88o\xCA\x8An\n"
                                "well-known\tw\xCB\x8C\xC9\x9Bln\xCB\x88o\xCA\x8An\n"
                                "dog\td\xCB\x88\xC9\x94\xC9\xA1\n"
                                "bus\tb\xCB\x88\xCA\x8Cs\n"
                                "cat\tk\xCB\x88\xC3\xA6t\n"
                                "house\th\xCB\x88\x61\xCA\x8As\n"
                                "US\tUSROW\n"
                                "us\tusrow\n"
                                "don't\td\xCB\x88o\xCA\x8Ant\n"
                                "nasa\tn\xCB\x88\xC3\xA6s\xC9\x99\n"
                                "go\tgoM\tgoF\t\tgoV\tgoP\tgoS\tgoR\n"
                                "apple\t\xC3\xA6pl\n"
                                "red\t\xC9\xB9\xC9\x9B\x64\n"
                                "and\t\xC3\xA6nd\n"
                                "to\tt\xC9\x99\t\tt\xC9\x99\tt\xC9\x99\xC9\xB9\n"
                                "at\t\xC3\xA6t\t\t\xC9\x99t\t\xC3\xA6\xC9\xBE\n"
                                "of\t\xCA\x8Cv\t\t\xC9\x99v\t\xCA\x8Cvx\n"
                                "read\t\xC9\xB9i\xCB\x90\x64\n"
                                "have\th\xC3\xA6v\n"
                                "not\tn\xC9\x91\xCB\x90t\n"
                                "big\tbig\n"
                                "good\tgood\n"
                                "night\tnight\n"
                                "then\tthen\n"
                                "so\tso\n"
                                "long\tlong\n"
                                "solo\n"
                                "\n"
                                "twice\tfirst\n"
                                "twice\tsecond\n"
                                "partial\tmid\t\tunstr\n";

// Companion data for the rows above. The number under "so long" is wrong on purpose, "us" stands
// in both allcaps and abbrev, and only nine letters have names, so that tests can reach the
// fallbacks.
nlohmann::json auxJson() {
    return {
        {"phrases",
         {{"big red dog", {{"mid", "BRD"}}},
          {"big red", {{"mid", "BR"}}},
          {"good night", {{"final", "GNF"}}},
          {"well then", {{"start", "WTS"}, {"flags", {"$atend"}}}},
          {"so long", {{"start", "SLS"}, {"mid", 5}}}}},
        {"homographs", {{"read", {{"verb", "READV"}, {"past", "READP"}, {"noun", "READN"}}}}},
        {"flag_sets",
         {{"pastf", {"have"}},
          {"verbf", {"to"}},
          {"nounf", {"the"}},
          {"verbextend", {"not"}},
          {"verbsf", {"he"}},
          {"pause", {"and"}},
          {"allcaps", {"nasa", "us"}},
          {"abbrev", {"us"}}}},
        {"letters",
         {{"a", "\xCB\x88\x65\xC9\xAA"},
          {"b", "b\xCB\x88i\xCB\x90"},
          {"f", "\xCB\x88\xC9\x9B\x66"},
          {"i", "\xCB\x88\x61\xC9\xAA"},
          {"n", "\xCB\x88\xC9\x9Bn"},
          {"s", "\xCB\x88\xC9\x9Bs"},
          {"t", "t\xCB\x88i\xCB\x90"},
          {"v", "v\xCB\x88i\xCB\x90"},
          {"x", "\xCB\x88\xC9\x9Bks"}}},
    };
}

// A temporary folder with the two input files of a converter. The paths stay the same for its
// lifetime, so a test can call write again to replace both files, or overwrite just one of them.
struct Files {
    TempDir dir;
    fs::path lexicon() const { return dir.file("lexicon.tsv.zz"); }
    fs::path aux() const { return dir.file("aux.json"); }
    void write(const std::string& rows, const std::string& auxText) const {
        // The lexicon is stored as a raw deflate stream, without a zlib or gzip header.
        std::ofstream(lexicon(), std::ios::binary) << rawDeflate(rows);
        std::ofstream(aux(), std::ios::binary) << auxText;
    }
};

// Builds the shared converter on first use and keeps it for the rest of the run. The files object
// ends with the lambda, so the converter must have read everything it needs in its constructor.
// Callers get a const reference and cannot alter it for one another.
const LuxTtsG2p& fixture() {
    static const std::unique_ptr<LuxTtsG2p> g2p = [] {
        Files files;
        files.write(lexiconRows, auxJson().dump());
        return std::make_unique<LuxTtsG2p>(files.lexicon(), files.aux());
    }();
    return *g2p;
}

// Runs the callable and returns the message of the LuxTtsError it throws, or a fixed text if it
// throws nothing. Other exception types pass through, so those cases use EXPECT_THROW instead.
template <class F>
std::string failureOf(F&& build) {
    try {
        build();
    } catch (const LuxTtsError& error) {
        return error.what();
    }
    return "no LuxTtsError";
}

std::vector<std::string> scalars(const std::string& text) {
    std::vector<std::string> out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const std::int32_t from = i;
        UChar32 c = 0;
        // Moves i past one whole scalar, so the bytes between from and i are its UTF-8 form: a
        // stress mark yields a piece of two bytes, a plain letter a piece of one.
        U8_NEXT(text.data(), i, length, c);
        out.push_back(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(i - from)));
    }
    return out;
}

} // namespace

TEST(LuxTtsG2pLoading, ReadsLexiconColumnsByPosition) {
    const auto& g = fixture();
    const auto* hello = g.lookup("hello");
    ASSERT_NE(hello, nullptr);
    // A row with nothing but a middle form carries no variants object, so the pointer is null; the
    // accessors used below return empty optionals for missing forms.
    EXPECT_EQ(hello->variants, nullptr);
    const auto* partial = g.lookup("partial");
    ASSERT_NE(partial, nullptr);
    // The final column is empty while the unstressed one after it is filled, so an empty field
    // must count as a position and not be dropped.
    EXPECT_FALSE(partial->final());
    EXPECT_EQ(partial->unstr(), "unstr");
    // A row without a pronunciation is not kept, so the lookup returns null.
    EXPECT_EQ(g.lookup("solo"), nullptr);
    // When a word is listed twice, the later row wins.
    EXPECT_EQ(g.lookup("twice")->mid, "second");
    const auto* go = g.lookup("go");
    EXPECT_EQ(go->final(), "goF");
    EXPECT_FALSE(go->unstr());
    EXPECT_EQ(go->vowel(), "goV");
    EXPECT_EQ(go->pause(), "goP");
    EXPECT_EQ(go->start(), "goS");
    EXPECT_EQ(go->rvar(), "goR");
    // Case-sensitive keys, exact form first; typographic apostrophes find plain ones.
    EXPECT_EQ(g.lookup("US")->mid, "USROW");
    EXPECT_EQ(g.lookup("us")->mid, "usrow");
    // There is no row "Us", so the lookup falls back to the lower-case key and not to "US".
    EXPECT_EQ(g.lookup("Us")->mid, "usrow");
    // Compares addresses: both spellings lead to the very same row.
    EXPECT_EQ(g.lookup("don\xE2\x80\x99t"), g.lookup("don't"));
    // Counted in words; "big red dog" is the longest phrase of the fixture.
    EXPECT_EQ(g.maxPhraseLength(), 3);
    // A mistyped member of a phrase leaves only that variant out.
    EXPECT_FALSE(g.phrases().at("so long").mid);
    EXPECT_EQ(g.phrases().at("so long").start, "SLS");
    // Comes from the "$atend" flag in the JSON.
    EXPECT_TRUE(g.phrases().at("well then").atEndOnly);
    EXPECT_TRUE(g.allcapsWord("nasa"));
    // The word is listed under allcaps too, but its place under abbrev takes it out again.
    EXPECT_FALSE(g.allcapsWord("us"));
}

TEST(LuxTtsG2pLoading, RefusesBrokenFiles) {
    Files files;
    // Starts from two valid files, so that each failure below has a single cause.
    files.write(lexiconRows, auxJson().dump());
    {
        std::ofstream(files.lexicon(), std::ios::binary) << "definitely not deflate \xFF\xFF\xFF\xFF";
        EXPECT_EQ(failureOf([&] {
                      LuxTtsG2p(files.lexicon(), files.aux());
                  }).rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
                  0u);
    }
    // This text is deflated properly, so it gets past decompression and is refused by the encoding
    // check that follows.
    files.write("word\t\xFF\xFE\n", auxJson().dump());
    EXPECT_EQ(failureOf([&] { LuxTtsG2p(files.lexicon(), files.aux()); }), "LuxTTS tokenizer failure: lexicon is not UTF-8");

    // The wrong type sits at a different depth each time: a list in place of an object, a string
    // in place of a phrase, and a number among pronunciations or flag words. Unlike the mistyped
    // variant in the fixture, each of these refuses the whole file.
    for (const auto& [member, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"letters", nlohmann::json::array({"a"})},
             {"phrases", {{"x y", "not an object"}}},
             {"homographs", {{"read", {{"verb", 1}}}}},
             {"flag_sets", {{"verbf", {"to", 2}}}},
         }) {
        // A fresh copy for each case, so the damage of one does not carry over into the next.
        auto aux = auxJson();
        aux[member] = value;
        files.write(lexiconRows, aux.dump());
        EXPECT_EQ(failureOf([&] { LuxTtsG2p(files.lexicon(), files.aux()); }), "LuxTTS tokenizer failure: malformed G2P aux JSON")
            << member;
    }
    auto aux = auxJson();
    // A missing section is refused in the same way as a mistyped one.
    aux.erase("homographs");
    files.write(lexiconRows, aux.dump());
    EXPECT_EQ(failureOf([&] { LuxTtsG2p(files.lexicon(), files.aux()); }), "LuxTTS tokenizer failure: malformed G2P aux JSON");
    files.write(lexiconRows, "[]");
    EXPECT_EQ(failureOf([&] { LuxTtsG2p(files.lexicon(), files.aux()); }), "LuxTTS tokenizer failure: malformed G2P aux JSON");
    files.write(lexiconRows, "{not json");
    // Text that is not JSON at all leaves as the parser's own exception, and an absent lexicon as
    // a filesystem error. Callers that catch only LuxTtsError will not see either of them.
    EXPECT_THROW(LuxTtsG2p(files.lexicon(), files.aux()), nlohmann::json::parse_error);
    EXPECT_THROW(LuxTtsG2p(files.dir.file("absent.zz"), files.aux()), fs::filesystem_error);

    // Without multi-word phrases the longest phrase is one word.
    aux = auxJson();
    aux["phrases"] = {{"single", {{"mid", "S"}}}};
    files.write(lexiconRows, aux.dump());
    EXPECT_EQ(LuxTtsG2p(files.lexicon(), files.aux()).maxPhraseLength(), 1);
}

// The rows are views into text the converter keeps; a copy shares it and goes on working
// when the converter it was made from is gone.
TEST(LuxTtsG2pLoading, ACopyOutlivesTheConverterItCameFrom) {
    Files files;
    files.write(lexiconRows, auxJson().dump());
    auto original = std::make_unique<LuxTtsG2p>(files.lexicon(), files.aux());
    const std::string text = "Hello, NASA and the US go";
    // Recorded while the original still exists, to have something to compare the copy with.
    const std::string spoken = original->phonemizeNormalized(text);
    const LuxTtsG2p copy = *original;
    // Destroys the original, so the lookups below would read freed memory if the copy's views
    // still pointed into text that it alone owned.
    original.reset();
    EXPECT_EQ(copy.phonemizeNormalized(text), spoken);
    EXPECT_EQ(copy.lookup("go")->rvar(), "goR");
    EXPECT_TRUE(copy.allcapsWord("nasa"));
}

TEST(LuxTtsG2pWords, DerivesWordsWithoutRows) {
    const auto& g = fixture();
    struct Case {
        const char* word;
        std::string expected;
    };
    // Dereferences the row without a check, so it may only be used with words that the fixture
    // lists.
    const auto mid = [&](const char* word) { return std::string(g.lookup(word)->mid); };
    // The ending follows the last sound of the stem: z after "dog", s after "cat", and a vowel
    // plus z after "bus". Words that cannot be derived are spelled out, with the secondary mark on
    // each letter but the last, which takes the primary one, as in "TV". Parts of a mixed-case
    // word are converted one by one and joined with a space, and digits alone give nothing.
    const std::vector<Case> cases = {
        {"dogs'", mid("dog") + "z"},
        {"dog's", mid("dog") + "z"},
        {"dogs", mid("dog") + "z"},
        {"cats", mid("cat") + "s"},
        {"bus's", mid("bus") + "\xC9\xAAz"},
        {"TV", "t\xCB\x8Ci\xCB\x90v\xCB\x88i\xCB\x90"},
        {"qq", "\xCB\x8C\xCB\x88"}, // letters without names keep only their marks
        {"zzz", "\xCB\x8C\xCB\x8C\xCB\x88"},
        {"nab", "\xCB\x8C\xC9\x9Bn\xCB\x8C\x65\xC9\xAA"
                "b\xCB\x88i\xCB\x90"},
        {"dogHouse", mid("dog") + " " + mid("house")},
        {"iTV", "\xCB\x88\x61\xC9\xAA t\xCB\x8Ci\xCB\x90v\xCB\x88i\xCB\x90"},
        {"123", ""},
        // a closing single quote stuck to the word is not part of it
        {"hello'", mid("hello")},
        {"hello''", mid("hello")},
        {"hello\xE2\x80\x99", mid("hello")},
        {"NASA'", mid("nasa")},
        {"TV'", "t\xCB\x8Ci\xCB\x90v\xCB\x88i\xCB\x90"},
        {"dogHouse'", mid("dog") + " " + mid("house")},
        {"cats'", mid("cat") + "s"},
        {"'", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(g.oovPron(c.word), c.expected) << c.word;

    EXPECT_EQ(LuxTtsG2p::camelParts("iPhone"), (std::vector<std::string>{"i", "Phone"}));
    // In a run of capitals followed by a small letter, the last capital opens the new part, hence
    // "HTML" and "Parser". The same rule cuts "ABCs" into "AB" and "Cs".
    EXPECT_EQ(LuxTtsG2p::camelParts("HTMLParser"), (std::vector<std::string>{"HTML", "Parser"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("ABCs"), (std::vector<std::string>{"AB", "Cs"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("Hello"), (std::vector<std::string>{"Hello"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("McDonald's"), (std::vector<std::string>{"Mc", "Donald's"}));

    // An empty pronunciation stays empty and does not turn into a lone ending.
    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
    EXPECT_EQ(LuxTtsG2p::suffixS("b\xCA\x8C\xCA\x83"), "b\xCA\x8C\xCA\x83\xC9\xAAz");
    // The mark already on the name is exchanged for the requested one, while a name without a
    // mark, as in the next line, gets it put in front.
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("\xCB\x88\xC9\x9B\x66", "\xCB\x8C"), "\xCB\x8C\xC9\x9B\x66");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("dr", "\xCB\x88"), "\xCB\x88\x64r");
    // Leading stress marks are passed over to reach the first sound; marks with no sound behind
    // them give no value.
    EXPECT_EQ(LuxTtsG2p::firstPhone("\xCB\x88\xCB\x8C\xC9\xB9x"), U'\u0279');
    EXPECT_FALSE(LuxTtsG2p::firstPhone("\xCB\x88"));

    struct Flag {
        const char* word;
        std::optional<std::string> expected;
    };
    // Contractions are reduced to the auxiliary they contain, so "they'll" counts as "will" and
    // "it's" as "is". "won't" needs its own answer, as cutting off the ending would leave "wo".
    // The capital "I" gives "i" but the small letter gives nothing, so case matters for that word.
    for (const auto& f : std::vector<Flag>{{"won't", "will"},
                                           {"isn't", "is"},
                                           {"they'll", "will"},
                                           {"I", "i"},
                                           {"i", std::nullopt},
                                           {"we've", "have"},
                                           {"it's", "is"},
                                           {"Can\xE2\x80\x99t", "can"},
                                           {"Read", "read"}})
        EXPECT_EQ(LuxTtsG2p::flagWord(f.word), f.expected) << f.word;
}

TEST(LuxTtsG2pText, ConvertsClausesAndPunctuation) {
    const auto& g = fixture();
    const auto p = [&](const char* word) { return std::string(g.lookup(word)->mid); };
    // The spoken name of a full stop that stands inside a word, as in "example.com".
    const std::string dot = "d\xCB\x88\xC9\x91\xCB\x90t";
    struct Case {
        const char* text;
        std::string expected;
    };
    // A mark counts as punctuation only where the spacing allows it. In "go,go" the comma
    // disappears and both words belong to one clause, so they take the start and final forms. In
    // "go — go" the dash becomes a semicolon and ends a clause, so both are final. After a full
    // stop the next clause follows without a space, and a spaced hyphen is dropped.
    const std::vector<Case> cases = {
        {"Hello, world.", p("hello") + ", " + p("world") + "."},
        {"Hi. Bye!", p("hi") + "." + p("bye") + "!"},
        {"example.com", p("example") + " " + dot + " " + p("com")},
        {"go,go", "goS goF"},
        {"who?what", p("who") + p("what")},
        {"well-known", p("well-known")},
        {"well - known", p("well") + " " + p("known")},
        {"x-2", "\xCB\x88\xC9\x9Bks"},
        {"Wait; go", p("wait") + "; goF"},
        {"go \xE2\x80\x94 go", "goF; goF"},
        {"   ", ""},
        {"NASA", p("nasa")},
        {"FBI", "\xCB\x8C\xC9\x9B\x66"
                "b\xCB\x8Ci\xCB\x90\xCB\x88\x61\xC9\xAA"},
        {"DON'T", p("don't")},
        {"'hello' world", p("hello") + " " + p("world")},
        // a letter with marks, composed or not, is the plain letter, and a soft hyphen unseen
        {"H\u00E9llo w\u00F6rld", p("hello") + " " + p("world")},
        {"He\u0301llo wo\u0308\u0301rld", p("hello") + " " + p("world")},
        {"hel\u00ADlo", p("hello")},
        {"Hello 'world'.", p("hello") + " " + p("world") + "."},
    };
    for (const auto& c : cases) EXPECT_EQ(g.phonemizeNormalized(c.text), c.expected) << c.text;

    // This entry point prepares the text first, which removes the trailing dots. The normalized
    // one two lines down takes its input as it is and reads a dot aloud.
    EXPECT_EQ(g.phonemize("Wait..."), p("wait"));
    EXPECT_EQ(g.phonemize("Wait\xE2\x80\xA6"), p("wait"));
    EXPECT_EQ(g.phonemizeNormalized("Wait...").rfind(p("wait") + " " + dot, 0), 0u);
    // Between two letters the exclamation mark is read by its name, in contrast to the question
    // mark in "who?what", which vanishes.
    EXPECT_EQ(g.phonemizeNormalized("Hi!Bye"),
              p("hi") + " \xCB\x88\xC9\x9Bkskl\xC9\x99m\xCB\x8C\x65\xC9\xAA\xCA\x83\xC9\x99n " + p("bye"));
}

TEST(LuxTtsG2pText, MatchesPhrasesLongestFirstWhereTheirVariantsApply) {
    const auto& g = fixture();
    struct Case {
        const char* text;
        std::string expected;
    };
    // At the end of a clause "big red dog" has no form that fits, and the shorter "big red" is not
    // used in its place either, although its middle form would suit that position. "so long"
    // applies only at the start because its middle form was mistyped and left out. Quotes between
    // the words keep a phrase from matching.
    const std::vector<Case> cases = {
        {"big red dog go", "BRD goF"},
        // A phrase with only a middle form, at the clause's end, is read word by word.
        {"big red dog", "big \xC9\xB9\xC9\x9B\x64 d\xCB\x88\xC9\x94\xC9\xA1"},
        {"big red go", "BR goF"},
        {"good night", "GNF"},
        {"good night go", "good night goF"},
        {"well then", "WTS"},
        {"well then go", std::string(g.lookup("well")->mid) + " then goF"},
        {"so long go", "SLS goF"},
        {"go so long", "goS so long"},
        {"big \"red\" dog go", "big \xC9\xB9\xC9\x9B\x64 d\xCB\x88\xC9\x94\xC9\xA1 goF"},
    };
    for (const auto& c : cases) EXPECT_EQ(g.phonemizeNormalized(c.text), c.expected) << c.text;
}

TEST(LuxTtsG2pText, ChoosesHomographsVariantsAndPausesFromContext) {
    const auto& g = fixture();
    const auto p = [&](const char* word) { return std::string(g.lookup(word)->mid); };
    struct Case {
        const char* text;
        std::string expected;
    };
    // "have" covers the next two words, so the third "read" falls back to its row; "to" covers
    // just one, and "not" passes the window on without using it up. For "at apple" the result
    // joins the unstressed vowel with the flap from the vowel column. The vowel column of "of"
    // ends in neither a flap nor "ɹ", so its unstressed form stays as it is.
    const std::vector<Case> cases = {
        // Windows opened by flag words.
        {"have read read read", p("have") + " READP READP " + p("read")},
        {"to read read", p("to") + " READV " + p("read")},
        {"to not read", p("to") + " " + p("not") + " READV"},
        // Variants chosen backwards: final, vowel, "ɹ", start, break.
        {"go", "goF"},
        {"go apple", "goV " + p("apple")},
        {"go red", "goR " + p("red")},
        {"go go go", "goS goM goF"},
        {"go \"go\" go", "goP goP goF"},
        // Pauses after two counted items, never on the clause's last word.
        {"go go go and go", "goS goM goP " + p("and") + " goF"},
        {"go and go", "goV " + p("and") + " goF"},
        {"go go and", "goS goV " + p("and")},
        // The unstressed rule: linking "ɹ" and flap only in that shape.
        {"to apple", "t\xC9\x99\xC9\xB9 " + p("apple")},
        {"at apple", "\xC9\x99\xC9\xBE " + p("apple")},
        {"of apple", "\xC9\x99v " + p("apple")},
        {"to go", "t\xC9\x99 goF"},
    };
    for (const auto& c : cases) EXPECT_EQ(g.phonemizeNormalized(c.text), c.expected) << c.text;
    // A form in "s" without forms of its own takes its stem's verb or noun with the ending;
    // a past takes none, and the row's plural stands.
    EXPECT_EQ(g.phonemizeNormalized("he reads"), g.phonemizeNormalized("he") + " READVz");
    // "he" and "the" have no rows in the fixture, so the expectation converts them on their own; a
    // lookup would return null.
    EXPECT_EQ(g.phonemizeNormalized("the reads"), g.phonemizeNormalized("the") + " READNz");
    EXPECT_EQ(g.phonemizeNormalized("have reads"), p("have") + " " + p("read") + "z");
    // A stressed word after it keeps the unstressed form away.
    EXPECT_EQ(g.phonemizeNormalized("to hello"), "t\xC9\x99 " + p("hello"));
    // "to" has the same middle and unstressed form, so the line above cannot tell them apart. "at"
    // can: it keeps its full vowel here.
    EXPECT_EQ(g.phonemizeNormalized("at hello"), p("at") + " " + p("hello"));
}

TEST(LuxTtsG2pText, SplitsRawTokensByScalar) {
    // Positions count scalars and the end is exclusive. The accented letter takes two bytes but
    // one position, so the hyphen starts at 11, where a byte offset would be 12. That letter also
    // forms a token of its own and does not join the word before it.
    const auto tokens = LuxTtsG2p::rawTokens(" Don't\xC3\xA9 42x-");
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0].text, "Don't");
    EXPECT_EQ(tokens[0].start, 1);
    EXPECT_EQ(tokens[0].end, 6);
    EXPECT_EQ(tokens[1].text, "\xC3\xA9");
    EXPECT_EQ(tokens[2].text, "42");
    EXPECT_EQ(tokens[3].text, "x");
    EXPECT_EQ(tokens[4].text, "-");
    EXPECT_EQ(tokens[4].start, 11);
    EXPECT_EQ(tokens[4].end, 12);
}

TEST(LuxTtsG2pResources, AuthoredLexiconLoadsAndUsesOnlyTableScalars) {
    // The default constructor loads the bundled lexicon instead of files named by the caller.
    const LuxTtsG2p g2p;
    const std::string inventory = luxTtsPhonemeInventory;
    const auto known = scalars(inventory);
    // Fails on an empty pronunciation and on any scalar outside the phoneme inventory, naming the
    // entry it came from.
    const auto check = [&](const std::string& pronunciation, const std::string& where) {
        EXPECT_FALSE(pronunciation.empty()) << where;
        for (const auto& s : scalars(pronunciation))
            EXPECT_NE(std::find(known.begin(), known.end(), s), known.end()) << where << ": " << pronunciation;
    };
    for (const auto& [word, row] : g2p.entries()) {
        check(std::string(row.mid), std::string(word));
        // Missing variants are normal and skipped, but one that is present must not be empty.
        for (const auto& v : {row.final(), row.unstr(), row.vowel(), row.pause(), row.start(), row.rvar()})
            if (v) check(std::string(*v), std::string(word));
    }
    for (const auto& [key, phrase] : g2p.phrases())
        for (const auto* v :
             {&phrase.mid, &phrase.midcap, &phrase.final, &phrase.vowel, &phrase.start, &phrase.startcap, &phrase.rvar})
            if (*v) check(**v, key);
    for (const auto& [word, keys] : g2p.homographs())
        for (const auto& [key, pronunciation] : keys) check(pronunciation, word + "/" + key);
    EXPECT_EQ(g2p.letters().size(), 26u);
    for (const auto& [letter, name] : g2p.letters()) check(name, letter);
    for (const char* word : {"read", "live", "lead", "wound"}) {
        // Stops the test if the word is missing, because at() in the next line would throw.
        ASSERT_TRUE(g2p.homographs().count(word)) << word;
        for (const char* key : {"verb", "noun", "past"}) EXPECT_TRUE(g2p.homographs().at(word).count(key)) << word << key;
    }
    // A "past" is the same spelling after "was" or "has": "recorded" and "presented" are
    // other words, and "was present" is the adjective, which the row gives.
    for (const char* word : {"record", "present"}) {
        ASSERT_TRUE(g2p.homographs().count(word)) << word;
        EXPECT_TRUE(g2p.homographs().at(word).count("verb") && g2p.homographs().at(word).count("noun")) << word;
        EXPECT_FALSE(g2p.homographs().at(word).count("past")) << word;
    }

    // The README states the row count of the lexicon the build writes: the converted
    // dictionary with the authored rows merged in, no word listed twice.
    std::ifstream tsv(fs::path(tolvek::testing::binaryDir()) / "generated/luxtts/luxtts_en_us_lexicon.tsv");
    std::size_t rows = 0;
    // Counts the lines that are not empty. A word listed twice would add a line but no entry, and
    // a file that could not be opened leaves the count at zero, so either one fails the comparison
    // below.
    for (std::string line; std::getline(tsv, line);) rows += line.empty() ? 0 : 1;
    EXPECT_EQ(g2p.entries().size(), rows);
    std::ifstream readmeFile(fs::path(tolvek::testing::sourceDir()) / "README.md");
    std::stringstream readme;
    readme << readmeFile.rdbuf();
    const std::string text = readme.str();
    const auto section = text.find("## LuxTTS lexicon coverage");
    // Has to be fatal, since substr with npos would throw.
    ASSERT_NE(section, std::string::npos);
    std::smatch count;
    // The window keeps the search close to the heading, so a row count stated elsewhere in the
    // README is not picked up. It is a named string because the match results point into it.
    const std::string body = text.substr(section, 3000);
    ASSERT_TRUE(std::regex_search(body, count, std::regex("lexicon has ([0-9]+) rows")));
    EXPECT_EQ(std::stoul(count[1]), rows);

    // Every scalar of a converted sentence is in the table.
    const std::string spoken = g2p.phonemize("I read the record on Monday, March 3rd, at 10:30 for $5.50 - it's 50% off, OK?");
    check(spoken, "sentence");
}

// The bundle is looked up once per process, so its absence is seen by a copy of this
// program in a folder without it.
TEST(LuxTtsG2pResources, MissingBundleFailsCreationAndTheProcessGoesOn) {
    // The test plays two roles. The first run does not have this variable set, so it copies the
    // program and starts it again; the child finds the variable and takes this branch.
    if (std::getenv("LUXTTS_EXPECT_NO_BUNDLE")) {
        try {
            LuxTtsG2p g2p;
            FAIL() << "built without a bundle";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "unable to find bundle named Kelvane_Kelvane");
        }
        // The parent looks for this text, which proves that the child went on after the exception.
        // The line is flushed at once.
        std::cout << "still running" << std::endl;
        return;
    }
    TempDir dir;
    const fs::path copy = fs::path(dir.path()) / "luxtts_copy";
    // Copies the running test binary itself, but nothing that lies beside it, so the new folder
    // has no bundle.
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    RunOptions options;
    options.environment["LUXTTS_EXPECT_NO_BUNDLE"] = "1";
    // Limits how long a hanging child can hold up the run.
    options.timeoutSeconds = 120;
    const auto result =
        runProcess(copy.string(), {"--gtest_filter=LuxTtsG2pResources.MissingBundleFailsCreationAndTheProcessGoesOn"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("still running"), std::string::npos) << result.out;
}

// Raw DEFLATE of `bytes` zero bytes, deflated a mebibyte at a time.
std::string deflatedZeros(std::size_t bytes) {
    z_stream stream{};
    // Negative window bits ask zlib for a raw stream with no header or checksum, the form in which
    // the lexicon is stored.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::vector<unsigned char> zeros(std::size_t{1} << 20, 0), out(std::size_t{1} << 16);
    std::string deflated;
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t piece = std::min(left, zeros.size());
        // Subtracted before the call, so that the last piece sees zero left and finishes the
        // stream. A size of zero never enters the loop and returns an empty string.
        left -= piece;
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(piece);
        // A completely filled output buffer may mean that more is waiting, so the call is repeated
        // until some room is left over.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return deflated;
}

// A small stream that inflates far beyond its size (well under a megabyte of deflated zeros
// is 96 MiB of text; a megabyte, a gigabyte) is refused once it passes what any lexicon
// holds, instead of being held whole and loaded.
TEST(LuxTtsG2pLoading, RefusesALexiconThatInflatesBeyondAnyRealOne) {
    Files files;
    files.write(lexiconRows, auxJson().dump());
    // 96 MiB of text is well past the limit of 64 MiB named in the expected message.
    const std::string bomb = deflatedZeros(std::size_t{96} << 20);
    // Guards the premise: the file must be small, so that its compressed size alone would give no
    // reason to refuse it.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    // Replaces only the lexicon; the valid JSON from the write above stays in place.
    std::ofstream(files.lexicon(), std::ios::binary | std::ios::trunc) << bomb;
    EXPECT_EQ(failureOf([&] { LuxTtsG2p(files.lexicon(), files.aux()); }),
              "LuxTTS tokenizer failure: cannot decompress lexicon: it inflates to more than 64 MiB");
}

TEST(LuxTtsG2pLoading, HoldsAFullSizeLexicon) {
    std::string rows;
    for (int i = 0; i < 140000; ++i) {
        std::string word;
        // Writes i + 1 in base 26 with the lowest digit first, which gives a different word for
        // each i: 1 is "b", 2 is "c" and 28 is "cb".
        for (int n = i + 1; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
        // Only odd i get a final form, so rows with and without variants alternate.
        rows += word + "\t\xCB\x88" + word + (i % 2 ? "\t" + word + "F\n" : "\n");
    }
    Files files;
    files.write(rows, auxJson().dump());
    const LuxTtsG2p g2p(files.lexicon(), files.aux());
    // Holds only if no two generated words are equal and no row is lost.
    EXPECT_EQ(g2p.entries().size(), 140000u);
    // The literal is split in two because c and b are hex digits and would be read as part of the
    // escape.
    EXPECT_EQ(g2p.lookup("cb")->mid, "\xCB\x88"
                                     "cb");
    // "b" comes from i = 0 and has no final form; "c" comes from i = 1 and has one.
    EXPECT_FALSE(g2p.lookup("b")->final());
    EXPECT_EQ(g2p.lookup("c")->final(), "cF");
}
