#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "tests/speech/ASR/Parakeet/CustomVocabulary/VocabularyTestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cmath>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using vocabtest::errorOf;
using vocabtest::writeFile;

using Warnings = std::vector<std::string>;
const std::string control = "contains control characters";
const std::string diacritics = "contains diacritics - consider adding ASCII alias";
const std::string numbers = "contains numbers";
const std::string unusual = "contains unusual characters";

class VocabularyFiles : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = fs::path(dir.path()) / name;
        writeFile(path, content);
        return path;
    }
    tolvek::testing::TempDir dir;
};

std::vector<std::string> texts(const CustomVocabularyContext& context) {
    std::vector<std::string> result;
    for (const auto& term : context.terms()) result.push_back(term.text());
    return result;
}

TEST(CustomVocabularySanitizer, WarningsAndRebuiltText) {
    struct Case {
        std::string input;
        std::string sanitized;
        Warnings warnings;
    };
    const Case cases[] = {
        {"Kelvane", "Kelvane", {}},
        {"Jean-Luc O'Neil", "Jean-Luc O'Neil", {}},
        {"  two  spaces ", "  two  spaces ", {}},
        {"   ", "   ", {}},
        {"tab\tjoined", "tabjoined", {control}},
        {"line\r\nbreak", "linebreak", {control}},
        {"\t\n", "", {control}},
        {"bell\aword", "bell\aword", {control, unusual}},              // U+0007 stays
        {"a\u2028b c", "a\u2028b c", {unusual}},                       // no control character: untouched
        {"left\u202Eright", "leftright", {control}},                   // override removed
        {"iso\u2066late\u2069d", "isolated", {control}},               // isolates removed
        {"zero\u200Bwidth\u2060joined", "zerowidthjoined", {control}}, // zero-width space, word joiner
        {"\u00ADsoft", "soft", {control}},                             // soft hyphen
        // U+200D kept (the virama is a nonspacing mark, which folding removes)
        {"\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937", {control, diacritics, unusual}},
        {"\u0645\u200C\u0627", "\u0645\u200C\u0627", {control, unusual}}, // U+200C kept
        {"\xF0\x9F\x91\xA9\u200D\xF0\x9F\x92\xBB", "\xF0\x9F\x91\xA9\u200D\xF0\x9F\x92\xBB", {control, unusual}},
        {"\u200B\u200B", "", {control}},
        {"Caf\u00E9", "Caf\u00E9", {diacritics}},
        {"Cafe\u0301", "Cafe\u0301", {diacritics}},
        {"R2D2", "R2D2", {numbers, unusual}},
        {"C++", "C++", {unusual}},
        {"na\u00EFve\tcaf\u00E9 3", "na\u00EFvecaf\u00E9 3", {control, diacritics, numbers, unusual}},
    };
    for (const auto& c : cases) {
        const auto result = CustomVocabularyContext::sanitizeVocabularyTerm(c.input);
        EXPECT_EQ(result.sanitized, c.sanitized) << c.input;
        EXPECT_EQ(result.warnings, c.warnings) << c.input;
    }
}

