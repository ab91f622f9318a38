// The bigram ARPA model: reading both field layouts, the scoring rule, refusals.
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALineReader.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace kelvane {
namespace {

using Entry = ARPALanguageModel::Entry;

// Binary mode matters here because several cases depend on exact CR LF pairs or on a lone invalid
// byte.
std::string write(const tolvek::testing::TempDir& dir, const std::string& name, const std::string& contents) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// The directory object is destroyed on return, so the model handed back has to own its words and
// cannot read from the file later.
ARPALanguageModel loadText(const std::string& contents) {
    const tolvek::testing::TempDir dir;
    return ARPALanguageModel::load(write(dir, "model.arpa", contents));
}

std::string header(int unigrams, int bigrams) {
    return "\\data\\\nngram 1=" + std::to_string(unigrams) + "\nngram 2=" + std::to_string(bigrams) + "\n\n";
}

TEST(ARPALanguageModel, StartsEmpty) {
    const ARPALanguageModel model;
    EXPECT_TRUE(model.unigrams.empty());
    EXPECT_TRUE(model.bigrams.empty());
    // A model with no entries still gives a finite score, the fixed one for unknown words.
    EXPECT_FLOAT_EQ(model.score("anything"), ARPALanguageModel::unkLogProb);
}

TEST(ARPALanguageModel, EdgeCaseTable) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const ARPALanguageModel&)> check;
    };
    const Case cases[] = {
        {"unigram with back-off in natural logs", "\\1-grams:\n-1.0\tthe\t-0.5\n",
         [](const auto& m) {
             ASSERT_EQ(m.unigrams.count("the"), 1u);
             // The file holds base-10 logs and the model natural ones: -1.0 x 2.3025851 =
             // -2.3025851, and the back-off -0.5 becomes -1.1512926.
             EXPECT_FLOAT_EQ(m.unigrams.at("the").logProb, -2.3025851f);
             EXPECT_FLOAT_EQ(m.unigrams.at("the").backoff, -1.1512926f);
         }},
        {"unigram without back-off", "\\1-grams:\n-1.0\tthe\n", [](const auto& m) { EXPECT_EQ(m.unigrams.at("the").backoff, 0.0f); }},
        {"unparsable back-off counts as none", "\\1-grams:\n-1.0\tthe\tlots\n",
         [](const auto& m) { EXPECT_EQ(m.unigrams.at("the").backoff, 0.0f); }},
        {"bigram score is the bigram alone; otherwise back-off plus unigram",
         "\\1-grams:\n-1\ta\t-0.5\n-2\tb\n\\2-grams:\n-0.25\ta\tb\n",
         [](const auto& m) {
             // The word comes first and the previous word second. The pair "a b" is listed, so the
             // result is -0.25 x ln 10, about -0.576; backing off would have given (-0.5 - 2) x ln
             // 10, about -5.76.
             EXPECT_FLOAT_EQ(m.score("b", "a"), -0.25f * ARPALanguageModel::log10ToNat);
             EXPECT_FLOAT_EQ(m.score("a", "b"), 0.0f + -1.0f * ARPALanguageModel::log10ToNat);
             // No "a a" pair exists, so the back-off of "a" is added to its unigram: (-0.5 - 1) x
             // ln 10, about -3.45.
             EXPECT_FLOAT_EQ(m.score("a", "a"), (-0.5f * ARPALanguageModel::log10ToNat) + (-1.0f * ARPALanguageModel::log10ToNat));
         }},
        {"unknown word with no previous word", "\\1-grams:\n-1\ta\n",
         [](const auto& m) { EXPECT_FLOAT_EQ(m.score("zebra"), -23.026f); }},
        {"unknown previous word contributes no back-off", "\\1-grams:\n-1\ta\n",
         [](const auto& m) { EXPECT_FLOAT_EQ(m.score("a", "zebra"), -1.0f * ARPALanguageModel::log10ToNat); }},
        // The usual layout writes the words of an n-gram separated by a space.
        {"space-separated bigram words load as a bigram", "\\2-grams:\n-1.0\ta b\n",
         [](const auto& m) {
             // Bigrams are nested maps, keyed by the previous word and then by the word that
             // follows. The count is asserted first because `at` throws on a missing key.
             ASSERT_EQ(m.bigrams.count("a"), 1u);
             EXPECT_EQ(m.bigrams.at("a").at("b"), (Entry{-2.3025851f, 0.0f}));
         }},
        {"bigram line with one word is ignored", "\\2-grams:\n-1.0\ta\n", [](const auto& m) { EXPECT_TRUE(m.bigrams.empty()); }},
        {"higher orders and lines after the end are ignored",
         "\\1-grams:\n-1\ta\n\\3-grams:\n-1\ta b c\n\\end\\\n\\1-grams:\n-1\tlate\n",
         [](const auto& m) {
             EXPECT_EQ(m.unigrams.size(), 1u);
             // The line "a b c" must not slip in as a pair made of "a" and the rest.
             EXPECT_TRUE(m.bigrams.empty());
         }},
        {"lines before the first section are ignored", "-1\tearly\n", [](const auto& m) { EXPECT_TRUE(m.unigrams.empty()); }},
        {"a later line replaces the earlier entry", "\\1-grams:\n-1\ta\n-3\ta\t-1\n",
         [](const auto& m) {
             // The whole entry is replaced, log-probability and back-off together; the first line
             // had no back-off and the second brings one.
             EXPECT_EQ(m.unigrams.at("a"), (Entry{-3 * ARPALanguageModel::log10ToNat, -1 * ARPALanguageModel::log10ToNat}));
         }},
        {"empty file", "", [](const auto& m) { EXPECT_TRUE(m.unigrams.empty() && m.bigrams.empty()); }},
        {"carriage returns read like plain line feeds", "\\1-grams:\r\n-1.0\tthe\t-0.5\r\n\\end\\\r\n",
         [](const auto& m) {
             // A carriage return left on the line would spoil the heading match as well as the
             // last field.
             EXPECT_EQ(m.unigrams.at("the"), (Entry{-2.3025851f, -1.1512926f}));
         }},
        {"last line without a line feed", "\\1-grams:\n-1.0\tthe", [](const auto& m) { EXPECT_EQ(m.unigrams.count("the"), 1u); }},
        {"words are compared exactly", "\\1-grams:\n-1\tThe\n",
         [](const auto& m) {
             EXPECT_EQ(m.unigrams.count("the"), 0u);
             EXPECT_EQ(m.unigrams.count("The"), 1u);
         }},
        {"accents composed either way are the same word",
         "\\1-grams:\n-1\tcafe\u0301\t-0.5\n-2\tcr\u00e8me\n\\2-grams:\n-0.25\tcafe\u0301 cr\u00e8me\n",
         [](const auto& m) {
             // The file spells café with a combining accent and crème with a single code point,
             // while the lookups use both spellings of each. They match only if words are brought
             // to one form both when loading and when scoring, and for the previous word as well
             // as the current one.
             const float ln10 = ARPALanguageModel::log10ToNat;
             EXPECT_FLOAT_EQ(m.score("caf\u00e9"), -1 * ln10);
             EXPECT_FLOAT_EQ(m.score("cafe\u0301"), -1 * ln10);
             EXPECT_FLOAT_EQ(m.score("cre\u0300me"), -2 * ln10);
             EXPECT_FLOAT_EQ(m.score("cre\u0300me", "caf\u00e9"), -0.25f * ln10);
             EXPECT_FLOAT_EQ(m.score("cr\u00e8me", "cafe\u0301"), -0.25f * ln10);
             EXPECT_FLOAT_EQ(m.score("caf\u00e9", "cre\u0300me"), -1 * ln10) << "crème has no back-off";
             EXPECT_FLOAT_EQ(m.score("caf\u00e9", "caf\u00e9"), (-0.5f * ln10) + (-1 * ln10)) << "café's back-off";
             EXPECT_FLOAT_EQ(m.score("cr\u00e8me", "cafe"), -2 * ln10) << "an accent left out is another word";
             // Unifying accents does not fold case, so the capitalised word is unknown.
             EXPECT_FLOAT_EQ(m.score("Caf\u00e9"), ARPALanguageModel::unkLogProb);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(loadText(c.text));
    }
}

TEST(ARPALanguageModel, MissingFileCannotBeOpened) {
    const tolvek::testing::TempDir dir;
    // Caught by hand because both the error case and the message are checked. `FAIL` returns from
    // the test and throws nothing the handler could mistake for the expected error.
    try {
        ARPALanguageModel::load(dir.file("absent.arpa"));
        FAIL() << "no error";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.errorCase(), ARPAError::Case::cannotOpen);
        EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + dir.file("absent.arpa"));
    }
}

