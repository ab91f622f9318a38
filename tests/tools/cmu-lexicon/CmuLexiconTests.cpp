/*
 * Checks the conversion of a pronouncing dictionary into the lexicon's rows, stage by stage and
 * then as a finished program. Dictionary text is parsed into entries, entries become IPA or a
 * whole lexicon of rows and homographs, and that lexicon is merged with authored rows and
 * auxiliary JSON. The stage tests call the library directly on small texts written here, most of
 * them as tables of cases whose input is printed on failure. The last test runs the built tool on
 * files in a temporary folder and looks at its outputs, exit code and messages.
 */
#include "tools/cmu-lexicon/CmuLexicon.h"

#include "tests/support/BuildPaths.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tolvek::cmulexicon;
using tolvek::testing::ProcessResult;
using tolvek::testing::runProcess;
using tolvek::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Lets a table case be written as one dictionary line. A line that gives no entry or several is a
// mistake in the test itself, so it throws logic_error and not the runtime_error that parse
// failures use.
Entry entryOf(const std::string& line) {
    const auto entries = parseDictionary(line);
    if (entries.size() != 1) throw std::logic_error("not one entry: " + line);
    return entries.front();
}

// Turns both outcomes into text, so that a malformed line which is wrongly accepted shows up as
// "parsed" beside the expected message. Other exception types pass through and fail the test.
std::string parseFailure(const std::string& text) {
    try {
        parseDictionary(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "parsed";
}

// A dictionary of the shapes the conversion has to tell apart.
const char* const smallDictionary = "MNCL\n"
                                    "(\"a\" dt (((ax) 0)))\n"
                                    "(\"a\" n (((ey) 1)))\n"
                                    "(\"AWOL\" n (((ey) 1) ((w ao l) 0)))\n"
                                    "(\"clock\" nil (((k l aa k) 1)))\n"
                                    "(\"do\" nil (((d uw) 1)))\n"
                                    "(\"dont\" v (((d ow n t) 1)))\n"
                                    "(\"excess\" j (((eh k) 1) ((s eh s) 1)))\n"
                                    "(\"excess\" n (((eh k) 1) ((s eh s) 1)))\n"
                                    "(\"i\" nil (((ay) 1)))\n"
                                    "(\"ill\" nil (((ih l) 1)))\n"
                                    "(\"it\" nil (((ih t) 1)))\n"
                                    "(\"itll\" n (((ih) 1) ((t ax l) 0)))\n"
                                    "(\"lavie\" nil (((l ax) 0) ((v iy) 1)))\n"
                                    "(\"lavie\" nil (((l ey) 1) ((v iy) 0)))\n"
                                    "(\"lead\" n (((l eh d) 1)))\n"
                                    "(\"lead\" v (((l iy d) 1)))\n"
                                    "(\"lead\" v_p (((l eh d) 1)))\n"
                                    "(\"live\" j (((l ay v) 1)))\n"
                                    "(\"live\" v (((l ih v) 1)))\n"
                                    "(\"bey\" nil (((b ey) 1)))\n"
                                    "(\"obey\" nil (((ow) 0) ((b ey) 1)))\n"
                                    "(\"oclock\" n (((ax) 0) ((k l aa k) 1)))\n"
                                    "(\"want\" nil (((w aa n t) 1)))\n"
                                    "(\"we\" nil (((w iy) 1)))\n"
                                    "(\"were\" nil (((w er) 1)))\n";

} // namespace

TEST(CmuLexiconParse, ReadsEntriesAndNamesTheLineOfAMalformedOne) {
    // One text covers the header, a blank line, a carriage return before the newline and a last
    // line without a newline; none of them may cost or add an entry.
    const auto entries = parseDictionary("MNCL\n\n(\"meeting\" nil (((m iy) 1) ((t ih ng) 0)))\r\n(\"Agha\" n (((aa) 1) ((g ax) 0)))");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].word, "meeting");
    EXPECT_EQ(entries[0].tag, "nil");
    ASSERT_EQ(entries[0].syllables.size(), 2u);
    // A syllable is a range in the entry's flat list of phones. "m iy" takes indexes 0 and 1, so
    // the second syllable starts at 2 and its three phones "t ih ng" end at index 4, which is the
    // phone checked below.
    EXPECT_EQ(entries[0].syllables[1].first, 2u);
    EXPECT_EQ(entries[0].syllables[1].count, 3u);
    EXPECT_EQ(entries[0].syllables[0].stress, 1);
    EXPECT_EQ(entries[0].syllables[1].stress, 0);
    EXPECT_EQ(entries[0].phones[4]->phone, "ng");
    EXPECT_EQ(entries[1].word, "Agha");
    EXPECT_EQ(entries[1].tag, "n");

    const struct {
        const char* text;
        const char* failure;
    } cases[] = {
        {"(\"a\" nil (((ax) 0)))\n(\"b\" nil ((b iy) 1))", "line 2 is not a dictionary entry: (\"b\" nil ((b iy) 1))"},
        {"MNCL\n(\"a\" nil (((ax) 3)))", "line 2 is not a dictionary entry: (\"a\" nil (((ax) 3)))"},
        {"(\"a\" nil ())", "line 1 is not a dictionary entry: (\"a\" nil ())"},
        {"(\"a\" nil ((() 0)))", "line 1 is not a dictionary entry: (\"a\" nil ((() 0)))"},
        {"(\"a\" nil (((ax) 0))) extra", "line 1 is not a dictionary entry: (\"a\" nil (((ax) 0))) extra"},
        {"(\"a\" nil (((ax) 0))", "line 1 is not a dictionary entry: (\"a\" nil (((ax) 0))"},
        {"(\"\" nil (((ax) 0)))", "line 1 is not a dictionary entry: (\"\" nil (((ax) 0)))"},
        {"\n\n(\"a\" nil (((ax qq) 0)))", "line 3 names an unknown phone \"qq\""},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFailure(c.text), c.failure) << c.text;
}