TEST_F(VocabularyFiles, JsonKeysDefaultsAndClamps) {
    const auto path = file("v.json", R"({
        "alpha": 0.7, "minCtcScore": -9, "minSimilarity": 1.4, "minCombinedConfidence": null, "minTermLength": 2,
        "extra": {"ignored": true},
        "terms": [
            {"text": "Kelvane", "weight": 4.5, "aliases": ["kelvin", "  "], "tokenIds": [1, 2], "ctcTokenIds": [3, -1, 9],
             "minSimilarity": 1.7, "other": 1},
            {"text": "Tolvek", "weight": null, "aliases": null, "minSimilarity": -0.2},
            {"text": "Drevani", "aliases": ["\t", "\n"], "minSimilarity": 0.4}
        ]})");
    const auto vocabulary = CustomVocabularyContext::load(path);
    EXPECT_EQ(vocabulary.alpha(), 0.7f);
    EXPECT_EQ(vocabulary.minCtcScore(), -9.0f);
    EXPECT_EQ(vocabulary.minSimilarity(), 1.4f) << "the file-level threshold is not clamped";
    EXPECT_EQ(vocabulary.minCombinedConfidence(), 0.54f);
    EXPECT_EQ(vocabulary.minTermLength(), 2);
    ASSERT_EQ(vocabulary.terms().size(), 3u);
    const auto& first = vocabulary.terms()[0];
    EXPECT_EQ(first.weight(), 4.5f);
    EXPECT_EQ(first.aliases(), (std::vector<std::string>{"kelvin", "  "})) << "spaces alone are no control characters";
    EXPECT_EQ(first.tokenIds(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(first.ctcTokenIds(), (std::vector<std::int64_t>{3, -1, 9}));
    EXPECT_EQ(first.minSimilarity(), 1.0f);
    EXPECT_EQ(first.textLowercased(), "kelvane");
    const auto& second = vocabulary.terms()[1];
    EXPECT_FALSE(second.weight());
    EXPECT_FALSE(second.aliases());
    EXPECT_FALSE(second.tokenIds());
    EXPECT_EQ(second.minSimilarity(), 0.0f);
    EXPECT_FALSE(vocabulary.terms()[2].aliases()) << "aliases that all sanitise to empty leave none";

    const auto empty = CustomVocabularyContext::load(file("e.json", R"({"terms": []})"));
    EXPECT_TRUE(empty.terms().empty());
    EXPECT_EQ(empty.alpha(), 0.5f);
    EXPECT_EQ(empty.minCtcScore(), -12.0f);
    EXPECT_EQ(empty.minSimilarity(), 0.52f);
    EXPECT_EQ(empty.minCombinedConfidence(), 0.54f);
    EXPECT_EQ(empty.minTermLength(), 3);
}

TEST_F(VocabularyFiles, MalformedJsonIsAnErrorNamingTheKey) {
    const std::pair<const char*, std::string> cases[] = {
        {R"({"alpha": 1})", "The vocabulary JSON is not valid at terms: the key is required"},
        {R"({"terms": null})", "The vocabulary JSON is not valid at terms: the key is required"},
        {R"({"terms": {}})", "The vocabulary JSON is not valid at terms: expected an array of term objects"},
        {R"({"terms": [{"weight": 1}]})", "The vocabulary JSON is not valid at terms[0].text: the key is required"},
        {R"({"terms": [{"text": "a"}, {"text": 5}]})", "The vocabulary JSON is not valid at terms[1].text: expected a string"},
        {R"({"terms": [{"text": "a", "aliases": ["b", 3]}]})",
         "The vocabulary JSON is not valid at terms[0].aliases[1]: expected a string"},
        {R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
         "The vocabulary JSON is not valid at terms[0].tokenIds[0]: expected an integer"},
        {R"({"terms": [{"text": "a", "weight": "heavy"}]})", "The vocabulary JSON is not valid at terms[0].weight: expected a number"},
        {R"({"terms": [], "minTermLength": 2.5})", "The vocabulary JSON is not valid at minTermLength: expected an integer"},
        {R"({"terms": [], "minTermLength": "3"})", "The vocabulary JSON is not valid at minTermLength: expected an integer"},
        {R"({"terms": [{"text": "a", "ctcTokenIds": [18446744073709551615]}]})",
         "The vocabulary JSON is not valid at terms[0].ctcTokenIds[0]: the integer does not fit 64 bits"},
        {R"({"terms": [{"text": "a", "ctcTokenIds": [1e19]}]})",
         "The vocabulary JSON is not valid at terms[0].ctcTokenIds[0]: the integer does not fit 64 bits"},
        {R"({"terms": [], "alpha": 1e300})", "The vocabulary JSON is not valid at alpha: the number does not fit a 32-bit float"},
        {R"([{"text": "a"}])", "The vocabulary JSON is not valid: expected a JSON object at the top level"},
    };
    for (const auto& [content, message] : cases) {
        const auto path = file("bad.json", content);
        EXPECT_EQ(errorOf([&] { CustomVocabularyContext::load(path); }), message) << content;
    }
    // Malformed JSON is named by position: the parser's own message would quote the terms.
    const auto truncated = file("cut.json", R"({"terms": [{"text": "Secret Name")");
    try {
        CustomVocabularyContext::load(truncated);
        ADD_FAILURE() << "truncated JSON loaded";
    } catch (const CustomVocabularyError& error) {
        EXPECT_EQ(error.errorCase(), CustomVocabularyError::Case::decodingFailed);
        EXPECT_STREQ(error.what(), "The vocabulary JSON is not valid: malformed JSON at byte 34");
    }
    EXPECT_THROW(CustomVocabularyContext::load(fs::path(dir.path()) / "missing.json"), fs::filesystem_error);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(fs::path(dir.path())), fs::filesystem_error);
}