TEST(ARPALanguageModel, MalformedLogProbabilityIsSkippedWithAWarning) {
    // Has to exist before the load, or the warning would go by uncaptured.
    const testing::MessageCapture log("ARPALanguageModel");
    const auto model = loadText("\\1-grams:\n-1\ta\nminus one\tb\n-2\tc\n");
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_EQ(model.unigrams.count("b"), 0u);
    const auto warnings = log.startingWith("Skipping malformed ARPA line: ");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning quotes the line as it stood, tab included, and the entries on either side of it
    // are still loaded.
    EXPECT_EQ(warnings[0], "Skipping malformed ARPA line: minus one\tb");
    EXPECT_EQ(log.messages()[0].level, AppLogger::Level::warning);
}

TEST(ARPALanguageModel, InvalidUtf8NamesTheLine) {
    const tolvek::testing::TempDir dir;
    // Line 7 holds a lone continuation byte; lines before it are fine.
    const auto path = write(dir, "bad.arpa", header(3, 0) + "\\1-grams:\n-1\ta\n-1\tb\xA9\n-1\tc\n");
    try {
        ARPALanguageModel::load(path);
        FAIL() << "no error";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.errorCase(), ARPAError::Case::invalidUTF8);
        const std::string text = error.what();
        EXPECT_NE(text.find(path), std::string::npos) << text;
        EXPECT_NE(text.find("line 7"), std::string::npos) << text;
    }
}

