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
        // A value runs to the quote that opened it.
        {"<sub alias=\"it's\">x</sub>", "it's"},
        {"<sub alias='say \"hi\"'>x</sub>", "say \"hi\""},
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

// Documents and elements as outside XML writers put them down read as the same elements
// written the plain way.
TEST(SSMLProcessor, ElementsAsXmlWritersWriteThem) {
    struct Case {
        const char* writer;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        // Empty elements: minidom closes them without a blank, ElementTree with one, and
        // xmllint --format turns "<sub alias='x'></sub>" into the first.
        {"minidom", "<sub alias=\"United Nations\"/>", "United Nations"},
        {"ElementTree", "a <sub alias=\"United Nations\" /> b", "a United Nations b"},
        {"ElementTree", "<say-as interpret-as=\"digits\" />.", "."},
        // ElementTree and minidom quote with '"' and escape it, leaving "'" bare.
        {"ElementTree", "<sub alias=\"AT&amp;T's &quot;phone&quot;\" />", "AT&T's \"phone\""},
        {"ElementTree", "<say-as interpret-as=\"characters\">AT&amp;T</say-as>", "A T & T"},
        {"ElementTree", "<sub alias=\"a &gt; b\" xml:lang=\"en\">x</sub>", "a > b"},
        // Canonical XML leaves ">" bare in attribute values and sorts the attributes.
        {"xmllint --c14n", "<sub alias=\"a > b\" xml:lang=\"en\">x</sub>", "a > b"},
        {"xmllint --c14n", "<say-as format=\"md\" interpret-as=\"date\">3/5</say-as>", "March fifth"},
        // ElementTree's default ASCII output writes references for every other character.
        {"ElementTree", "<sub alias=\"caf&#233; &#x1F600;\">x</sub>", "caf\u00e9 \U0001F600"},
        {"ElementTree", "<say-as interpret-as=\"characters\">Ren&#233;e</say-as>", "R e n \u00e9 e"},
        {"xmllint --encode ascii", "<say-as interpret-as=\"cardinal\">1&#160;234</say-as>", "one thousand two hundred thirty-four"},
        // Hand-wrapped start tags and end tags with blanks are XML too.
        {"hand", "<sub\r\n    alias=\"World Wide Web\"\r\n>WWW</sub >", "World Wide Web"},
        // ElementTree writes "ns0:" for the SSML namespace unless a prefix is registered.
        {"ElementTree",
         "<ns0:speak xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\">At <ns0:say-as interpret-as=\"time\">9:30</ns0:say-as> "
         "<ns0:sub alias=\"sharp\">exactly</ns0:sub></ns0:speak>",
         "<ns0:speak xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\">At nine thirty sharp</ns0:speak>"},
        {"hand", "<s:speak xmlns:s='http://www.w3.org/2001/10/synthesis'><s:sub alias='x'/></s:speak>",
         "<s:speak xmlns:s='http://www.w3.org/2001/10/synthesis'>x</s:speak>"},
        // A prefix bound to another namespace, or none, is another vocabulary's element.
        {"hand", "<o:sub xmlns:o=\"urn:other\" alias=\"x\">y</o:sub>", "<o:sub xmlns:o=\"urn:other\" alias=\"x\">y</o:sub>"},
        {"hand", "<q:sub alias=\"x\">y</q:sub>", "<q:sub alias=\"x\">y</q:sub>"},
        {"hand", "<ns0:r xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\"><ns0:sub alias=\"x\">y</sub></ns0:r>",
         "<ns0:r xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\"><ns0:sub alias=\"x\">y</sub></ns0:r>"},
        // Only the attribute named so counts, not a name inside another value or a longer name.
        {"hand", "<sub title=\"alias='no'\" data-alias=\"no\" alias=\"yes\">x</sub>", "yes"},
        // Entities outside the elements stay as written.
        {"ElementTree", "Tom &amp; <sub alias=\"Jerry\">J</sub>", "Tom &amp; Jerry"},
    };
    for (const Case& c : cases) EXPECT_EQ(SSMLProcessor::process(c.input).text, c.output) << c.writer << ": " << c.input;
}