// The same vocabulary as Python's json module writes it: "\u" escapes with surrogate pairs,
// whole numbers held as floats ("10.0", "3.0"), indentation, sorted keys, CR LF line ends, a
// UTF-8 signature.
TEST_F(VocabularyFiles, JsonAsPythonWritesIt) {
    const std::string data = "data = {'alpha': 1, 'minCtcScore': -1e1, 'minTermLength': 4.0, 'terms': ["
                             "{'text': 'Caf\\u00e9', 'weight': 10.0, 'aliases': ['cafe'], 'tokenIds': [1.0, 2],"
                             " 'ctcTokenIds': [3.0, -1.0], 'minSimilarity': 0.9},"
                             "{'text': 'na\\u00efve \\U0001F600', 'weight': 2}]}\n"
                             "import json\n";
    const std::pair<const char*, std::string> writers[] = {
        {"defaults", "json.dump(data, open(sys.argv[1], 'w'))"},
        {"indented, sorted", "json.dump(data, open(sys.argv[1], 'w'), indent=2, sort_keys=True)"},
        {"unescaped UTF-8", "json.dump(data, open(sys.argv[1], 'w', encoding='utf-8'), ensure_ascii=False, indent='\\t')"},
        {"signature", "json.dump(data, open(sys.argv[1], 'w', encoding='utf-8-sig'), indent=4)"},
        {"signature, CR LF", "json.dump(data, open(sys.argv[1], 'w', encoding='utf-8-sig', newline='\\r\\n'), indent=1)"},
    };
    for (const auto& [label, writer] : writers) {
        const fs::path path = fs::path(dir.path()) / "python.json";
        vocabtest::writeWithPython(path, data + writer);
        for (const auto& vocabulary : {CustomVocabularyContext::load(path), CustomVocabularyContext::loadVocabularyFile(path)}) {
            EXPECT_EQ(texts(vocabulary), (std::vector<std::string>{"Caf\u00e9", "na\u00efve \U0001F600"})) << label;
            EXPECT_EQ(vocabulary.alpha(), 1.0f) << label;
            EXPECT_EQ(vocabulary.minCtcScore(), -10.0f) << label;
            EXPECT_EQ(vocabulary.minTermLength(), 4) << label;
            ASSERT_EQ(vocabulary.terms().size(), 2u) << label;
            const auto& first = vocabulary.terms()[0];
            EXPECT_EQ(first.weight(), 10.0f) << label;
            EXPECT_EQ(first.aliases(), std::vector<std::string>{"cafe"}) << label;
            EXPECT_EQ(first.tokenIds(), (std::vector<std::int64_t>{1, 2})) << label;
            EXPECT_EQ(first.ctcTokenIds(), (std::vector<std::int64_t>{3, -1})) << label;
            EXPECT_EQ(first.minSimilarity(), 0.9f) << label;
            EXPECT_EQ(vocabulary.terms()[1].weight(), 2.0f) << label;
        }
    }
}