// One model in both field layouts: every field at a tab, and the usual layout with the
// words of an n-gram separated by spaces; lines end in CR LF.
std::string modelText(bool allTabs) {
    // The separator goes between words, so a unigram reads the same in both layouts and only the
    // n-gram lines differ.
    const auto words = [&](std::initializer_list<const char*> list) {
        std::string joined;
        for (const char* w : list) joined += (joined.empty() ? "" : (allTabs ? "\t" : " ")) + std::string(w);
        return joined;
    };
    std::string text = "\\data\\\r\nngram 1=4\r\nngram 2=3\r\nngram 3=1\r\n\r\n\\1-grams:\r\n";
    text += "-1.2\t" + words({"<s>"}) + "\t-0.3\r\n";
    text += "-0.8\t" + words({"the"}) + "\t-0.25\r\n";
    text += "-1.5\t" + words({"cat"}) + "\r\n";
    text += "-1.1\t" + words({"</s>"}) + "\r\n\r\n\\2-grams:\r\n";
    text += "-0.4\t" + words({"<s>", "the"}) + "\t-0.1\r\n";
    // The hard case for the all-tabs layout. This line has three fields, "-0.6", "the", "cat",
    // just as the line above has in the usual layout, "-0.4", "<s> the", "-0.1". The third field
    // is a word here and a back-off there, so counting fields is not enough to tell them apart.
    text += "-0.6\t" + words({"the", "cat"}) + "\r\n";
    text += "-0.2\t" + words({"cat", "</s>"}) + "\t-0.05\r\n\r\n\\3-grams:\r\n";
    text += "-0.1\t" + words({"<s>", "the", "cat"}) + "\r\n\r\n\\end\\\r\n";
    return text;
}

TEST(ARPALanguageModel, BothFieldLayoutsLoadTheSameModel) {
    const auto tabs = loadText(modelText(true));
    const auto usual = loadText(modelText(false));
    EXPECT_EQ(tabs.unigrams, usual.unigrams);
    EXPECT_EQ(tabs.bigrams, usual.bigrams);
    ASSERT_EQ(usual.unigrams.size(), 4u);
    ASSERT_EQ(usual.bigrams.size(), 3u);
    const float ln10 = ARPALanguageModel::log10ToNat;
    // Exact comparison works because the expected values come from the same single-precision
    // multiplication by ln 10.
    EXPECT_EQ(usual.bigrams.at("<s>").at("the"), (Entry{-0.4f * ln10, -0.1f * ln10}));
    EXPECT_EQ(usual.bigrams.at("cat").at("</s>"), (Entry{-0.2f * ln10, -0.05f * ln10}));
    EXPECT_EQ(usual.unigrams.at("the"), (Entry{-0.8f * ln10, -0.25f * ln10}));
}

