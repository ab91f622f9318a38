#include "speech/textnorm/Driver.h"
#include "speech/textnorm/Grammar.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/textnorm.h"
#include "tools/textnorm-grammars/GrammarTool.h"

#include <gtest/gtest.h>
#include <unicode/rbnf.h>

#include <random>
#include <string>
#include <vector>

extern "C" {
extern const unsigned char* const textnorm_grammar_data[];
extern const unsigned long textnorm_grammar_size[];
}

namespace textnorm {
namespace {

std::string en(const std::string& text) {
    char* out = nemo_tn_fst(text.c_str(), "en");
    if (!out) return "<null>";
    std::string s(out);
    nemo_free_string(out);
    return s;
}

std::string withCommas(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Spell-out words with blanks for hyphens.
std::string spelled(const icu::RuleBasedNumberFormat& spellOut, int64_t n) {
    icu::UnicodeString words;
    spellOut.format(n, words);
    std::string out;
    words.toUTF8String(out);
    for (char& c : out)
        if (c == '-') c = ' ';
    return out;
}

// The say-as year reading of 1000 .. 9999.
std::string yearSaid(const icu::RuleBasedNumberFormat& spellOut, int64_t n) {
    const int64_t hi = n / 100, lo = n % 100;
    if (n == 2000) return "two thousand";
    if (lo == 0) return spelled(spellOut, hi) + " hundred";
    if (n > 2000 && n < 2010) return "two thousand " + spelled(spellOut, lo);
    return spelled(spellOut, hi) + (lo < 10 ? " oh " : " ") + spelled(spellOut, lo);
}

// Written with thousands commas a number is a cardinal; without them, the four-digit numbers from
// 1000 to 2099 are years (they read as cardinals before).
TEST(EnglishGrammarProperties, IntegersReadAsTheSpellOutRules) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat spellOut(icu::URBNF_SPELLOUT, icu::Locale("en"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::mt19937_64 rng(54);
    for (int i = 0; i < 400; ++i) {
        // Every length from one to eighteen digits, so small numbers are not drowned out.
        const int digits = 1 + i % 18;
        int64_t limit = 1;
        for (int d = 0; d < digits; ++d) limit *= 10;
        const int64_t n = i % 37 == 0 ? 1000 + int64_t(rng() % 1100) : int64_t(rng() % uint64_t(limit));
        const std::string expected = spelled(spellOut, n);
        const std::string plain = std::to_string(n);
        EXPECT_EQ(en(plain), n >= 1000 && n <= 2099 ? yearSaid(spellOut, n) : expected) << plain;
        EXPECT_EQ(en(withCommas(plain)), expected) << withCommas(plain);
    }
    EXPECT_EQ(en("999999999999"), en("999,999,999,999"));
}

// Every token that classify writes has a reading in the verbalizer, so no text vanishes.
void expectEveryTokenSaid(const std::string& text) {
    auto classified = engine::apply(grammar(Slot::enClassify), text);
    ASSERT_TRUE(classified) << text;
    for (const auto& token : TagParser(toU32(*classified)).fields()) {
        bool said = false;
        for (const auto& candidate : permute({token}))
            if (engine::apply(grammar(Slot::enVerbalize), toUtf8(candidate))) {
                said = true;
                break;
            }
        EXPECT_TRUE(said) << text << " | " << *classified;
    }
}

TEST(EnglishGrammarProperties, RandomSentencesAreSaidWhole) {
    const std::vector<std::string> forms = {"42",         "-7",
                                            "1,234",      "1000000",
                                            "3rd",        "21st",
                                            "3.14",       "-0.5",
                                            "$5.50",      "€1.05",
                                            "£1,000",     "$0.99",
                                            "5kg",        "2.5 km",
                                            "50%",        "-3 °C",
                                            "16GB",       "9:05",
                                            "21:30",      "9:05 am",
                                            "7:00 PM",    "January 5, 2024",
                                            "Jan 5",      "5 January 2024",
                                            "2024-01-05", "1/2",
                                            "3/4",        "5/16",
                                            "100th",      "111th",
                                            "10:30:15",   "9:00:20 pm"};
    const std::vector<std::string> words = {"the", "Price", "was", "about", "and", "on", "Tolvek", "naïve", "東京", "it's"};
    const std::vector<std::string> marks = {",", ".", "!", "?", ";", ":", ")"};
    std::mt19937 rng(2024);
    for (int i = 0; i < 60; ++i) {
        std::string text;
        const int pieces = 3 + int(rng() % 10);
        const int surelyForm = int(rng() % unsigned(pieces));
        for (int p = 0; p < pieces; ++p) {
            if (p > 0) text += ' ';
            if (p == surelyForm || rng() % 2) text += forms[rng() % forms.size()];
            else text += words[rng() % words.size()];
            if (rng() % 4 == 0) text += marks[rng() % marks.size()];
        }
        expectEveryTokenSaid(text);
        const std::string spoken = en(text);
        EXPECT_EQ(spoken.find("  "), std::string::npos) << text << " -> " << spoken;
        EXPECT_EQ(spoken.find_first_of("0123456789$"), std::string::npos) << text << " -> " << spoken;
    }
}

// The direct composition gives the English grammars' readings exactly as the library's own
// composition does: every stage of the driver, over sentences mixing the covered forms.
TEST(EnglishGrammarProperties, DirectCompositionAgreesWithTheLibrary) {
    const std::vector<std::string> pieces = {
        "42",    "-7",       "1,234",           "3rd",        "11th", "3.14", "$5.50", "£1,000", "5kg",  "2.5 km", "50%", "9:05 am",
        "21:30", "10:30:15", "January 5, 2024", "2024-01-05", "3/4",  "the",  "Price", "naïve",  "it's", ",",      ".",   "``"};
    std::mt19937 rng(540);
    for (int i = 0; i < 20; ++i) {
        std::string text;
        for (int p = 0; p < 12; ++p) text += (p > 0 ? " " : "") + pieces[rng() % pieces.size()];
        const auto classified = engine::applyThroughLibrary(grammar(Slot::enClassify), text);
        ASSERT_EQ(engine::apply(grammar(Slot::enClassify), text), classified) << text;
        ASSERT_TRUE(classified) << text;
        for (const auto& token : TagParser(toU32(*classified)).fields())
            for (const auto& candidate : permute({token})) {
                const std::string serial = toUtf8(candidate);
                EXPECT_EQ(engine::apply(grammar(Slot::enVerbalize), serial),
                          engine::applyThroughLibrary(grammar(Slot::enVerbalize), serial))
                    << serial;
            }
        EXPECT_EQ(engine::apply(grammar(Slot::enPostprocess), text + " ."),
                  engine::applyThroughLibrary(grammar(Slot::enPostprocess), text + " ."))
            << text;
    }
}

TEST(EnglishGrammarProperties, TextWithoutNumbersComesBackByteForByte) {
    const std::vector<std::string> pool = {"a", "Z", "word", " ", "  ", "\t", "\n", ",",  ".",  "!",   "?", "\"", "'",  "(",
                                           ")", "-", "``",   "`", "%",  "/",  ":",  "km", "am", "Jan", "é", "東", "°C", "—"};
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::string text;
        const int pieces = int(rng() % 30);
        for (int p = 0; p < pieces; ++p) text += pool[rng() % pool.size()];
        EXPECT_EQ(en(text), text);
    }
}

TEST(EnglishGrammarProperties, GrammarsRebuildByteForByte) {
    for (Slot slot : {Slot::enClassify, Slot::enVerbalize, Slot::enPostprocess}) {
        const std::string name = slotFileName(slot);
        const auto binary = tool::englishGrammar(name);
        ASSERT_TRUE(binary) << name;
        EXPECT_EQ(tool::checkGrammar(*binary), "") << name;
        const auto gz = tool::gzipNamed(*binary, name);
        const std::vector<uint8_t> embedded(textnorm_grammar_data[int(slot)],
                                            textnorm_grammar_data[int(slot)] + textnorm_grammar_size[int(slot)]);
        EXPECT_TRUE(gz == embedded) << name;
        ASSERT_GT(gz.size(), 8u);
        EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0) << name; // no timestamp
    }
}

} // namespace
} // namespace textnorm