TEST(CmuLexiconIpa, MapsPhonesByStressAndMarksTheStressedOnsets) {
    // A mark stands before the whole syllable, onset included, and an unstressed syllable gets
    // none, so "the" has no mark at all. Some vowels change with stress: "iy" is long in the first
    // syllable of "meeting" but short at the end of "happy", and "er" gives two different sounds
    // in "further". Others, such as "ow" in "hello" and "uw" in the list of phones, have the one
    // form here.
    const struct {
        const char* line;
        const char* ipa;
    } cases[] = {
        {"(\"meeting\" nil (((m iy) 1) ((t ih ng) 0)))", "ˈmiːtɪŋ"},
        {"(\"hello\" nil (((hh ax) 0) ((l ow) 1)))", "həˈloʊ"},
        {"(\"custom\" nil (((k ah) 1) ((s t ah m) 0)))", "ˈkʌstəm"},
        {"(\"further\" nil (((f er) 1) ((dh er) 0)))", "ˈfɜːɹðɚ"},
        {"(\"happy\" nil (((hh ae) 1) ((p iy) 0)))", "ˈhæpi"},
        {"(\"deterrent\" nil (((d ih) 0) ((t er) 1) ((r ax n t) 0)))", "dɪˈtɜːɹənt"},
        {"(\"the\" nil (((dh ax) 0)))", "ðə"},
        // Every remaining phone once.
        {"(\"x\" nil (((aa ae ao aw ay eh ey) 1) ((ih oy uh uw) 0)))", "ˈɑːæɔːaʊaɪɛeɪɪɔɪʊuː"},
        {"(\"x\" nil (((b ch d dh f g hh jh k l m n ng) 1) ((p r s sh t th v w y z zh ax) 0)))", "ˈbtʃdðfɡhdʒklmnŋpɹsʃtθvwjzʒə"},
        // Of several stressed syllables the first is primary...
        {"(\"basketball\" nil (((b ae) 1) ((s k ax t) 0) ((b ao l) 1)))", "ˈbæskətˌbɔːl"},
        {"(\"tomorrow\" nil (((t ax) 0) ((m aa) 1) ((r ow) 1)))", "təˈmɑːˌɹoʊ"},
        // ...unless an ending draws it to the last one.
        {"(\"information\" nil (((ih n) 1) ((f er) 0) ((m ey) 1) ((sh ax n) 0)))", "ˌɪnfɚˈmeɪʃən"},
        {"(\"university\" nil (((y uw) 1) ((n ax) 0) ((v er) 1) ((s ax) 0) ((t iy) 0)))", "ˌjuːnəˈvɜːɹsəti"},
        {"(\"engineer\" nil (((eh n) 1) ((jh ax) 0) ((n ih r) 1)))", "ˌɛndʒəˈnɪɹ"},
        {"(\"nineteen\" nil (((n ay n) 1) ((t iy n) 1)))", "ˈnaɪnˌtiːn"},
        // Secondary stress written as such stays secondary.
        {"(\"x\" nil (((ae) 2) ((b iy) 1)))", "ˌæˈbiː"},
        {"(\"x\" nil (((ae) 2) ((b iy) 0)))", "ˌæbi"},
    };
    // For stresses 1 0 1, "basketball" has its primary mark on the first syllable and a secondary
    // one on the third, while "engineer" has them the other way round because of its ending.
    // "nineteen" shows that a stressed last syllable alone is not enough to move the primary. The
    // last case has only a written secondary stress, and no primary is made up for it.
    for (const auto& c : cases) EXPECT_EQ(toIpa(entryOf(c.line)), c.ipa) << c.line;
}

