#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/Grammar.h"
#include "speech/textnorm/GrammarSlots.h"
#include "tests/speech/textnorm/EnglishReading.h"
#include "tests/speech/textnorm/GrammarChecks.h"
#include "tools/textnorm-grammars/GrammarTool.h"

#include <gtest/gtest.h>
#include <unicode/rbnf.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace textnorm {
namespace {

using testing::en;
using testing::hasAsciiDigit;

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
// 1010 to 2099 are years (standing alone), and those of 1000 to 1009 numbers.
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
        EXPECT_EQ(en(plain), n >= 1010 && n <= 2099 ? yearSaid(spellOut, n) : expected) << plain;
        // Before a plural noun every number is a count.
        EXPECT_EQ(en(plain + " users"), expected + " users") << plain;
        EXPECT_EQ(en(withCommas(plain)), expected) << withCommas(plain);
    }
    EXPECT_EQ(en("999999999999"), en("999,999,999,999"));
}

// Every token that classify writes has a reading in the verbalizer, so no text vanishes.
void expectEveryEnglishTokenSaid(const std::string& text) {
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
        expectEveryEnglishTokenSaid(text);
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

std::vector<std::string> splitOn(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

// The pieces between white space.
std::vector<std::string> chunks(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text + " ") {
        if (std::string(" \t\n").find(c) == std::string::npos) {
            piece += c;
        } else if (!piece.empty()) {
            out.push_back(piece);
            piece.clear();
        }
    }
    return out;
}

// ".", "," and ":" that do not stand before a digit (so no reading could have taken them).
int freeStops(const std::string& s) {
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::string(".,:").find(s[i]) != std::string::npos &&
            !(i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))))
            ++n;
    return n;
}

// A run the grammar changed holds digits only in pieces between blanks that it left exactly as
// written, and no ".", "," or ":" that joined digits elsewhere (a reading takes those, as the
// point of "3.14").
void expectReadWholeOrAsWritten(const std::string& written, const std::string& spoken, const std::string& sentence) {
    const std::vector<std::string> in = chunks(written), out = chunks(spoken);
    if (in == out) return;
    std::vector<std::string> unmatched = in;
    int stops = 0;
    for (const std::string& piece : out) {
        auto same = std::find(unmatched.begin(), unmatched.end(), piece);
        if (hasAsciiDigit(piece) && same != unmatched.end()) {
            unmatched.erase(same);
            continue;
        }
        EXPECT_FALSE(hasAsciiDigit(piece)) << "read in part: " << written << " -> " << spoken << "\n  in: " << sentence;
        // Telephone readings pause with ", ": count only a comma glued to what follows.
        for (std::size_t k = 0; k < piece.size(); ++k)
            stops += piece[k] == '.' || piece[k] == ':' || (piece[k] == ',' && k + 1 < piece.size());
    }
    EXPECT_LE(stops, freeStops(written)) << "read in part: " << written << " -> " << spoken << "\n  in: " << sentence;
}

// The characters beyond ASCII that touch an ASCII digit in `s`, each as its UTF-8 bytes.
std::vector<std::string> symbolsTouchingDigits(const std::string& s) {
    std::vector<std::string> out;
    auto isDigit = [&](std::size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead >= 0x80 && ((i > 0 && isDigit(i - 1)) || isDigit(i + length))) out.push_back(s.substr(i, length));
        i += length;
    }
    return out;
}

std::size_t occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

// Marks beyond ASCII that may stand next to a reading without being part of it.
bool isPunctuationMark(const std::string& c) {
    for (const char* mark : {"\u201C", "\u201D", "\u2018", "\u2019", "\u2013", "\u2014", "\u00A0", "\u2026", "\u00AB", "\u00BB"})
        if (c == mark) return true;
    return false;
}