// The simple format as editors and spreadsheets save it: a UTF-8 signature, CR LF, lone CR
// (old Mac editors), blanks and no-break spaces at the ends, empty lines, no final line end.
TEST_F(VocabularyFiles, SimpleFormatAsEditorsAndSpreadsheetsWriteIt) {
    const std::string lines = "lines = ['# team words', 'Kubernetes: k8s, kube', 'Caf\\u00e9']\n";
    const std::pair<const char*, std::string> writers[] = {
        {"Notepad: signature, CR LF, no final line end",
         "open(sys.argv[1], 'w', encoding='utf-8-sig', newline='\\r\\n').write('\\n'.join(lines))"},
        {"spreadsheet text export: a trailing empty line",
         "open(sys.argv[1], 'w', encoding='utf-8').write('\\n'.join(lines) + '\\n\\n')"},
        {"lone CR", "open(sys.argv[1], 'w', encoding='utf-8', newline='\\r').write('\\n'.join(lines) + '\\n')"},
        {"blanks and no-break spaces at the ends",
         "open(sys.argv[1], 'w', encoding='utf-8').write('\\n'.join(' \\t' + l + ' \\u00a0' for l in lines).replace(',', ' ,  '))"},
    };
    for (const auto& [label, writer] : writers) {
        const fs::path path = fs::path(dir.path()) / "words.txt";
        vocabtest::writeWithPython(path, lines + writer);
        for (const auto& vocabulary :
             {CustomVocabularyContext::loadFromSimpleFormat(path), CustomVocabularyContext::loadVocabularyFile(path)}) {
            EXPECT_EQ(texts(vocabulary), (std::vector<std::string>{"Kubernetes", "Caf\u00e9"})) << label;
            ASSERT_EQ(vocabulary.terms().size(), 2u) << label;
            EXPECT_EQ(vocabulary.terms()[0].aliases(), (std::vector<std::string>{"k8s", "kube"})) << label;
        }
    }
    // "Unicode text" of spreadsheets is UTF-16: refused as no UTF-8, never read as terms.
    const fs::path utf16 = fs::path(dir.path()) / "unicode.txt";
    vocabtest::writeWithPython(utf16, lines + "open(sys.argv[1], 'w', encoding='utf-16', newline='\\r\\n').write('\\n'.join(lines))");
    try {
        CustomVocabularyContext::loadVocabularyFile(utf16);
        ADD_FAILURE() << "UTF-16 text loaded";
    } catch (const CustomVocabularyError& error) {
        EXPECT_EQ(error.errorCase(), CustomVocabularyError::Case::invalidEncoding);
    }
}