TEST(CmuLexiconConvert, KeepsTheFirstPronunciationAndTaggedHomographs) {
    // The small dictionary lists several words more than once, and the order of its lines matters:
    // the first line for a word supplies its row. "a" therefore gets the unstressed determiner,
    // and the noun that follows can only become a homograph.
    const Lexicon lexicon = convert(parseDictionary(smallDictionary));
    const std::map<std::string, std::string> rows = {
        {"a", "ə"},          {"awol", "ˈeɪwɔːl"},    {"bey", "ˈbeɪ"},       {"clock", "ˈklɑːk"},   {"do", "ˈduː"},
        {"don't", "ˈdoʊnt"}, {"dont", "ˈdoʊnt"},     {"excess", "ˈɛkˌsɛs"}, {"i", "ˈaɪ"},          {"ill", "ˈɪl"},
        {"it", "ˈɪt"},       {"it'll", "ˈɪtəl"},     {"itll", "ˈɪtəl"},     {"lavie", "ləˈviː"},   {"lead", "ˈlɛd"},
        {"live", "ˈlaɪv"},   {"o'clock", "əˈklɑːk"}, {"obey", "oʊˈbeɪ"},    {"oclock", "əˈklɑːk"}, {"want", "ˈwɑːnt"},
        {"we", "ˈwiː"},      {"were", "ˈwɜːɹ"},
    };
    // The whole map is compared, so a row too many fails as well as a missing one. "dont", "itll"
    // and "oclock" each give a second row with the apostrophe, but "ill", "were", "want" and
    // "obey" must not, although "i", "we" and "bey" are entries too. "AWOL" is stored in lower
    // case.
    EXPECT_EQ(lexicon.rows, rows);
    // "lead" keeps its verb; its past sounds like the row and adds nothing. Two untagged
    // pronunciations ("lavie") and a second one that sounds the same ("excess") give none.
    const std::map<std::string, std::map<std::string, std::string>> homographs = {
        {"a", {{"noun", "ˈeɪ"}}},
        {"lead", {{"verb", "ˈliːd"}}},
        {"live", {{"verb", "ˈlɪv"}}},
    };
    // "live" shows the plain case: its adjective comes first and fills the row, and the verb
    // sounds different, so it is kept under its tag.
    EXPECT_EQ(lexicon.homographs, homographs);
}

TEST(CmuLexiconConvert, TheVerbOfAWordInEdIsItsPastToo) {
    // "aged" has its adjective first, which gives the two-syllable row checked at the end, and its
    // verb fills both "verb" and "past". "object" is the counter-case: its verb differs from the
    // noun as well, but the word does not end in "ed", so no past is added.
    const Lexicon lexicon = convert(parseDictionary("(\"aged\" j (((ey) 1) ((jh ih d) 0)))\n"
                                                    "(\"aged\" v (((ey jh d) 1)))\n"
                                                    "(\"object\" n (((aa b) 1) ((jh eh k t) 0)))\n"
                                                    "(\"object\" v (((ax b) 0) ((jh eh k t) 1)))\n"));
    const std::map<std::string, std::map<std::string, std::string>> homographs = {
        {"aged", {{"verb", "ˈeɪdʒd"}, {"past", "ˈeɪdʒd"}}},
        {"object", {{"verb", "əbˈdʒɛkt"}}},
    };
    EXPECT_EQ(lexicon.homographs, homographs);
    EXPECT_EQ(lexicon.rows.at("aged"), "ˈeɪdʒɪd");
}

