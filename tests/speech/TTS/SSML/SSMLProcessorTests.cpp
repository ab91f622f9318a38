#include "speech/TTS/SSML/SSMLProcessor.h"
#include "speech/TTS/SSML/SSMLTagParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

using namespace kelvane;

TEST(SSMLProcessor, TextWithoutRecognisedElementsComesBackIdentical) {
    for (const char* text : {"plain text", "", "a < b", "<speak>hello</speak>", "<break time='1s'/> &amp;",
                             "<phoneme ph='x'>a<b</phoneme>", "<sub alias='x'>unclosed", "<PHONEME>no attributes</PHONEME>"}) {
        const SSMLProcessingResult result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
}

TEST(SSMLProcessor, PhonemeElementGivesItsContentAndOneOverride) {
    const std::string ph = "t\u0259\u02c8me\u026ato\u028a";
    const SSMLProcessingResult result = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='" + ph + "'>tomato</phoneme> now");
    EXPECT_EQ(result.text, "Say tomato now");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& o = result.phoneticOverrides[0];
    EXPECT_EQ(o.wordIndex, 1);
    EXPECT_EQ(o.tokens, std::vector<std::string>{ph});
    EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{"t", "\u0259", "\u02c8", "m", "e", "\u026a", "t", "o", "\u028a"}));
    EXPECT_EQ(o.raw, ph);
    EXPECT_EQ(o.word, "tomato");
}

TEST(SSMLProcessor, PhonemeTokens) {
    struct Case {
        const char* element;
        std::vector<std::string> tokens;
        std::vector<std::string> scalarTokens;
        const char* word;
    };
    const Case cases[] = {
        {"<phoneme ph='t \u0259 m'>tom</phoneme>", {"t", "\u0259", "m"}, {"t", " ", "\u0259", " ", "m"}, "tom"},
        {"<phoneme ph=' '>x</phoneme>", {""}, {" "}, "x"},
        {"<phoneme ph=''>x</phoneme>", {""}, {}, "x"},
        {"<phoneme ph=' a  b '> word\t</phoneme>", {"a", "b"}, {" ", "a", " ", " ", "b", " "}, "word"},
        {"<PHONEME PH='x'>Caps</PHONEME>", {"x"}, {"x"}, "Caps"},
        {"<Phoneme alphabet=\"x-sampa\" ph=\"k\">c</phoneme>", {"k"}, {"k"}, "c"},
    };
    for (const Case& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process(c.element);
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.element;
        EXPECT_EQ(result.phoneticOverrides[0].tokens, c.tokens) << c.element;
        EXPECT_EQ(result.phoneticOverrides[0].scalarTokens, c.scalarTokens) << c.element;
        EXPECT_EQ(result.phoneticOverrides[0].word, c.word) << c.element;
    }
    // The content replaces the element as written, surrounding blanks included.
    EXPECT_EQ(SSMLProcessor::process("a<phoneme ph='x'> b </phoneme>c").text, "a b c");
}

TEST(SSMLProcessor, SubAndSayAsAreReplacedByTheirReadings) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"<sub alias='World Wide Web'>WWW</sub>", "World Wide Web"},
        {"It costs <say-as interpret-as='cardinal'>21</say-as> euros", "It costs twenty-one euros"},
        {"<SAY-AS INTERPRET-AS=\"Date\" FORMAT=\"ymd\">2024-03-05</SAY-AS>", "twenty twenty-four March fifth"},
        {"<say-as interpret-as='unheard-of'> 12 </say-as>", " 12 "},
        {"<say-as interpret-as='digits'>12</say-as> and <sub alias='two'>2</sub>", "one two and two"},
        // An element without its required attribute stays; the first occurrence of an attribute wins.
        {"<sub title='x'>y</sub>", "<sub title='x'>y</sub>"},
        {"<say-as format='md'>3/5</say-as>", "<say-as format='md'>3/5</say-as>"},
        {"<sub alias='one' alias='two'>x</sub>", "one"},
        // A value runs to the next quote of either kind.
        {"<sub alias=\"it's\">x</sub>", "it"},
        // A sub holding another element is not recognised; the inner element is.
        {"<sub alias='x'><sub alias='inner'>y</sub></sub>", "<sub alias='x'>inner</sub>"},
    };
    for (const Case& c : cases) EXPECT_EQ(SSMLProcessor::process(c.input).text, c.output) << c.input;
}