TEST(SSMLProcessor, PhonemeValuesAreReadAsAnXmlReaderReadsThem) {
    const std::string tomato = "t\u0259\u02c8me\u026ato\u028a";
    struct Case {
        const char* writer;
        std::string element;
        std::string ph;
        std::string word;
    };
    const Case cases[] = {
        {"ElementTree (ASCII)", "<phoneme ph=\"t&#601;&#712;me&#618;to&#650;\">tomato</phoneme>", tomato, "tomato"},
        {"xmllint --encode ascii", "<phoneme ph=\"t&#x259;&#x2C8;me&#x26A;to&#x28A;\">tomato</phoneme>", tomato, "tomato"},
        {"ElementTree", "<phoneme ph=\"t@'meItoU\">tomato</phoneme>", "t@'meItoU", "tomato"},
        {"ElementTree", "<phoneme alphabet=\"x-sampa\" ph=\"t@&quot;meItoU\">tomato</phoneme>", "t@\"meItoU", "tomato"},
        {"hand", "<phoneme alphabet='x-sampa' ph='t@\"meItoU'>tomato</phoneme>", "t@\"meItoU", "tomato"},
        {"ElementTree (ASCII)", "<phoneme ph=\"r&#601;&#712;ne&#618;\">Ren&#233;e</phoneme>", "r\u0259\u02c8ne\u026a", "Ren\u00e9e"},
        // Line ends and tabs written in a value read as spaces; referenced ones stay.
        {"hand", "<phoneme ph=\"t\r\n\u0259\tm\">tom</phoneme>", "t \u0259 m", "tom"},
        {"ElementTree", "<phoneme ph=\"t&#10;m\">tom</phoneme>", "t\nm", "tom"},
        // What is not a well-formed reference stays as written.
        {"hand", "<phoneme ph=\"a&b &#0; &#xD800; &#x110000; &nbsp; &#; &#X41;\">x</phoneme>",
         "a&b &#0; &#xD800; &#x110000; &nbsp; &#; &#X41;", "x"},
    };
    for (const Case& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process("Say " + c.element + " now");
        EXPECT_EQ(result.text, "Say " + c.word + " now") << c.writer << ": " << c.element;
        ASSERT_EQ(result.phoneticOverrides.size(), 1u) << c.writer << ": " << c.element;
        const TtsPhoneticOverride& o = result.phoneticOverrides[0];
        EXPECT_EQ(o.raw, c.ph) << c.writer << ": " << c.element;
        EXPECT_EQ(o.word, c.word) << c.writer << ": " << c.element;
        EXPECT_EQ(o.wordIndex, 1) << c.writer << ": " << c.element;
    }
    const SSMLProcessingResult spaced = SSMLProcessor::process("<phoneme ph=\"t&#601; m\">tom</phoneme>");
    ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
    EXPECT_EQ(spaced.phoneticOverrides[0].tokens, (std::vector<std::string>{"t\u0259", "m"}));
    EXPECT_EQ(spaced.phoneticOverrides[0].scalarTokens, (std::vector<std::string>{"t", "\u0259", " ", "m"}));
}

// ElementTree.tostring of a small document with the SSML namespace, as it comes by default.
TEST(SSMLProcessor, ElementTreeDocumentReadsAsItsPlainForm) {
    const SSMLProcessingResult written = SSMLProcessor::process(
        "<ns0:speak xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\">Say <ns0:phoneme "
        "ph=\"t&#601;&#712;me&#618;to&#650;\">tomato</ns0:phoneme> at <ns0:say-as "
        "interpret-as=\"time\">9:30</ns0:say-as>, <ns0:phoneme ph=\"r&#601;&#712;ne&#618;\">Ren&#233;e</ns0:phoneme>.</ns0:speak>");
    const SSMLProcessingResult plain =
        SSMLProcessor::process("<ns0:speak xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\">Say <phoneme "
                               "ph='t\u0259\u02c8me\u026ato\u028a'>tomato</phoneme> at <say-as interpret-as='time'>9:30</say-as>, "
                               "<phoneme ph='r\u0259\u02c8ne\u026a'>Ren\u00e9e</phoneme>.</ns0:speak>");
    EXPECT_EQ(written, plain);
    EXPECT_EQ(written.text,
              "<ns0:speak xmlns:ns0=\"http://www.w3.org/2001/10/synthesis\">Say tomato at nine thirty, Ren\u00e9e.</ns0:speak>");
    ASSERT_EQ(written.phoneticOverrides.size(), 2u);
    // ns0, speak, xmlns, ns0, http, www, w3, org, 2001, 10, synthesis, Say
    EXPECT_EQ(written.phoneticOverrides[0].wordIndex, 12);
    // ... tomato, at, nine, thirty
    EXPECT_EQ(written.phoneticOverrides[1].wordIndex, 16);
}

TEST(SSMLProcessor, CommentsCdataAndInstructionsHideTheMarkupInThem) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        // xmllint --c14n keeps comments; minidom writes the CDATA sections it is given.
        {"keep <!-- <sub alias=\"gone\">x</sub> --> this", "keep <!-- <sub alias=\"gone\">x</sub> --> this"},
        {"keep <![CDATA[<sub alias=\"gone\">x</sub>]]> this", "keep <![CDATA[<sub alias=\"gone\">x</sub>]]> this"},
        {"<?note <phoneme ph='x'>y</phoneme> ?>", "<?note <phoneme ph='x'>y</phoneme> ?>"},
        {"<!-- c --><sub alias='x'>y</sub><?pi?><![CDATA[]]>", "<!-- c -->x<?pi?><![CDATA[]]>"},
        // A comment never closed is malformed markup: it stays, and what follows is read.
        {"<!-- <sub alias='a'>b</sub>", "<!-- a"},
    };
    for (const Case& c : cases) {
        const SSMLProcessingResult result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.output) << c.input;
        EXPECT_TRUE(result.phoneticOverrides.empty()) << c.input;
    }
}

TEST(SSMLProcessor, MalformedMarkupStaysAsWritten) {
    for (const char* text : {
             "<sub alias=\"x\">unclosed",
             "<sub alias=\"x\"",
             "<sub alias=\"x>y</sub>",
             "<sub x='a alias=\"y\">z</sub>", // a quote left open
             "<sub alias='a<b'>x</sub>",      // "<" is not allowed in a value
             "<sub alias=x>y</sub>",          // unquoted
             "<say-as interpret-as='date'>1<2</say-as>",
             "<<<>>>\"'&;&#",
         }) {
        const SSMLProcessingResult result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty()) << text;
    }
    // A stray "<" or "&" before an element leaves the element readable.
    EXPECT_EQ(SSMLProcessor::process("a < b & c <sub alias='x'>y</sub>").text, "a < b & c x");
    EXPECT_EQ(SSMLProcessor::process("R&D <sub alias='R and D'>R&D</sub>").text, "R&D R and D");
    EXPECT_EQ(SSMLProcessor::process("<sub <sub alias='x'>y</sub>").text, "<sub x");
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
