#include "tools/cmu-lexicon/LetterTrees.h"

#include "platform/io/FileInput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

using namespace tolvek::cmulexicon;

namespace {

// Trees of the file's shape, small enough to follow by hand: "c" reads its neighbours and
// the word's edge, "e" is silent at the end of a word and "o" before "k", "u" and "x" are
// two phones; every other letter has one phone.
const char* const smallTrees = R"(;; comment line
(set! small_rules '(
(a (((ae1 0.5) (ax0 0.5) ae1)))
(c
 ((n.name is #)
  (((k 1) k))
  ((n.name is e)
   ((p.p.name is 0)
    (((s 1) s))
    (((ch 1) ch)))
   (((k 1) k)))))
(e ((n.name is #) (((_epsilon_ 1) _epsilon_)) (((iy0 1) iy0))))
(f (((f 1) f)))
(g (((g 1) g)))
(h (((ng 1) ng)))
(i (((ih1 1) ih1)))
(k (((k 1) k)))
(m (((m 1) m)))
(n (((n 1) n)))
(o ((n.name is k) (((_epsilon_ 1) _epsilon_)) (((aa1 1) aa1))))
(p (((p 1) p)))
(r (((r 1) r)))
(s (((s 1) s)))
(t (((t 1) t)))
(u (((y-er0 1) y-er0)))
(v (((v 1) v)))
(w (((ax0 1) ax0)))
(x (((k-s 1) k-s)))
(y (((ay1 1) ay1)))
))
)";

const LetterTrees& trees() {
    static const LetterTrees parsed = LetterTrees::parse(smallTrees);
    return parsed;
}

std::string phonesOf(std::string_view word) {
    const auto phones = trees().predict(word);
    if (!phones) return "none";
    std::string out;
    for (const auto& phone : *phones) {
        if (!out.empty()) out += ' ';
        out += phone.phone->phone;
        if (phone.stress >= 0) out += std::to_string(phone.stress);
    }
    return out;
}

std::string treesFailure(const std::string& text) {
    try {
        LetterTrees::parse(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "parsed";
}

// How words begin, from a small dictionary and word list: "s t r" and a few single phones
// begin five everyday words or more; "t s" begins two names, "m n" one; "kn" words begin
// with "n"; some words begin with the letters "wf", "ww" and "pt" only as letter names.
const Onsets& onsets() {
    static const Onsets derived = [] {
        std::string dictionary;
        const auto add = [&](const char* word, const char* phones) {
            dictionary += "(\"" + std::string(word) + "\" nil (((" + phones + ") 1)))\n";
        };
        for (const char* word : {"strap", "strip", "strong", "stress", "strum"}) add(word, "s t r ae p");
        for (const char* word : {"cat", "cot"}) add(word, "k ae t");
        for (const char* word : {"fig", "fun"}) add(word, "f ih g");
        for (const char* word : {"gap", "got"}) add(word, "g ae p");
        for (const char* word : {"tap", "top"}) add(word, "t ae p");
        for (const char* word : {"mat", "mop"}) add(word, "m ae t");
        for (const char* word : {"pat", "pot"}) add(word, "p ae t");
        for (const char* word : {"sap", "sip"}) add(word, "s ae p");
        for (const char* word : {"yes", "yet"}) add(word, "y eh s");
        for (const char* word : {"knee", "knot"}) add(word, "n iy");
        for (const char* word : {"tsar", "tsetse"}) add(word, "t s aa r");
        add("mnookin", "m n uh k");
        add("wfoo", "w f uw");
        add("wwax", "w ae k s");
        add("apt", "ae p t");
        add("pta", "p iy t iy ey"); // the names of its letters: no word begins with "pt"
        return dictionaryOnsets(parseDictionary(dictionary), "strap\nstrip\nstrong\nstress\nstrum\nknee\nknot\ntsar\n");
    }();
    return derived;
}

std::string ipaOf(std::string_view word) {
    const auto entry = predictedEntry(trees(), onsets(), word);
    return entry ? toIpa(*entry) : "none";
}

} // namespace

TEST(CmuLetterTrees, FollowTheQuestionsAboutTheLettersAroundEach) {
    const struct {
        const char* word;
        const char* phones;
    } cases[] = {
        {"c", "k"},         // the word's edge after it
        {"ce", "s"},        // "e" next, at the start: "0" two before; silent final "e"
        {"ace", "ae1 ch"},  // "e" next, one letter in: two before is the edge "#"
        {"cat", "k ae1 t"}, // neither question holds
        {"ex", "iy0 k s"},  // a letter of two phones; "e" not at the end
        {"fu", "f y er0"},  // two phones, the vowel keeps its stress digit
        {"quit", "none"},   // no tree for "q"
        {"Cat", "none"},    // the trees know lower-case letters only
    };
    for (const auto& c : cases) EXPECT_EQ(phonesOf(c.word), c.phones) << c.word;
}

TEST(CmuLetterTrees, NameWhatIsWrongWithAFileOfAnotherShape) {
    const struct {
        const char* text;
        const char* failure;
    } cases[] = {
        {"", "the letter trees hold no quoted list of trees"},
        {"(set! r (a b))", "the letter trees hold no quoted list of trees"},
        {"(set! r '())", "the letter trees hold no tree"},
        {"(set! r '((a (((ae1 1) ae1)))", "the letter trees end inside a list"},
        {"(set! r '((ab (((ae1 1) ae1)))))", "the letter trees hold an entry that is not a letter and its tree"},
        {"(set! r '((a (((ae1 1) zz1)))))", "the letter trees name an unknown phone \"zz1\""},
        {"(set! r '((a (((k 1) k-qq)))))", "the letter trees name an unknown phone \"k-qq\""},
        {"(set! r '((a ((p.x.name is b) (((k 1) k)) (((t 1) t))))))", "the letter trees ask for an unknown feature \"p.x.name\""},
        {"(set! r '((a ((n.name is bb) (((k 1) k)) (((t 1) t))))))", "the letter trees compare with \"bb\", not one letter"},
        {"(set! r '((a ((n.name was b) (((k 1) k)) (((t 1) t))))))",
         "the letter trees hold a node that is neither a question nor a leaf"},
        {"(set! r '((a ((n.name is b) (((k 1) k))))))", "the letter trees hold a node that is neither a question nor a leaf"},
    };
    for (const auto& c : cases) EXPECT_EQ(treesFailure(c.text), c.failure) << c.text;
    // A deeply nested file fails with a message instead of running out of stack.
    EXPECT_EQ(treesFailure("'" + std::string(5000, '(')), "the letter trees nest too deeply");
}

TEST(CmuLetterTrees, PredictedWordsGetSyllablesAndOneRegularStress) {
    const struct {
        const char* word;
        const char* ipa;
    } cases[] = {
        // "con-" before a stressed syllable is reduced; "n f" is no onset, "g y" is
        {"configu", "kənˈfɪɡjɚ"},
        {"compit", "kəmˈpɪt"},
        // ...but a stressed "con-" alone keeps its stress
        {"con", "ˈkɑːn"},
        // of several stressed syllables the first is primary; "s t r" is one onset
        {"astro", "ˈæˌstɹɑː"},
        // "n g" is no onset, so "g" starts the syllable; "ng" is never one
        {"ongi", "ˈɑːnˌɡɪ"},
        {"ohi", "ˈɑːŋˌɪ"},
        // no stressed vowel: the first that is not a schwa takes the stress
        {"wfet", "əˈfiːt"},
        {"wwe", "ˈʌə"},
        // a first onset the letters' own words have, though no everyday word: "t s" begins
        // the word, but a syllable inside a word starts after it
        {"tsa", "ˈtsæ"},
        {"atsa", "ˈætˌsæ"},
        // the trees sound a cluster the dictionary's words begin with otherwise: its usual
        // phones ("kn" is "n"), else without its first, silent phone ("mn", one name only)
        {"kna", "ˈnæ"},
        {"mna", "ˈnæ"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipaOf(c.word), c.ipa) << c.word;
    EXPECT_EQ(ipaOf("st"), "none");   // no vowel
    EXPECT_EQ(ipaOf("ptan"), "none"); // "pt" begins no word the dictionary reads as one: an abbreviation
    EXPECT_EQ(ipaOf("qi"), "none");   // a letter without a tree
    EXPECT_EQ(ipaOf("ww"), "none");   // no vowel letter
    EXPECT_EQ(ipaOf("okta"), "none"); // the first vowel letter silent: a misread word
    EXPECT_EQ(ipaOf("scat"), "none"); // the letters "sc" begin no word here
}

TEST(CmuLetterTrees, OnsetsComeFromTheDictionarysWordReadings) {
    const Onsets& o = onsets();
    for (const char* letters : {"str", "c", "kn", "mn", "ts", "wf", "ww", ""}) EXPECT_TRUE(o.letters.count(letters)) << letters;
    EXPECT_FALSE(o.letters.count("pt")); // only from letter names
    const auto run = [](std::initializer_list<const char*> names) {
        PhoneRun out;
        for (const char* name : names) out.push_back(findPhone(name));
        return out;
    };
    EXPECT_TRUE(o.syllable(run({"s", "t", "r"}), 0, 3));
    EXPECT_TRUE(o.syllable(run({"n"}), 0, 1));
    EXPECT_FALSE(o.syllable(run({"t", "s"}), 0, 2));
    EXPECT_TRUE(o.wordStart("ts", run({"t", "s"}), 0, 2));
    EXPECT_FALSE(o.wordStart("mn", run({"m", "n"}), 0, 2));
    EXPECT_EQ(o.usual.at("kn"), run({"n"}));
    EXPECT_FALSE(o.usual.count("mn"));
}

TEST(CmuLetterTrees, WordListAddsOnlyWordsTheDictionaryLeavesToTheTrees) {
    Lexicon lexicon;
    lexicon.rows = {{"cat", "ˈkæt"}, {"act", "ˈækt"}};
    const std::string wordList = "cat\n"         // the dictionary's row stays
                                 "cats\n"        // the converter derives it from "cat"
                                 "acts\r\n"      // the same, with a carriage return
                                 "tact\n"        // added
                                 "Tom\n"         // capitalised: added under "tom"
                                 "NATO\n"        // capitals: the converter spells them
                                 "iPad\n"        // other case shapes are left to the converter
                                 "cat's\n"       // the converter derives possessives
                                 "x\n"           // one letter
                                 "tsk\n"         // no vowel letter
                                 "iv\nvi\n"      // Roman numerals
                                 "quip\n"        // a letter without a tree
                                 "caf\xc3\xa9\n" // letters outside a-z
                                 "\n"
                                 "tact\n"; // once
    EXPECT_EQ(addWordList(lexicon, trees(), onsets(), wordList), 2u);
    const std::map<std::string, std::string> rows = {{"act", "ˈækt"}, {"cat", "ˈkæt"}, {"tact", "ˈtækt"}, {"tom", "ˈtɑːm"}};
    EXPECT_EQ(lexicon.rows, rows);
}

// The trees were trained on the dictionary, so read rightly (the letters around each one,
// the word's edges) they give most of its own words back phone for phone; a misread
// context gives back almost none.
TEST(CmuLetterTrees, GiveBackMostOfTheDictionarysOwnWords) {
    const auto dictionary = tolvek::io::readWholeFile(TOLVEK_CMU_DICTIONARY_FILE);
    const auto treesText = tolvek::io::readWholeFile(TOLVEK_CMU_LETTER_TREES_FILE);
    ASSERT_TRUE(dictionary && treesText);
    const LetterTrees installed = LetterTrees::parse(*treesText);
    std::size_t words = 0, same = 0;
    for (const Entry& entry : parseDictionary(*dictionary)) {
        const auto predicted = installed.predict(entry.word);
        if (!predicted) continue;
        ++words;
        same += std::equal(predicted->begin(), predicted->end(), entry.phones.begin(), entry.phones.end(),
                           [](const LetterTrees::Phone& a, const PhoneIpa* b) { return a.phone == b; })
                    ? 1
                    : 0;
    }
    EXPECT_GT(words, 100000u);
    EXPECT_GT(static_cast<double>(same), 0.6 * static_cast<double>(words)) << same << " of " << words;
}