TEST(CmuLexiconMerge, AuthoredRowsWinAndKeepTheirVariants) {
    // The lexicon is filled by hand to test merging apart from conversion. "X", "Y" and "Z" are no
    // pronunciations but markers: if one turns up in the merged homographs, a converted entry has
    // displaced an authored one.
    Lexicon converted;
    converted.rows = {{"and", "ˈænd"}, {"i", "ˈaɪ"}, {"zebra", "ˈziːbɹə"}, {"meeting", "ˈmiːtɪŋ"}, {"it's", "ˈɪts"}};
    converted.homographs = {
        {"and", {{"noun", "X"}}}, {"i", {{"verb", "Y"}}}, {"object", {{"verb", "əbˈdʒɛkt"}}}, {"read", {{"past", "Z"}}}};
    // The authored text also holds lines that must not upset the merge: an empty one, a word
    // without any pronunciation, and "it's" twice, of which the second, fuller row is the one that
    // remains.
    const std::string authored = "and\tænd\tˈænd\tænd\n"
                                 "I\taɪ\tˈaɪ\n"
                                 "\n"
                                 "single\n"
                                 "it's\tɪts\tˈɪts\n"
                                 "it's\tɪts\tˈɪts\tɪts\n"
                                 "zz\tzˈiː\n";
    // Rows come out in byte order, so the capital "I" precedes "and". Rows are matched by exact
    // spelling here: the authored "I" does not stop the converted "i" from being written, whereas
    // it does stop the homograph of "i" below. A converted row has a single pronunciation column,
    // and an authored row keeps all of its columns.
    EXPECT_EQ(mergeLexicon(converted, authored), "I\taɪ\tˈaɪ\n"
                                                 "and\tænd\tˈænd\tænd\n"
                                                 "i\tˈaɪ\n"
                                                 "it's\tɪts\tˈɪts\tɪts\n"
                                                 "meeting\tˈmiːtɪŋ\n"
                                                 "zebra\tˈziːbɹə\n"
                                                 "zz\tzˈiː\n");

    const std::string aux = R"({"phrases":{},"homographs":{"read":{"past":"ɹˈɛd"}},"flag_sets":{"pause":["and"]},"letters":{}})";
    const auto merged = nlohmann::json::parse(mergeAux(converted, authored, aux));
    // Words with an authored row in any case, or an authored homograph entry, keep theirs.
    EXPECT_EQ(merged["homographs"], nlohmann::json::parse(R"({"read":{"past":"ɹˈɛd"},"object":{"verb":"əbˈdʒɛkt"}})"));
    // Keys of four letters or more that read as words join the capitalised words, the
    // converted ones through `readInCapitals` (below) even when no word list holds them.
    EXPECT_EQ(merged["flag_sets"], nlohmann::json::parse(R"({"pause":["and"],"allcaps":["meeting","zebra"]})"));
    // An array where an object belongs must be refused; replacing it would silently lose what the
    // file held.
    EXPECT_THROW(mergeAux(converted, authored, R"({"homographs":[]})"), std::runtime_error);
    EXPECT_THROW(mergeAux(converted, authored, R"({"homographs":{},"flag_sets":[]})"), std::runtime_error);

    // With a word list set, the authored "jpeg" joins although the list lacks it, while "single"
    // stays out because its authored line has no pronunciation, and "and" because it has three
    // letters.
    converted.listed = {"meeting", "zebra", "and", "single"};
    const auto listed = nlohmann::json::parse(
        mergeAux(converted, authored + "jpeg\tˈdʒeɪpɛɡ\n", R"({"homographs":{},"flag_sets":{"allcaps":["I","us"]}})"));
    // Flags already in the file stay, even "I" and "us", which are shorter than the four letters
    // asked of new ones. The old and new words come back as one sorted list.
    EXPECT_EQ(listed["flag_sets"]["allcaps"], nlohmann::json::parse(R"(["I","jpeg","meeting","us","zebra"])"));
}