// The scoring rule written out over the file's own numbers (bigram log-probability alone,
// else the previous word's unigram back-off plus the word's unigram, unknown words at
// -23.026), summed over sentences.
TEST(ARPALanguageModel, SentenceScoresFollowTheBigramRule) {
    const auto model = loadText(modelText(false));
    const float ln10 = ARPALanguageModel::log10ToNat;
    struct Sentence {
        std::vector<const char*> words;
        float expected;
    };
    // Worked in base-10 logs: the first sentence finds every pair, -1.2 - 0.4 - 0.6 - 0.2 = -2.4.
    // The second has no "the the" pair, so it is -0.8 + (-0.25 - 0.8) = -1.85. In the last, "dog"
    // takes the back-off of "<s>" plus the unknown score, which is already a natural log and is
    // not scaled, and "cat" after "dog" gets no back-off.
    const Sentence sentences[] = {
        {{"<s>", "the", "cat", "</s>"}, (-1.2f * ln10) + (-0.4f * ln10) + (-0.6f * ln10) + (-0.2f * ln10)},
        {{"the", "the"}, (-0.8f * ln10) + ((-0.25f * ln10) + (-0.8f * ln10))},
        {{"cat", "the"}, (-1.5f * ln10) + (0.0f + (-0.8f * ln10))},
        {{"<s>", "dog", "cat"}, (-1.2f * ln10) + ((-0.3f * ln10) + -23.026f) + (0.0f + (-1.5f * ln10))},
    };
    for (const auto& sentence : sentences) {
        float total = 0;
        // Empty for the first word, which is therefore scored as a plain unigram, "<s>" included.
        // Later it views string literals, so it cannot dangle.
        std::optional<std::string_view> prev;
        for (const char* word : sentence.words) {
            total += model.score(word, prev);
            prev = word;
        }
        // Sums reach about -30, where neighbouring floats lie some 2e-6 apart, so the tolerance
        // leaves room for a few rounding steps.
        EXPECT_NEAR(total, sentence.expected, 1e-5f) << sentence.words.size() << " words from " << sentence.words[0];
    }
}

// A model as toolkits write it (-99 for <s>, "-0" and missing back-offs, scientific notation,
// counts that disagree with the entries, orders above two, an entry after the end), and as an
// editor saves it again: with a UTF-8 signature (before the data block or, without one, before
// the first section), with CR LF, with blanks at the ends of the lines.
TEST(ARPALanguageModel, FilesAsToolkitsAndEditorsWriteThem) {
    const std::string data = "\\data\\\nngram 1=6\nngram 2=3\nngram 3=1\nngram 4=1\n\n";
    const std::string sections = "\\1-grams:\n"
                                 "-99\t<s>\t-0.30103\n"
                                 "-1.2e-05\tthe\t-0\n"
                                 "-0.69897\tcat\t-0.1760913\n"
                                 "-1\t</s>\n"
                                 "-2.5\t<unk>\t0\n\n"
                                 "\\2-grams:\n"
                                 "-0.1\t<s> the\t0\n"
                                 "-0.2\tthe cat\t-1E-1\n"
                                 "-0.3\tcat </s>\n\n"
                                 "\\3-grams:\n-0.1\t<s> the cat\t0\n\n"
                                 "\\4-grams:\n-0.05\t<s> the cat </s>\n\n"
                                 "\\end\\\n"
                                 "-5\tafter\n";
    // Wraps the content of each line, blank ones included, and puts the line feed back after it.
    // Text after the last line feed would be lost, so the input has to end with one, as `sections`
    // does.
    const auto each = [](const std::string& text, const std::string& before, const std::string& after) {
        std::string out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out += before + text.substr(start, end - start) + after + "\n";
        return out;
    };
    // The signature is added outside `each`, so it appears once at the start. In the last variant
    // a line begins with a blank and a tab, so an untrimmed reader would see an empty first field
    // where the log-probability belongs.
    const std::pair<const char*, std::string> files[] = {
        {"as written", data + sections},
        {"signature before the data block", "\xEF\xBB\xBF" + data + sections},
        {"signature before the first section", "\xEF\xBB\xBF" + sections},
        {"CR LF", each(data + sections, "", "\r")},
        {"signature and CR LF", "\xEF\xBB\xBF" + each(sections, "", "\r")},
        {"blanks at both ends", each(data + sections, " \t", " \t ")},
    };
    const auto expected = loadText(data + sections);
    const float ln10 = ARPALanguageModel::log10ToNat;
    // Five, although the header announces six: the declared counts do not limit or pad what is
    // loaded, and the entry after the end marker is not added.
    EXPECT_EQ(expected.unigrams.size(), 5u);
    // The -99 is scaled like any other value, to about -228, and is not raised to the unknown-word
    // score.
    EXPECT_EQ(expected.unigrams.at("<s>"), (Entry{-99 * ln10, -0.30103f * ln10}));
    // "-0" gives negative zero, which compares equal to 0.0f.
    EXPECT_EQ(expected.unigrams.at("the"), (Entry{-1.2e-05f * ln10, 0.0f}));
    EXPECT_EQ(expected.unigrams.at("</s>").backoff, 0.0f);
    EXPECT_EQ(expected.bigrams.size(), 3u);
    EXPECT_EQ(expected.bigrams.at("the").at("cat"), (Entry{-0.2f * ln10, -0.1f * ln10}));
    EXPECT_FLOAT_EQ(expected.score("cat", "the"), -0.2f * ln10);
    for (const auto& [label, text] : files) {
        const testing::MessageCapture log("ARPALanguageModel");
        const auto model = loadText(text);
        EXPECT_EQ(model.unigrams, expected.unigrams) << label;
        EXPECT_EQ(model.bigrams, expected.bigrams) << label;
        // None of the variants may cause a warning, so blank-only lines and the signature must
        // pass silently. The streamed `front()` is evaluated only on failure, when there is a
        // message to take.
        EXPECT_TRUE(log.messages().empty()) << label << ": " << log.messages().front().text;
    }
}