TEST_F(VocabularyFiles, JsonWarningsNameThePositionAndLengthButNeverTheTerm) {
    vocabtest::LogLines log;
    const auto path = file("w.json", R"({"terms": [
        {"text": "Plain"}, {"text": "Secret\tName"}, {"text": "\t\n"}, {"text": "Zo\u00EB 2"}, {"text": "   "}, {"text": "Jean-Luc"}]})");
    const auto vocabulary = CustomVocabularyContext::load(path);
    EXPECT_EQ(texts(vocabulary), (std::vector<std::string>{"Plain", "SecretName", "Zo\u00EB 2", "Jean-Luc"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "CustomVocabulary: Term #1 (11 characters): contains control characters",
                               "CustomVocabulary: Term #2 (2 characters): contains control characters",
                               "CustomVocabulary: Term #2 (2 characters) is empty after sanitization, skipping",
                               "CustomVocabulary: Term #3 (5 characters): contains diacritics - consider adding ASCII alias, "
                               "contains numbers, contains unusual characters",
                               "CustomVocabulary: Term #4 (3 characters) has no visible letter or digit, skipping",
                           }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
}

TEST(VocabularyText, AVisibleLetterOrDigitMakesATerm) {
    const std::pair<std::string, bool> cases[] = {
        {"Kelvane", true},
        {"42", true},
        {"\u00BD", true}, // a number, though no decimal digit
        {"\u4E2D", true},
        {"\u200Bk\u200B", true},
        {"\u3164\u3131", true}, // the filler shows nothing, the letter after it does
        {"", false},
        {"   ", false},
        {"\t\u00A0\u3000", false},
        {"\uFEFF\uFEFF", false},
        {"\u200B", false},
        {"\u2060", false},
        {"\u180E", false},
        {"\u00AD", false},
        {"\u3164", false}, // a letter by category, default-ignorable
        {"\uFFA0\uFFA0", false},
        {"\u115F\u1160", false},
        {"\u2800", false},
        {"\x1C\x1D\x1E\x1F", false},
        {"\u034F\uFE0F\U000E0020", false},
        {"\u0301", false}, // a mark alone
        {"-- ... !", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(VocabularyText::hasVisibleLetterOrDigit(text), expected) << ::testing::PrintToString(text);
}

TEST_F(VocabularyFiles, TermsWithoutAVisibleLetterOrDigitAreDroppedByBothLoaders) {
    // Each loader drops the same terms: invisible characters that are no white space (the
    // sanitiser removes some of them, not the fillers, the blank braille pattern or U+001C..F),
    // alone or repeated, and texts of punctuation alone.
    const std::string invisible[] = {"\uFEFF\uFEFF", "\u200B", "\u2060", "\u180E",       "\u00AD", "\u3164\u3164",
                                     "\uFFA0",       "\u2800", "\x1C",   "\x1D\x1E\x1F", "\u034F", "--"};
    nlohmann::ordered_json json = {{"terms", nlohmann::ordered_json::array()}};
    std::string simple;
    json["terms"].push_back({{"text", "Kelvane"}});
    simple += "Kelvane\n";
    for (const std::string& text : invisible) {
        json["terms"].push_back({{"text", text}});
        simple += text + "\n";
    }
    json["terms"].push_back({{"text", "Tol\u200Bvek"}});
    simple += "Tol\u200Bvek\n";
    const std::vector<std::string> kept{"Kelvane", "Tolvek"};
    EXPECT_EQ(texts(CustomVocabularyContext::load(file("v.json", json.dump()))), kept);
    EXPECT_EQ(texts(CustomVocabularyContext::loadFromSimpleFormat(file("v.txt", simple))), kept);
    EXPECT_EQ(texts(CustomVocabularyContext::loadVocabularyFile(file("detected.txt", simple))), kept);
}

TEST_F(VocabularyFiles, SimpleFormatLines) {
    vocabtest::LogLines log;
    const auto path = file("v.txt", "# comment\n"
                                    "Kelvane: kelvin, kel van ,, \t \r\n"
                                    "   # indented comment\n"
                                    "\n"
                                    ":only aliases\n"
                                    "Tolvek:\n"
                                    "Ratio: 3:2, x\n"
                                    "\tDrevani\t\r"
                                    "tab\tinside: a\tb\n"
                                    "\u2028Caf\u00E9\u2029last");
    const auto vocabulary = CustomVocabularyContext::loadFromSimpleFormat(path);
    EXPECT_EQ(texts(vocabulary),
              (std::vector<std::string>{"Kelvane", "Tolvek", "Ratio", "Drevani", "tabinside", "Caf\u00E9", "last"}));
    const auto& terms = vocabulary.terms();
    EXPECT_EQ(terms[0].aliases(), (std::vector<std::string>{"kelvin", "kel van"}));
    EXPECT_FALSE(terms[1].aliases()) << "a line ending with a colon has no aliases";
    EXPECT_EQ(terms[2].aliases(), (std::vector<std::string>{"3:2", "x"})) << "further colons belong to the alias";
    EXPECT_EQ(terms[4].aliases(), (std::vector<std::string>{"ab"}));
    for (const auto& term : terms) {
        EXPECT_EQ(term.weight(), 10.0f);
        EXPECT_FALSE(term.tokenIds());
        EXPECT_FALSE(term.ctcTokenIds());
        EXPECT_FALSE(term.minSimilarity());
    }
    EXPECT_EQ(vocabulary.alpha(), 0.5f);
    EXPECT_EQ(vocabulary.minCtcScore(), -12.0f);
    EXPECT_EQ(vocabulary.minSimilarity(), 0.52f);
    EXPECT_EQ(vocabulary.minCombinedConfidence(), 0.54f);
    EXPECT_EQ(vocabulary.minTermLength(), 3);
    EXPECT_TRUE(log.lines().empty()) << "the simple format logs nothing";

    const auto invalid = file("bad.txt", "good\n\xff\xfe bad\n");
    try {
        CustomVocabularyContext::loadFromSimpleFormat(invalid);
        ADD_FAILURE() << "text that is not UTF-8 loaded";
    } catch (const CustomVocabularyError& error) {
        EXPECT_EQ(error.errorCase(), CustomVocabularyError::Case::invalidEncoding);
    }
}

TEST_F(VocabularyFiles, FormatDetectionLooksAtTheFirstByteAfterBlanks) {
    const std::string json = "{\"terms\": [{\"text\": \"Json\"}]}";
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {" \t\r\n " + json, {"Json"}},
        {json, {"Json"}},
        // The UTF-8 signature marks the encoding only: JSON after it is JSON.
        {"\xEF\xBB\xBF{\"terms\": []}", {}},
        {"\xEF\xBB\xBF\r\n\t" + json, {"Json"}},
        {"\xEF\xBB\xBFPlain line\n", {"Plain line"}},
        // A form feed first: the simple format, whose term is the text before the colon (the
        // form feed breaks the line).
        {"\f{\"terms\": []}", {"{\"terms\""}},
        {"\xEF\xBB\xBF\f{\"terms\": []}", {"{\"terms\""}},
        {"Plain line\n", {"Plain line"}},
        {"", {}},
        {" \n\t\r ", {}},
    };
    for (const auto& [content, expected] : cases) {
        const auto vocabulary = CustomVocabularyContext::loadVocabularyFile(file("detect", content));
        EXPECT_EQ(texts(vocabulary), expected) << content;
    }
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(fs::path(dir.path()) / "absent"), fs::filesystem_error);
}

TEST_F(VocabularyFiles, CapsHoldAtTheLimitAndFailOneOver) {
    // Names of letters only, so no term draws a warning.
    const auto nameOf = [](std::size_t i) {
        std::string name = "term";
        for (; i > 0; i /= 26) name += static_cast<char>('a' + i % 26);
        return name;
    };
    const auto jsonOf = [&](std::size_t terms, std::size_t aliases, std::size_t characters) {
        nlohmann::ordered_json json = {{"terms", nlohmann::ordered_json::array()}};
        for (std::size_t i = 0; i < terms; ++i) {
            nlohmann::ordered_json term = {{"text", i == 0 ? std::string(characters, 'k') : nameOf(i)}};
            if (i == 0 && aliases > 0) term["aliases"] = std::vector<std::string>(aliases, "alias");
            json["terms"].push_back(term);
        }
        return json.dump();
    };
    const auto simpleOf = [&](std::size_t terms, std::size_t aliases, std::size_t characters) {
        std::string text = std::string(characters, 'k');
        for (std::size_t a = 0; a < aliases; ++a) text += (a == 0 ? ": " : ", ") + std::string("alias");
        text += "\n";
        for (std::size_t i = 1; i < terms; ++i) text += nameOf(i) + "\n";
        return text;
    };
    struct Case {
        std::size_t terms, aliases, characters;
        std::string error;
    };
    const Case cases[] = {
        {5000, 32, 256, "no error"},
        {5001, 0, 5, "The vocabulary has 5001 terms; at most 5000 are allowed"},
        {3, 33, 5, "Term #0 has 33 aliases; at most 32 are allowed"},
        {3, 0, 257, "Term #0 has 257 characters; at most 256 are allowed in a term or an alias"},
    };
    for (const auto& c : cases) {
        const auto json = file("caps.json", jsonOf(c.terms, c.aliases, c.characters));
        const auto simple = file("caps.txt", simpleOf(c.terms, c.aliases, c.characters));
        EXPECT_EQ(errorOf([&] { CustomVocabularyContext::load(json); }), c.error)
            << "JSON " << c.terms << "/" << c.aliases << "/" << c.characters;
        EXPECT_EQ(errorOf([&] { CustomVocabularyContext::loadFromSimpleFormat(simple); }), c.error)
            << "simple " << c.terms << "/" << c.aliases << "/" << c.characters;
    }
    // Characters are user-perceived ones: 256 accented letters written decomposed pass.
    std::string decomposed;
    for (int i = 0; i < 256; ++i) decomposed += "e\u0301";
    EXPECT_EQ(errorOf([&] { CustomVocabularyContext::loadFromSimpleFormat(file("long.txt", decomposed)); }), "no error");
    EXPECT_EQ(errorOf([&] {
                  CustomVocabularyContext::load(
                      file("alias.json", R"({"terms": [{"text": "a", "aliases": ["ok", ")" + std::string(300, 'x') + "\"]}]}"));
              }),
              "Alias 1 of Term #0 has 300 characters; at most 256 are allowed in a term or an alias");
}