TEST(SSMLProcessor, WordIndexCountsTheWordsBeforeTheElement) {
    struct Case {
        std::string prefix;
        int words;
    };
    const Case cases[] = {
        {"Say ", 1},
        {"Say", 0},
        {"don't ", 1},
        {"don\u2019t ", 2},            // the typographic apostrophe ends a word
        {"rock\u02bcn\u02bcroll ", 1}, // the modifier apostrophe does not
        {"#tag ", 1},                  // "#" and "*" carry the Emoji property
        {"a*b ", 1},
        {"\U0001F600\U0001F600 ", 1}, // emoji keep a word open
        {"up-to-date ", 3},
        {"and/or ", 2},
        {"e.g. ", 2},
        {"  many   spaces  ", 2},
        {"42 ", 1},
        {"caf\u00e9 ", 1},
    };
    for (const Case& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process(c.prefix + "<phoneme ph='x'>w</phoneme>");
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.prefix;
        EXPECT_EQ(result.phoneticOverrides[0].wordIndex, c.words) << c.prefix;
    }
}

TEST(SSMLProcessor, WordIndicesNameWordsOfTheReturnedText) {
    // The markup of earlier elements is gone from the returned text, so its words do not
    // count; what replaced them does. Other markup stays in the text and counts.
    struct Case {
        const char* input;
        const char* text;
        std::vector<std::pair<std::string, int>> overrides; // raw, word index
    };
    const Case cases[] = {
        {"one <phoneme ph='a'>two</phoneme> three <phoneme ph='b'>four</phoneme>", "one two three four", {{"a", 1}, {"b", 3}}},
        {"<sub alias='World Wide Web'>WWW</sub> <say-as interpret-as='cardinal'>21</say-as> <phoneme ph='s'>sites</phoneme>",
         "World Wide Web twenty-one sites",
         {{"s", 5}}},
        {"<speak>Say <phoneme ph='x'>it</phoneme></speak>", "<speak>Say it</speak>", {{"x", 2}}},
        // Equal indices keep the later element first.
        {"<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme> z <phoneme ph='c'>w</phoneme>",
         "xy z w",
         {{"b", 0}, {"a", 0}, {"c", 2}}},
    };
    for (const Case& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        std::vector<std::pair<std::string, int>> overrides;
        for (const TtsPhoneticOverride& o : result.phoneticOverrides) overrides.emplace_back(o.raw, o.wordIndex);
        EXPECT_EQ(overrides, c.overrides) << c.input;
    }
}

TEST(SSMLTagParser, TagsComeLastFirstWithTheirRangesAndValues) {
    const std::string text = "\u00e9 <say-as interpret-as='time'>9:30</say-as> <sub alias='A'>a</sub> <phoneme ph='p'>q</phoneme>";
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<SSMLParsedTag::Phoneme>(tags[0].type));
    ASSERT_TRUE(std::holds_alternative<SSMLParsedTag::Sub>(tags[1].type));
    ASSERT_TRUE(std::holds_alternative<SSMLParsedTag::SayAs>(tags[2].type));
    const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tags[0].type);
    EXPECT_EQ(phoneme.alphabet, "ipa");
    EXPECT_EQ(phoneme.ph, "p");
    EXPECT_EQ(phoneme.content, "q");
    const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tags[2].type);
    EXPECT_EQ(sayAs.interpretAs, "time");
    EXPECT_FALSE(sayAs.format.has_value());
    EXPECT_EQ(sayAs.content, "9:30");
    // UTF-16 positions: the "é" before the first element is one unit.
    EXPECT_EQ(tags[2].start, 2);
    EXPECT_EQ(tags[2].end, 2 + static_cast<int>(std::string("<say-as interpret-as='time'>9:30</say-as>").size()));
}
