/*
 * Property tests that hold the Hindi normaliser to expectations computed at run time rather than
 * to a table of readings. Integers, ordinals and years are compared with words built from ICU's
 * spell-out rules, while generated sentences are compared with what the same normaliser says for
 * each piece alone. The helpers at the top turn ICU's forms and plain ASCII digits into the
 * wording the grammar uses. The last test ties the embedded grammars, which the others exercise,
 * to what the grammar tool builds. Random choices use fixed seeds, so a failure repeats.
 */
#include "tests/speech/textnorm/GluedRuns.h"

#include <random>

namespace textnorm {
namespace {

using namespace textnorm::testing;

// Each character indexes the table directly, so the input must be ASCII digits only, without sign,
// comma or point.
std::string devanagari(const std::string& ascii) {
    static const char* const digits[] = {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९"};
    std::string out;
    for (char c : ascii) out += digits[c - '0'];
    return out;
}

// Ten digits from 6 to 9: a mobile number.
bool indianMobileShaped(const std::string& digits) { return digits.size() == 10 && digits[0] >= '6'; }

// Blanks go only between words, so "98" gives "नौ आठ". The input must be ASCII digits only, as
// each one is an index.
std::string digitByDigit(const std::string& digits) {
    static const char* const words[] = {"शून्य", "एक", "दो", "तीन", "चार", "पाँच", "छह", "सात", "आठ", "नौ"};
    std::string out;
    for (char c : digits) out += (out.empty() ? "" : " ") + std::string(words[c - '0']);
    return out;
}

// Compares UTF-8 bytes. The size test comes first because the unsigned subtraction would wrap for
// a shorter string.
bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// ICU writes the feminine ordinal ending without its nasal (पाँचवी); the grammar writes पाँचवीं.
// The oblique form, which ICU lacks, is the masculine with वाँ made वें and ा made े (पहले).
std::string feminine(const std::string& icu) { return endsWith(icu, "वी") ? icu + "ं" : icu; }
// The second return cuts the last letter without looking at it, so a masculine form not ending in
// वाँ must end in ा.
std::string oblique(const std::string& masculine) {
    if (endsWith(masculine, "वाँ")) return masculine.substr(0, masculine.size() - std::string("वाँ").size()) + "वें";
    return masculine.substr(0, masculine.size() - std::string("ा").size()) + "े";
}

// The grammar's cardinal and ordinal words are ICU's, from ASCII and from Devanagari digits; a
// bare number of a mobile number's shape is read digit by digit instead.
TEST(HindiGrammarProperties, IntegersAndOrdinalsReadAsTheSpellOutRules) {
    SpellOut cardinal("hi"), ordinal("hi", "%spellout-ordinal-masculine"), ordinalFeminine("hi", "%spellout-ordinal-feminine");
    ASSERT_TRUE(cardinal.ok() && ordinal.ok() && ordinalFeminine.ok());
    // A failed ASSERT leaves only this lambda, so the sweep goes on with the next number.
    forTestIntegers(10000, [&](int64_t n) {
        const std::string written = std::to_string(n);
        // The sweep stops at 100,000, so only the random draws reach ten digits. The return skips
        // the Devanagari and ordinal checks as well.
        if (indianMobileShaped(written)) {
            ASSERT_EQ(normalised(written, "hi"), digitByDigit(written)) << n;
            return;
        }
        ASSERT_EQ(normalised(written, "hi"), cardinal(n)) << n;
        // With the sanitizers' stride of 89 this holds for every number of the sweep, so those
        // builds check Devanagari digits throughout it.
        if (n % 89 == 0) {
            ASSERT_EQ(normalised(devanagari(written), "hi"), cardinal(n)) << n;
        }
        // Zero is a multiple of 97 and has to be excluded by name. With a stride of 89 the sweep
        // meets only multiples of 8633 here, the last being 94963.
        if (n > 0 && n % 97 == 0) {
            ASSERT_EQ(normalised(written + "वाँ", "hi"), ordinal(n)) << n;
            ASSERT_EQ(normalised(written + "वीं", "hi"), feminine(ordinalFeminine(n))) << n;
            ASSERT_EQ(normalised(written + "वें", "hi"), oblique(ordinal(n))) << n;
        }
    });
    // The sweep's first ordinal is 97, so small numbers, where irregular forms such as पहला occur,
    // are listed by hand.
    for (int64_t n : {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 21}) {
        const std::string written = std::to_string(n);
        EXPECT_EQ(normalised(written + "वाँ", "hi"), ordinal(n)) << n;
        EXPECT_EQ(normalised(written + "वीं", "hi"), feminine(ordinalFeminine(n))) << n;
        EXPECT_EQ(normalised(written + "वें", "hi"), oblique(ordinal(n))) << n;
    }
}

// A year after सन, in a date or before में is said by hundreds from 1100 to 1999 (ICU's words for
// the hundreds and the rest, "सौ" between) and as ICU's cardinal otherwise.
TEST(HindiGrammarProperties, YearsReadByHundreds) {
    SpellOut cardinal("hi");
    ASSERT_TRUE(cardinal.ok());
    // From 1015 on the steps visit the years that leave 0, 1 or 4 when divided by 7. That includes
    // both sides of the lower edge, 1099 and 1100, then 1999, and the round hundreds 1100, 1400,
    // 1600 and 1800.
    for (int year = 1000; year <= 2100; year += year % 7 == 0 ? 1 : 3) {
        // 1947 becomes cardinal(19), सौ, cardinal(47); 1800 stops after सौ, since a zero remainder
        // must not be spoken.
        const std::string said = year >= 1100 && year < 2000
                                     ? cardinal(year / 100) + " सौ" + (year % 100 ? " " + cardinal(year % 100) : "")
                                     : cardinal(year);
        const std::string written = std::to_string(year);
        EXPECT_EQ(normalised("सन " + written, "hi"), "सन " + said) << year;
        EXPECT_EQ(normalised(written + " में", "hi"), said + " में") << year;
        EXPECT_EQ(normalised("1 मई " + written, "hi"), "एक मई " + said) << year;
        // Without a context word the same digits stay a plain cardinal, so the year reading must
        // not spread to bare numbers.
        EXPECT_EQ(normalised(written, "hi"), cardinal(year)) << year;
    }
}

// Sentences of Hindi words and forms, blanks between and a mark after the last piece: every
// form reads as it reads alone and nothing else changes.
TEST(HindiGrammarProperties, GeneratedSentencesReadEachRunWholeOrLeaveIt) {
    // No expected reading is listed: whatever a form gives alone is what it must give in a
    // sentence, malformed ones such as "12,345,67" included.
    const std::vector<std::string> forms = {"3",
                                            "42",
                                            "१२३",
                                            "-7",
                                            "1,23,456",
                                            "3.14",
                                            "₹1,500",
                                            "Rs. 500",
                                            "$5",
                                            "15/08/1947",
                                            "15 अगस्त 1947",
                                            "2024-01-05",
                                            "10:30",
                                            "50%",
                                            "5kg",
                                            "20°C",
                                            "3/4",
                                            "5वाँ",
                                            "1ला",
                                            "+91 98765 43210",
                                            "john.doe@example.com",
                                            "A320",
                                            "v1.2.3",
                                            "3.14.15",
                                            "12,345,67",
                                            "21वीं",
                                            "10वें",
                                            "2री",
                                            "4:00 बजे",
                                            "9876543210",
                                            "₹500/-",
                                            "सन 1947",
                                            "5km/h",
                                            "5क"};
    // None may be a context word: में after 1947, for one, would change the number's reading and
    // break the comparison.
    const std::vector<std::string> words = {"मेरे", "पास", "सेब", "हैं", "और", "कीमत", "दिल्ली", "यात्री", "नमस्ते"};
    // Three of the six entries are empty, so about half the sentences end without a mark.
    const std::vector<std::string> marks = {"", "", "", "।", ",", "?"};
    std::mt19937 rng(1947);
    for (int i = 0; i < 60; ++i) {
        std::vector<std::string> pieces;
        const int count = 3 + int(rng() % 8);
        for (int p = 0; p < count; ++p) {
            // Even rounds start with a form and odd ones with a word. Either way two forms never
            // stand side by side, where they could be read as one.
            pieces.push_back(p % 2 == int(i % 2) ? forms[rng() % forms.size()] : words[rng() % words.size()]);
            // The mark joins the piece before compose runs, so the expected reading covers form
            // and mark together, with no blank between them.
            if (p + 1 == count) pieces.back() += marks[rng() % marks.size()];
        }
        const auto composed = compose(pieces, " ", "hi");
        EXPECT_EQ(normalised(composed.written, "hi"), composed.spoken) << composed.written;
        // A token lost both alone and in the sentence would still compare equal above; this
        // catches it.
        expectEveryTokenSaid(Slot::hiClassify, Slot::hiVerbalize, composed.written);
    }
}

TEST(HindiGrammarProperties, GluedSymbolsAreReadWholeOrLeftAsWritten) {
    // Seven numbers with 39 glues on either side and four more behind make 574 runs. The blank as
    // joiner selects the comparison token by token.
    expectGluedRunsReadWholeOrAsWritten({"hi",
                                         Slot::hiClassify,
                                         Slot::hiVerbalize,
                                         {"5", "21", "१०", "3.5", "-4", "1,500", "1947"},
                                         {"₹", "क", "वीं", "वें", "रा", "ी", "ं", "/-"},
                                         {"मेरे", "पास", "सेब", "हैं", "और", "दिल्ली", "नमस्ते"},
                                         " "},
                                        1947);
}

TEST(HindiGrammarProperties, GrammarsRebuildByteForByte) {
    // A change to the grammar tool that alters any of these three fails here until the embedded
    // data is regenerated.
    expectRebuiltByteForByte({Slot::hiClassify, Slot::hiVerbalize, Slot::hiPostprocess}, tool::hindiGrammar);
}

} // namespace
} // namespace textnorm