// Capitals are read as a word when the lexicon reads the word as one, not as the names of
// its letters, and the word is long enough not to be taken for an abbreviation.
TEST(CmuLexiconCapitals, WordsThatTheLexiconReadsAsWords) {
    const Lexicon lexicon = convert(parseDictionary("(\"nasa\" nil (((n ae) 1) ((s ax) 0)))\n"
                                                    "(\"bbc\" nil (((b iy) 1) ((b iy) 1) ((s iy) 1)))\n"
                                                    "(\"ucla\" nil (((y uw) 1) ((s iy) 1) ((eh l) 1) ((ey) 1)))\n"
                                                    "(\"wwf\" nil (((d ah) 1) ((b ax l) 0) ((y uw) 0) ((d ah) 1) ((b ax) 0)"
                                                    " ((y uw) 0) ((eh f) 1)))\n"
                                                    "(\"usa\" nil (((y uw) 1) ((eh) 1) ((s ey) 1)))\n"
                                                    "(\"usable\" nil (((y uw) 1) ((z ax) 0) ((b ax l) 0)))\n"
                                                    "(\"warning\" nil (((w ao r) 1) ((n ih ng) 0)))\n"
                                                    "(\"rhythm\" nil (((r ih) 1) ((dh ax m) 0)))\n"
                                                    "(\"html\" nil (((eh) 1) ((ch t iy) 1) ((eh m) 1) ((eh l) 1)))\n"
                                                    "(\"smith\" nil (((s m ih th) 1)))\n"
                                                    "(\"cat\" nil (((k ae t) 1)))\n"));
    // "html" is not among the letter names with the syllables given here, so its refusal in the
    // table below rests on its lack of a vowel letter. "usable" is not among them either, although
    // it starts with the letters of "usa".
    EXPECT_EQ(lexicon.letterNames, (std::set<std::string>{"bbc", "ucla", "usa", "wwf"}));
    // The word list is set on a copy, by hand. It holds inflected forms that have no row of their
    // own and "zebra", which has no row at all, and it leaves out "smith", so the table can tell
    // the two sources apart.
    Lexicon listed = lexicon;
    listed.listed = {"nasa", "bbc", "ucla", "usa", "usable", "warning", "warnings", "rhythm", "html", "cat", "cats", "zebra", "wwf"};
    const struct {
        const char* word;
        bool read;
    } cases[] = {
        {"nasa", true},     // a word reading
        {"warning", true},  // an ordinary word
        {"warnings", true}, // through its stem, as the converter reads it
        {"rhythm", true},   // "y" is a vowel letter
        {"usable", true},   // a word, though its first letters are those of "usa"
        {"ucla", false},    // the names of its letters
        {"wwf", false},     // "w" with its "l" and without
        {"html", false},    // no vowel letter
        {"cat", false},     // three letters: left to the authored list
        {"cats", true},     // four letters, through its stem
        {"smith", true},    // a word reading of the dictionary, though not in the word list
        {"zebra", false},   // in the list, but without a row
        {"Nasa", false},    // keys are lower case
    };
    // Being listed is not enough, as "zebra" shows, and not needed when the dictionary has the
    // word, as "smith" shows. "cat" and "cats" mark the length limit: the first has three letters
    // and is refused, the second has four and passes through the row of "cat".
    for (const auto& c : cases) EXPECT_EQ(readInCapitals(listed, c.word), c.read) << c.word;
}