TEST(ARPALanguageModel, LargeFileIsReadInBoundedChunks) {
    const tolvek::testing::TempDir dir;
    const std::string path = dir.file("large.arpa");
    constexpr int words = 1000;
    constexpr int bigrams = 200000;
    {
        // The enclosing block closes the stream, so buffered text is on disk before the size is
        // taken and the file is read.
        std::ofstream out(path, std::ios::binary);
        out << header(words, bigrams) << "\\1-grams:\n";
        for (int w = 0; w < words; ++w) out << "-3.0\tw" << w << "\t-0.5\n";
        out << "\n\\2-grams:\n";
        // Every pair is distinct: the first word is b mod 1000 and the second is three times the
        // thousands, from w0 up to w597. For b = 1234 the line holds "w234 w3". Each previous word
        // thus gets 200 different followers.
        for (int b = 0; b < bigrams; ++b) out << "-1.5\tw" << b % words << " w" << (b / words) * 3 % words << "\t-0.1\n";
        out << "\n\\end\\\n";
    }
    // The file must be far larger than the buffer limit checked below, or reading it whole could
    // pass too.
    ASSERT_GT(std::filesystem::file_size(path), 20 * ARPALineReader::chunkSize);

    auto reader = ARPALineReader::open(path);
    ASSERT_TRUE(reader);
    std::size_t lines = 0;
    while (reader->nextLine()) ++lines;
    // Four header lines and the first heading make 5, then the unigrams, a blank line and a
    // heading, the bigrams, and a blank line and the end marker: 201009 in all.
    EXPECT_EQ(lines, 5u + words + 2 + bigrams + 2);
    // Read after the last line, so the peak covers the whole pass.
    EXPECT_LE(reader->peakBufferedBytes(), 2 * ARPALineReader::chunkSize) << "one chunk and the unfinished line at most";

    const auto model = ARPALanguageModel::load(path);
    EXPECT_EQ(model.unigrams.size(), static_cast<std::size_t>(words));
    std::size_t stored = 0;
    for (const auto& [prev, followers] : model.bigrams) stored += followers.size();
    // Entries overwriting one another would lower this sum; it equals the number of lines because
    // no pair repeats.
    EXPECT_EQ(stored, static_cast<std::size_t>(bigrams));
}

TEST(ARPALineReader, LinesSpanningChunksAndAFinalLineWithoutFeed) {
    const tolvek::testing::TempDir dir;
    // Longer than one chunk, so it has to be joined from at least two reads wherever it starts.
    const std::string longLine(ARPALineReader::chunkSize + 100, 'x');
    const auto path = write(dir, "lines.txt", "a\n\n" + longLine + "\nend");
    auto reader = ARPALineReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->nextLine(), "a");
    // An empty line is a value holding no characters, unlike the missing value that marks the end
    // below. A loop may test for presence, as the counting loop above does, without stopping at a
    // blank line.
    EXPECT_EQ(reader->nextLine(), "");
    EXPECT_EQ(reader->nextLine(), longLine);
    EXPECT_EQ(reader->nextLine(), "end");
    EXPECT_FALSE(reader->nextLine());
    EXPECT_FALSE(ARPALineReader::open(dir.file("absent")));
}

} // namespace
} // namespace kelvane
