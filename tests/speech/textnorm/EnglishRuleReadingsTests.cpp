// The English grammars read every form that one of the fallback rules reads, with the rule's
// words: once the grammar has changed anything in a sentence the rules no longer run, so a form
// the grammar left alone would reach the phonemizers as digits, and one it read otherwise would
// sound different depending on the rest of the sentence.
#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "tests/speech/textnorm/EnglishReading.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace textnorm {
namespace {

namespace rules = kelvane::EnglishTextNormalizer;

using testing::en;
using testing::hasAsciiDigit;

// The point of a written "a.m." or "p.m." is also the sentence's at its end: the grammar leaves
// it to the sentence ("nine thirty p m."), the rules take it into the time. The words are the same.
std::string meridiemPointsDropped(std::string s) {
    for (const std::string said : {" a m.", " p m."})
        for (std::size_t at = s.find(said); at != std::string::npos; at = s.find(said, at)) s.erase(at + said.size() - 1, 1);
    return s;
}

// The examples of the seven rules: read by the rules and by the grammar with the same words.
TEST(EnglishRuleReadings, TheRulesExamplesReadTheSameThroughTheGrammar) {
    const struct {
        const char *written, *spoken;
    } cases[] = {
        {"at 9:30 pm in the 1990s it cost 3.14 for 2",
         "at nine thirty p m in the nineteen nineties it cost three point one four for two"},
        {"9:30 PM", "nine thirty p m"},
        {"9:30p.m.", "nine thirty p m"},
        {"12:30 am", "twelve thirty a m"},
        {"12:30a.m.", "twelve thirty a m"},
        {"7:00 pm", "seven o'clock p m"},
        {"9:05 am", "nine oh five a m"},
        {"1990s", "nineteen nineties"},
        {"'90s", "nineties"},
        {"the 80s", "the eighties"},
        {"3.14", "three point one four"},
        {"21st", "twenty first"},
        {"11th", "eleventh"},
        {"112th", "one hundred twelfth"},
        {"007", "zero zero seven"},
        {"2024", "twenty twenty four"},
        {"1905", "nineteen oh five"},
        {"2100", "two thousand one hundred"},
        {"999", "nine hundred ninety nine"},
        {"2", "two"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::normalize(c.written), c.spoken) << c.written;
        EXPECT_EQ(meridiemPointsDropped(rules::normalizeForFrontend(c.written)), c.spoken) << c.written;
        EXPECT_EQ(meridiemPointsDropped(en(c.written)), c.spoken) << c.written;
    }
}

// What the rules leave as written: the grammar leaves it too, or reads more of it (then its
// reading is what the phonemizers get).
TEST(EnglishRuleReadings, WhatTheRulesLeaveTheGrammarLeavesOrReadsWhole) {
    const struct {
        const char *written, *frontend;
    } cases[] = {
        {"no digits here.", "no digits here."},
        {"A320 and MP3", "A320 and MP3"},
        {"1995s", "1995s"},
        {"00s", "00s"},
        {"21th", "21th"},
        {"11st", "11st"},
        {"112nd", "112nd"},
        {"3:45:10", "three forty five ten seconds"},
        {"1,000", "one thousand"},
        {"13:30 pm", "thirteen thirty pm"},
        {"v1.2.3", "v1.2.3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::normalize(c.written), c.written) << c.written;
        EXPECT_EQ(rules::normalizeForFrontend(c.written), c.frontend) << c.written;
    }
}

// Forms of every rule, generated, alone and among words and punctuation: the grammar's reading
// is the rules' reading.
TEST(EnglishRuleReadings, GeneratedFormsOfEveryRuleReadAsTheRulesReadThem) {
    std::mt19937_64 rng(16204);
    auto digits = [&](int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += char('0' + rng() % 10);
        return s;
    };
    auto number = [&](int maxDigits) {
        std::string s = std::to_string(1 + rng() % 9) + digits(int(rng() % unsigned(maxDigits)));
        return s;
    };
    std::vector<std::string> forms;
    const char* const meridiems[] = {"am", "PM", "a.m.", "P.M.", "p.m", "Am", "pM", "a.M."};
    const char* const blanks[] = {"", " ", "  ", "\t"};
    for (int h = 1; h <= 12; ++h) {
        const int m = int(rng() % 60);
        forms.push_back(std::to_string(h) + ":" + (m < 10 ? "0" : "") + std::to_string(m) + blanks[rng() % 4] + meridiems[rng() % 8]);
        forms.push_back(std::to_string(h) + ":00" + blanks[rng() % 4] + meridiems[rng() % 8]);
    }
    for (int d = 1; d <= 9; ++d) forms.push_back(std::to_string(d) + "0s");
    for (int i = 0; i < 60; ++i) forms.push_back((i % 3 ? "" : "'") + digits(3) + "0s");
    for (int i = 0; i < 60; ++i) forms.push_back(number(18) + "." + digits(1 + int(rng() % 6)));
    for (int i = 0; i < 10; ++i) forms.push_back("0" + digits(int(rng() % 3)) + "." + digits(2));
    for (int i = 0; i < 80; ++i) {
        const std::string n = i % 8 == 0 ? "0" + digits(2) : number(18);
        const int last = n.back() - '0', lastTwo = std::stoi(n.substr(n.size() >= 2 ? n.size() - 2 : 0)) % 100;
        const char* suffix = lastTwo >= 11 && lastTwo <= 13 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
        forms.push_back(n + suffix);
    }
    for (int i = 0; i < 40; ++i) forms.push_back("0" + digits(1 + int(rng() % 25)));
    for (int y = 1000; y <= 2099; y += 1 + int(rng() % 17)) forms.push_back(std::to_string(y));
    for (int i = 0; i < 150; ++i) forms.push_back(number(1 + i % 18));
    forms.push_back("0");

    const char* const frames[] = {"%", "it was %.", "(%)", "%, then", "\"%\" said she", "x % y!"};
    for (std::size_t i = 0; i < forms.size(); ++i) {
        std::string text = frames[i % std::size(frames)];
        text.replace(text.find('%'), 1, forms[i]);
        const std::string byRules = rules::normalize(text);
        ASSERT_FALSE(hasAsciiDigit(byRules)) << text << " -> " << byRules; // the form is one the rules read
        EXPECT_EQ(meridiemPointsDropped(en(text)), meridiemPointsDropped(byRules)) << text;
        EXPECT_EQ(meridiemPointsDropped(rules::normalizeForFrontend(text)), meridiemPointsDropped(byRules)) << text;
    }
}

} // namespace
} // namespace textnorm
