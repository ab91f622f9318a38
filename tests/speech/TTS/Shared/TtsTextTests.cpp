#include "speech/TTS/Shared/TtsText.h"
#include "support/ToolWrittenText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelvane;

namespace {

struct Case {
    std::string text;
    std::string read;
};

TEST(TtsTextReadingForm, ReadsToolWrittenTextAsItsPlainForm) {
    for (const auto& t : kelvane::testing::toolWrittenTexts()) {
        EXPECT_EQ(TtsText::readingForm(t.written), t.plain) << t.source;
        EXPECT_EQ(TtsText::readingForm(t.plain), t.plain) << t.source << " (plain)";
    }
}

TEST(TtsTextReadingForm, JoinsAWordBrokenAtALineEndOnly) {
    const std::vector<Case> cases = {
        // pdftotext keeps the hyphen and the line end of a word the page broke.
        {"recog-\nnition", "recog-nition"},
        {"recog-\r\nnition", "recog-nition"},
        {"recog-\rnition", "recog-nition"},
        {"recog- \t\r\n   nition", "recog-nition"},
        {"recog-\fnition", "recog-nition"},
        {"recog-\u2028nition", "recog-nition"},
        {"recog\u2011\nnition", "recog-nition"},
        {"Covid-\n19 cases", "Covid-19 cases"},
        {"pre-\nWar", "pre-War"},
        {"caf\u00E9-\nbar", "caf\u00E9-bar"},
        {"cafe\u0301-\nbar", "caf\u00E9-bar"},
        {"recog\u00AD\r\nnition", "recognition"},
        {"recog\u00AD \n nition", "recognition"},
        // Hyphens that end no broken word stay with their line ends.
        {"- one\n- two", "- one\n- two"},
        {"one -\ntwo", "one -\ntwo"},
        {"one-\n- two", "one-\n- two"},
        {"one-\n\ntwo", "one-\n\ntwo"},
        {"one-\n", "one-\n"},
        {"one-", "one-"},
        {"3-\n4", "3-\n4"},
        {"well-known", "well-known"},
        {"recog\u00AD", "recog"},
    };
    for (const auto& c : cases) EXPECT_EQ(TtsText::readingForm(c.text), c.read) << c.text;
}

TEST(TtsTextReadingForm, KeepsWhatIsSaidOtherwise) {
    const std::vector<Case> cases = {
        // Plain text comes back byte for byte.
        {"Hello, world!\tIt's 5 o'clock - \"fine\".\n", "Hello, world!\tIt's 5 o'clock - \"fine\".\n"},
        {"", ""},
        // Symbols whose compatibility form is another reading.
        {"x\u00B2 \u00BD \u2122 \u2116 5 \u2103 \u00B5m \u00AA \u33A1 \u33D8",
         "x\u00B2 \u00BD \u2122 \u2116 5 \u2103 \u00B5m \u00AA \u33A1 \u33D8"},
        // Joiners that shape emoji and Indic and Persian letters.
        {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
        {"\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
        // Quotes and dashes that are no apostrophe or hyphen.
        {"\u2018quoted\u2019 \u2014 \u2013 5\u2032 x\u2032", "\u2018quoted\u2019 \u2014 \u2013 5\u2032 x\u2032"},
        {"\u6771\u4EAC\u3001\u5927\u962A", "\u6771\u4EAC\u3001\u5927\u962A"},
        // Compatibility letters with a plain form.
        {"\u0133s \u017Fun \u2160\u2161 \u210Cello \U0001D7CF\U0001D7D0", "ijs sun III Hello 12"},
        {"\uFF01\uFF1F", "!?"},
        // Malformed UTF-8 reads as U+FFFD.
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(TtsText::readingForm(c.text), c.read) << c.text;
}

TEST(TtsTextReadingForm, ReadsItsOwnResultUnchanged) {
    // What one step leaves is never read again by another: an apostrophe or a broken word whose
    // neighbour only shows after a compatibility form or an invisible character is read.
    std::vector<std::string> texts = {"recog-\nnition",
                                      "recog\u00AD\nnition",
                                      "a\r\n\r\nb",
                                      "\uFF21 \uFB01",
                                      " \u0301\u02BC\u200B\uFB01\u2011",
                                      "\U0001D421\u02BC\u339E\uFF11-\n12\uFB01\u0308",
                                      "hello\u200D\uFB01\u0308\u200C",
                                      "AB\"\u339E\u02BC\u00AD\n\u4F60\u200D",
                                      "\uFF11\u2019\u00ADworld",
                                      "x\u200B-\ny",
                                      "\u216B-\n\u200Bh"};
    for (const auto& t : kelvane::testing::toolWrittenTexts()) texts.push_back(t.written);
    for (const auto& text : texts) {
        const std::string once = TtsText::readingForm(text);
        EXPECT_EQ(TtsText::readingForm(once), once) << text;
    }
}

} // namespace
