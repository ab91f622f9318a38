/*
 * Checks the tone changes that Mandarin syllables undergo next to each other, in a plain form and
 * in one that also knows word ranges and part-of-speech tags. Cases are written as text such as
 * "bu4 shi4", turned into syllables, changed in place by apply() and turned back for comparison.
 * The tagged form narrows the plain rules, and it must refuse ranges and tags that do not fit the
 * syllables.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvane::testing {
namespace {

using MandarinPinyinNormalizer::Syllable;

// "bu4 shi4" <-> syllables.
std::vector<Syllable> syllablesOf(const std::string& text) {
    std::vector<Syllable> out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back({token.substr(0, token.size() - 1), token.back() - '0'});
    // The last character of a token is its tone, so "bu4" gives the base bu and tone 4; a token
    // without a digit would give a meaningless tone.
    return out;
}

std::string textOf(const std::vector<Syllable>& syllables) {
    std::string out;
    for (const Syllable& s : syllables) out += (out.empty() ? "" : " ") + s.base + std::to_string(s.tone);
    return out;
}

// bu4 turns to tone 2 before a fourth tone. yi1 turns to 2 before a fourth tone and to 4 before
// tones 1 to 3, but stays before tone 5 or at the end. In a run of third tones all but the last
// turn to 2.
TEST(MandarinToneSandhi, RewritesBuYiAndThirdToneRuns) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"bu4 shi4", "bu2 shi4"},
        {"bu4 dui4", "bu2 dui4"},
        {"bu4 hao3", "bu4 hao3"},
        {"yi1 ge4", "yi2 ge4"},
        {"yi1 tian1", "yi4 tian1"},
        {"yi1 ren2", "yi4 ren2"},
        {"yi1 qi3", "yi4 qi3"},
        {"yi1 le5", "yi1 le5"},
        {"ni3 hao3", "ni2 hao3"},
        {"ni3 hao3 ma3", "ni2 hao2 ma3"},
        {"hao3", "hao3"},
        {"shi4 yi1", "shi4 yi1"},
        {"shi4 bu4", "shi4 bu4"},
        {"shi4 bu4 shi4", "shi4 bu2 shi4"},
        {"hao3 hao3 ma3 ma3", "hao2 hao2 ma2 ma3"},
        {"ni3 shi4 hao3 ma3", "ni3 shi4 hao2 ma3"},
        {"yi1 qi3 lai2", "yi4 qi3 lai2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::vector<Syllable> syllables = syllablesOf(c.before);
        MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(textOf(syllables), c.after) << c.before;
    }
}

// A range holds its first syllable and the one past its last. In hao3 hao3 | jiu3 the first word
// gives hao2 hao3, and the adjective before a noun then changes the second hao3 as well. In hao3
// hao3 | ma3 ma3 the second word already starts with ma2, so hao3 stays.
TEST(MandarinToneSandhiPOS, RefinesTheRulesWithWordsAndTags) {
    using Words = std::vector<MandarinToneSandhiPOS::WordRange>;
    const struct {
        const char* before;
        Words words;
        std::vector<std::string> tags;
        const char* after;
    } cases[] = {
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
        {"bu4 shi4", {{0, 2}}, {"v"}, "bu2 shi4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
        {"yi1 tian1", {{0, 2}}, {"m"}, "yi4 tian1"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"d", "q"}, "yi2 ge4"},
        {"hao3 jiu3", {{0, 1}, {1, 2}}, {"a", "n"}, "hao2 jiu3"},
        {"hao3 hao3 jiu3", {{0, 2}, {2, 3}}, {"a", "n"}, "hao2 hao2 jiu3"},
        {"hao3 hao3 ma3 ma3", {{0, 2}, {2, 4}}, {"a", "n"}, "hao2 hao3 ma2 ma3"},
        {"hao3 ma3", {{0, 1}, {1, 1}, {1, 2}}, {"a", "x", "n"}, "hao3 ma3"}, // an empty word between stops the boundary rule
        {"hao3", {}, {}, "hao3"},
    };
    for (const auto& c : cases) {
        std::vector<Syllable> syllables = syllablesOf(c.before);
        MandarinToneSandhiPOS::apply(syllables, c.words, c.tags);
        EXPECT_EQ(textOf(syllables), c.after) << c.before;
    }
}

TEST(MandarinToneSandhiPOS, RejectsABrokenContractWithoutChangingAnything) {
    // For two syllables: no words at all, more tags than words, a range past the last syllable,
    // and a range that starts after its end.
    const struct {
        std::vector<MandarinToneSandhiPOS::WordRange> words;
        std::vector<std::string> tags;
    } cases[] = {
        {{}, {}},
        {{{0, 2}}, {"a", "b"}},
        {{{0, 3}}, {"a"}},
        {{{2, 1}}, {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<Syllable> syllables = syllablesOf("ni3 hao3");
        EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, c.words, c.tags), std::invalid_argument);
        EXPECT_EQ(textOf(syllables), "ni3 hao3");
    }
}

} // namespace
} // namespace kelvane::testing