// Words are split at exactly what ICU calls white space (the White_Space property): every
// code point of the planes where Unicode has any, between two letters.
TEST(VocabularyText, SplitsWordsAtExactlyWhatIcuCallsWhiteSpace) {
    for (char32_t c = 0; c < 0x20000; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue; // surrogates are no scalars
        const std::string text = "a" + VocabularyText::utf8(c) + "b";
        const std::size_t expected = u_isUWhiteSpace(static_cast<UChar32>(c)) ? 2 : 1;
        ASSERT_EQ(VocabularyText::splitAtWhiteSpace(text).size(), expected) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(VocabularyText::splitAtWhiteSpace("\t New\u00a0York \u3000\n"), (std::vector<std::string>{"New", "York"}));
    EXPECT_TRUE(VocabularyText::splitAtWhiteSpace("\u2028 \r\u0085").empty());
}

TEST(CustomVocabularyTerm, ConstructorClampsAndDerivesButDoesNotSanitise) {
    const CustomVocabularyTerm term("STRASSE\tX", 2.0f, std::vector<std::string>{}, std::nullopt, std::nullopt, NAN);
    EXPECT_EQ(term.text(), "STRASSE\tX");
    EXPECT_EQ(term.textLowercased(), "strasse\tx");
    EXPECT_EQ(term.aliases(), std::vector<std::string>{}) << "an empty list is stored as given";
    EXPECT_EQ(term.minSimilarity(), 0.0f);
    EXPECT_EQ(CustomVocabularyTerm("\u1E9E\u0130").textLowercased(), "\u00DFi\u0307") << "full lower-casing, no locale";
    // Canonically equivalent spellings of a term have one lower-cased text.
    EXPECT_EQ(CustomVocabularyTerm("CAFE\u0301").textLowercased(), "caf\u00E9");
    EXPECT_EQ(CustomVocabularyTerm("\u212Bngstr\u00F6m").textLowercased(),
              CustomVocabularyTerm("A\u030Angstro\u0308m").textLowercased());

    const CustomVocabularyContext context({term}, 0.1f, 0.2f, 3.0f, 0.4f, -1);
    EXPECT_EQ(context.minSimilarity(), 3.0f);
    EXPECT_EQ(context.minTermLength(), -1);
    EXPECT_EQ(context.terms().front().text(), "STRASSE\tX");
}

TEST(CustomVocabularyConfig, EncodingWritesThePresentKeysAndDecodesBack) {
    CustomVocabularyConfig config;
    config.alpha = 0.25f;
    config.minTermLength = 4;
    config.terms = {CustomVocabularyTerm("Kelvane", 2.0f, std::vector<std::string>{"kelvin"}, std::vector<std::int64_t>{1},
                                         std::vector<std::int64_t>{5, -1}, 0.5f),
                    CustomVocabularyTerm("Tolvek")};
    const auto json = config.toJson();
    EXPECT_EQ(json.dump(), R"({"alpha":0.25,"terms":[{"text":"Kelvane","weight":2.0,"aliases":["kelvin"],"tokenIds":[1],)"
                           R"("ctcTokenIds":[5,-1],"minSimilarity":0.5},{"text":"Tolvek"}],"minTermLength":4})");
    const auto back = CustomVocabularyConfig::fromJson(json);
    EXPECT_EQ(back.terms, config.terms);
    EXPECT_EQ(back.alpha, config.alpha);
    EXPECT_EQ(back.minTermLength, config.minTermLength);
    EXPECT_FALSE(back.minCtcScore);
}

} // namespace
} // namespace kelvane