TEST(CmuLexiconTool, WritesBothFilesOrNothing) {
    TempDir dir;
    // The path is put together here because binaryPath() looks in the bin folder, and this program
    // is built under tests.
    const std::string tool = tolvek::testing::binaryDir() + "/tests/cmu_lexicon_tool_under_test";
    // Words that begin with "m" and "t", so that the word list's "mat" and "Tam" begin as
    // the dictionary's words do.
    std::ofstream(dir.file("dict.out"), std::ios::binary) << smallDictionary << "(\"mast\" nil (((m ae s t) 1)))\n"
                                                          << "(\"mist\" nil (((m ih s t) 1)))\n"
                                                          << "(\"tap\" nil (((t ae p) 1)))\n"
                                                          << "(\"tip\" nil (((t ih p) 1)))\n";
    // The authored row for "do" has more columns than a converted one, so the output shows which
    // of the two won. These unnamed streams close at the end of their statements, so the files are
    // complete before the tool starts.
    std::ofstream(dir.file("authored.tsv"), std::ios::binary) << "do\tdˈuː\tdˈuː\tdə\n";
    std::ofstream(dir.file("aux.json"), std::ios::binary) << R"({"phrases":{},"homographs":{},"flag_sets":{},"letters":{}})";
    // Three letters with one leaf each are enough to sound "mat" and "tam"; the digit in "ae1"
    // supplies the stress mark expected below.
    std::ofstream(dir.file("trees.scm"), std::ios::binary) << "(set! r '((a (((ae1 1) ae1))) (t (((t 1) t))) (m (((m 1) m)))))\n";
    // "clock" has a dictionary entry and must keep its row, while "mat" and "Tam" have none and go
    // to the trees.
    std::ofstream(dir.file("words"), std::ios::binary) << "clock\nmat\nTam\n";
    // The tool takes its arguments by position, five inputs and then two outputs. Only the first
    // three vary, so in each failure below the authored files are good and the output paths are
    // the same.
    const auto run = [&](const std::string& dictionary, const std::string& trees, const std::string& words) {
        return runProcess(tool, {dictionary, trees, words, dir.file("authored.tsv"), dir.file("aux.json"), dir.file("out.tsv"),
                                 dir.file("out.json")});
    };
    const ProcessResult ok = run(dir.file("dict.out"), dir.file("trees.scm"), dir.file("words"));
    // The checks that follow read the output files, so the test stops here if the run failed, with
    // the tool's own message.
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    std::ifstream tsv(dir.file("out.tsv"));
    std::stringstream text;
    text << tsv.rdbuf();
    // The newlines at both ends make this match whole lines, and the two rows together also fix
    // their order: "do" comes straight before "don't".
    EXPECT_NE(text.str().find("\ndo\tdˈuː\tdˈuː\tdə\ndon't\tˈdoʊnt\n"), std::string::npos) << text.str();
    // The word list's words that the dictionary lacks, from the trees.
    EXPECT_NE(text.str().find("\nmat\tˈmæt\n"), std::string::npos) << text.str();
    // The capitalised "Tam" of the word list is stored in lower case.
    EXPECT_NE(text.str().find("\ntam\tˈtæm\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nclock\tˈklɑːk\n"), std::string::npos) << text.str();
    // The three are "a", "lead" and "live", the same words the conversion test finds in this
    // dictionary; the auxiliary file brings none of its own.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(dir.file("out.json")))["homographs"].size(), 3u);

    // The good run's outputs have to go first, or the checks for absent files below would find
    // them.
    fs::remove(dir.file("out.tsv"));
    fs::remove(dir.file("out.json"));
    // The first line is valid, so the tool meets the error only after it has read a good entry,
    // and still must write nothing.
    std::ofstream(dir.file("bad.out"), std::ios::binary) << "(\"a\" nil (((ax) 0)))\n(\"b\" nil (((b q) 1)))\n";
    std::ofstream(dir.file("bad.scm"), std::ios::binary) << "(set! r '((a (((k 1) zz)))))\n";
    // Each case spoils one input and leaves the other two good, so the message shows which file
    // was blamed. The absent trees are matched by a longer text than the absent dictionary,
    // because the package name alone would not tell them apart.
    const struct {
        std::string dictionary, trees, words;
        const char* message;
    } failures[] = {
        {dir.file("absent.out"), dir.file("trees.scm"), dir.file("words"), "festlex-cmu"},
        {dir.file("dict.out"), dir.file("absent.scm"), dir.file("words"), "letter trees (Debian package festlex-cmu)"},
        {dir.file("dict.out"), dir.file("trees.scm"), dir.file("absent"), "wamerican"},
        {dir.file("bad.out"), dir.file("trees.scm"), dir.file("words"), "line 2 names an unknown phone \"q\""},
        {dir.file("dict.out"), dir.file("bad.scm"), dir.file("words"), "the letter trees name an unknown phone \"zz\""},
        {"", dir.file("trees.scm"), dir.file("words"), "cannot read"},
    };
    for (const auto& failure : failures) {
        const ProcessResult result = run(failure.dictionary, failure.trees, failure.words);
        // Exactly 1 is the tool's own report of failure. runProcess() gives 127 when the program
        // could not be started and leaves -1 when a signal ended it, so neither can pass for a
        // handled error.
        EXPECT_EQ(result.exitCode, 1) << failure.message;
        EXPECT_NE(result.err.find(failure.message), std::string::npos) << result.err;
        // Nothing is removed between the cases, so a file written by one of them also fails the
        // cases after it; the first failure listed is the one to look at.
        EXPECT_FALSE(fs::exists(dir.file("out.tsv")));
        EXPECT_FALSE(fs::exists(dir.file("out.json")));
    }
}