// A piece between blanks holding a digit and a letter or symbol beyond ASCII: the grammar may
// leave it as written where the rules read it in part ("'80s東", "ab€1.05").
bool gluedBeyondAscii(const std::string& piece) {
    if (!hasAsciiDigit(piece)) return false;
    for (std::size_t i = 0; i < piece.size();) {
        const unsigned char lead = static_cast<unsigned char>(piece[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (lead >= 0x80 && !isPunctuationMark(piece.substr(i, length))) return true;
        i += length;
    }
    return false;
}

// (a) Where the rules alone would read every digit, what the phonemizers get holds a digit only
// in a piece left as written with a letter or symbol beyond ASCII in it.
void expectNoDigitLeftByTheFrontend(const std::string& written, const std::string& frontend, const std::string& byRules,
                                    const std::string& sentence) {
    if (hasAsciiDigit(byRules)) return;
    const std::vector<std::string> in = chunks(written);
    for (const std::string& piece : chunks(frontend)) {
        if (!hasAsciiDigit(piece)) continue;
        EXPECT_TRUE(gluedBeyondAscii(piece) && std::find(in.begin(), in.end(), piece) != in.end())
            << written << " -> " << frontend << " (rules: " << byRules << ")\n  in: " << sentence;
    }
}

// (c) A number glued to a symbol beyond ASCII is read whole (the symbol said with it) or left as
// written: a piece that changed keeps no such symbol beside the words.
void expectGluedSymbolsSaid(const std::string& written, const std::string& spoken, const std::string& sentence) {
    const std::vector<std::string> out = chunks(spoken);
    for (const std::string& piece : chunks(written)) {
        if (std::find(out.begin(), out.end(), piece) != out.end()) continue;
        for (const std::string& symbol : symbolsTouchingDigits(piece)) {
            if (isPunctuationMark(symbol)) continue;
            EXPECT_LT(occurrences(spoken, symbol), occurrences(written, symbol))
                << "read in part: " << written << " -> " << spoken << "\n  in: " << sentence;
        }
    }
}

// Sentences of several runs, each a form of a class or rule with letters, digits, joining marks,
// symbols or a further form straight before or after it. Per run: (a) where the rules alone would
// read every digit, what the phonemizers get holds no digit, unless a digit touches a symbol
// beyond ASCII that no class takes in and the grammar left the run as written; (b) the grammar
// reads the run whole or leaves it exactly as written; (c) glued symbols are said or left.
TEST(EnglishGrammarProperties, GeneratedRunsAreReadWholeOrLeftAsWritten) {
    const std::vector<std::string> forms = {"9:30 pm",
                                            "12:30a.m.",
                                            "7:00 PM",
                                            "1990s",
                                            "'80s",
                                            "30s",
                                            "3.14",
                                            "007.5",
                                            "21st",
                                            "112th",
                                            "007",
                                            "2024",
                                            "1985",
                                            "2100",
                                            "999",
                                            "0",
                                            "42",
                                            "123456789012345",
                                            "1,234",
                                            "-7",
                                            "-0.5",
                                            "$5.50",
                                            "-$5",
                                            "€1.05",
                                            "£1,000",
                                            "$0.99",
                                            "5kg",
                                            "2.5 km",
                                            "50%",
                                            "-3 °C",
                                            "16GB",
                                            "30 s",
                                            "9:05",
                                            "21:30",
                                            "10:30:15",
                                            "January 5, 2024",
                                            "Jan 5",
                                            "5 January 2024",
                                            "2024-01-05",
                                            "1/2",
                                            "3/4",
                                            "5/16",
                                            "5/1",
                                            "555-123-4567",
                                            "(555) 123-4567",
                                            "555.123.4567",
                                            "+1 555 123 4567",
                                            "+44 20 7946 0958",
                                            "555-123-4567 ext. 89",
                                            "john.doe@example.com",
                                            "https://www.example.com/a_b",
                                            "www.bbc.co.uk",
                                            "5€",
                                            "5.50 €",
                                            "¥500",
                                            "5¢",
                                            "1½",
                                            "½",
                                            "3 1/2",
                                            "5'11\"",
                                            "5′11″",
                                            "5km/h",
                                            "60 mph",
                                            "90°",
                                            "5²",
                                            "$5/month",
                                            "12/31/2025",
                                            "3/15/24",
                                            "24/7",
                                            "1000",
                                            "1005",
                                            "1500 meters",
                                            "2048 users"};
    const std::vector<std::string> before = {"",  "",  "",  "ab", "7",  "ab-", "7-", "7/", "ab.", "7.", "7,", "7:",
                                             "(", "$", "'", "-",  "x/", "é",   "€",  "東", "“",   "±",  "½",  "°"};
    const std::vector<std::string> after = {"",   "",   "",  "ab", "7", "-ab", "/ab", ".", ",", "!", ".ab", "-7", "/7", ".7",
                                            ",7", ":7", ")", "%",  "€", "½",   "°",   "™", "é", "”", "東",  "²",  "–"};
    const std::vector<std::string> joins = {"-", "/", ".", ",", ":"};
    const std::vector<std::string> words = {"the", "Price", "naïve", "東京", "it's", "e.g."};
    const std::string separator = " QX ";
    std::mt19937 rng(16208);
    for (int i = 0; i < 250; ++i) {
        std::vector<std::string> runs;
        const int count = 2 + int(rng() % 4);
        for (int r = 0; r < count; ++r) {
            if (rng() % 5 == 0) {
                runs.push_back(words[rng() % words.size()]);
                continue;
            }
            std::string run = before[rng() % before.size()] + forms[rng() % forms.size()];
            run += rng() % 4 == 0 ? joins[rng() % joins.size()] + forms[rng() % forms.size()] : after[rng() % after.size()];
            runs.push_back(run);
        }
        std::string sentence;
        for (const auto& run : runs) sentence += (sentence.empty() ? "" : separator) + run;

        const auto byRules = splitOn(kelvane::EnglishTextNormalizer::normalize(sentence), separator);
        const auto forFrontend = splitOn(kelvane::EnglishTextNormalizer::normalizeForFrontend(sentence), separator);
        const auto byGrammar = splitOn(en(sentence), separator);
        ASSERT_EQ(byRules.size(), runs.size()) << sentence;
        ASSERT_EQ(forFrontend.size(), runs.size()) << sentence;
        ASSERT_EQ(byGrammar.size(), runs.size()) << sentence;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            expectNoDigitLeftByTheFrontend(runs[r], forFrontend[r], byRules[r], sentence);
            expectReadWholeOrAsWritten(runs[r], byGrammar[r], sentence);
            expectGluedSymbolsSaid(runs[r], byGrammar[r], sentence);
        }
    }
}

TEST(EnglishGrammarProperties, TextWithoutNumbersComesBackByteForByte) {
    // Symbols that a number takes in ("€", "°", "²", "′") are no form without one.
    const std::vector<std::string> pool = {"a",  "Z", "word",   " ",   "  ",    "\t", "\n",   ",", ".",  "!",  "?",   "\"", "'",
                                           "(",  ")", "-",      "``",  "`",     "%",  "/",    ":", "km", "am", "Jan", "é",  "東",
                                           "°C", "—", "€",      "£",   "¥",     "¢",  "°",    "²", "×",  "′",  "″",   "™",  "“",
                                           "”",  "–", "\u00A0", "mph", "users", "in", "km/h", "/", "µ",  "‰"};
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::string text;
        const int pieces = int(rng() % 30);
        for (int p = 0; p < pieces; ++p) text += pool[rng() % pool.size()];
        EXPECT_EQ(en(text), text);
    }
}

TEST(EnglishGrammarProperties, GrammarsRebuildByteForByte) {
    testing::expectRebuiltByteForByte({Slot::enClassify, Slot::enVerbalize, Slot::enPostprocess}, tool::englishGrammar);
}

} // namespace
} // namespace textnorm
