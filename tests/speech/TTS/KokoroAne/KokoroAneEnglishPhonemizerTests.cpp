#include "speech/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.h"
#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "support/KokoroTestSupport.h"
#include "tests/speech/TTS/Shared/support/ToolWrittenText.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvane {
namespace {

using testing::kokoroErrorOf;
using Fallback = KokoroAneEnglishPhonemizer::Fallback;

// A fallback that answers "<key>!" in tokens of one character and records each key.
struct RecordingFallback {
    std::vector<std::string> keys;
    std::map<std::string, std::vector<std::string>> answers; // fixed answers; others: nothing
    bool answerEverything = false;
    Fallback function() {
        return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
            keys.push_back(key);
            if (const auto found = answers.find(key); found != answers.end()) return found->second;
            if (answerEverything) return std::vector<std::string>{"G", "(" + key + ")"};
            return std::nullopt;
        };
    }
};

KokoroAneEnglishPhonemizer basePhonemizer() {
    KokoroAneEnglishPhonemizer p;
    p.wordToPhonemes = {{"hello", {"h", "ə", "l", "O"}},
                        {"world", {"w", "ɜ", "ɹ", "l", "d"}},
                        {"ai", {"A", "I"}},
                        {"rock", {"ɹ", "ɑ", "k"}},
                        {"and", {"æ", "n", "d"}},
                        {"'twas", {"t", "w", "ʌ", "z"}},
                        {"don't", {"d", "O", "n", "t"}},
                        {"empty", {}},
                        {"dogs", {"d", "ɑ", "g", "z"}},
                        {"toys", {"t", "ɔ", "ɪ", "z"}}};
    p.caseSensitiveWordToPhonemes = {{"A", {"A"}},      {"I", {"I"}},        {"F", {"ɛ", "f"}},
                                     {"B", {"b", "i"}}, {"Hey", {"h", "A"}}, {"US", {"j", "u", "ɛ", "s"}}};
    p.allowedPunctuation = {",", "!", "."};
    return p;
}

TEST(KokoroAneEnglishPhonemizer, SplitsWordsAtSpacesPunctuationAndUnknownApostrophes) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"don't stop", {"don't", "stop"}}, {"dogs' toys", {"dogs", "'", "toys"}},
        {"'twas here", {"'twas", "here"}}, {"'Tis", {"'Tis"}},
        {"'hello", {"'", "hello"}},        {"rock-and-roll!", {"rock-and-roll", "!"}},
        {"a -- b", {"a", "--", "b"}},      {"R&D", {"R", "&", "D"}},
        {"x\ny\tz", {"x", "y", "z"}},      {"caf\u00e9 3rd", {"caf\u00e9", "3rd"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords(KokoroAneEnglishPhonemizer::normalizeApostrophes(c.text)), c.tokens)
            << c.text;
    EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords(KokoroAneEnglishPhonemizer::normalizeApostrophes("\u2019twas")),
              (std::vector<std::string>{"'twas"}));
    EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeApostrophes("it\u2018s \u02BCx"), "it's 'x");
    EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey("Rock-and-Roll's!"), "rockandroll's");
    EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey("--"), "");
}

TEST(KokoroAneEnglishPhonemizer, LooksWordsUpInAFixedOrder) {
    struct Case {
        const char* name;
        std::string word;
        std::function<void(KokoroAneEnglishPhonemizer&)> setUp;
        std::string expected;
        std::vector<std::string> fallbackKeys;
    };
    const std::vector<Case> cases = {
        {"custom exact wins over all", "Hello", [](auto& p) { p.customLexicon["Hello"] = "XY"; }, "XY", {}},
        {"custom by key", "Hello", [](auto& p) { p.customLexicon["hello"] = "xy"; }, "xy", {}},
        {"capitalised custom matches lower case through the key",
         "hello",
         [](auto& p) { p.customLexicon["Hello"] = "Z"; },
         "h\u0259lO",
         {}},
        {"letter names before the lexicon", "AI", [](auto&) {}, "A I", {}},
        {"override unspellable: lexicon", "AI", [](auto& p) { p.caseSensitiveWordToPhonemes.erase("I"); }, "AI", {}},
        {"case-sensitive exact", "Hey", [](auto&) {}, "hA", {}},
        {"lower-case lexicon", "WORLD", [](auto&) {}, "w\u025c\u0279ld", {}},
        {"lexicon by key", "world.com", [](auto& p) { p.allowedPunctuation.clear(); }, "", {}},
        {"initialism spelled", "FBI", [](auto&) {}, "\u025bf bi I", {}},
        {"initialism with a missing letter goes to the fallback", "FBX", [](auto&) {}, "G(fbx)", {"fbx"}},
        {"lower-case initialism goes to the fallback", "fbi", [](auto&) {}, "G(fbi)", {"fbi"}},
        {"empty entry skips later lookups and falls back",
         "empty",
         [](auto& p) { p.caseSensitiveWordToPhonemes["empty"] = {}; },
         "G(empty)",
         {"empty"}},
        {"hyphen compound",
         "rock-and-roll",
         [](auto& p) {
             p.wordToPhonemes["roll"] = {"ɹ", "O", "l"};
         },
         "\u0279\u0251k \u00e6nd \u0279Ol",
         {}},
        {"compound piece through the fallback", "rock-and-zork", [](auto&) {}, "\u0279\u0251k \u00e6nd G(zork)", {"zork"}},
        {"fallback gets the key", "Zork's", [](auto&) {}, "G(zork's)", {"zork's"}},
        {"decomposed letters found as the lexicon's composed ones",
         "Cafe\u0301",
         [](auto& p) {
             p.wordToPhonemes["caf\u00e9"] = {"k", "æ", "f", "A"};
         },
         "kæfA",
         {}},
    };
    for (const auto& c : cases) {
        auto p = basePhonemizer();
        c.setUp(p);
        RecordingFallback fallback;
        fallback.answerEverything = true;
        if (c.expected.empty()) {
            // "world.com" splits at the dot: "world" then "com" through the fallback.
            EXPECT_EQ(p.phonemize(c.word, fallback.function()), "w\u025c\u0279ld G(com)") << c.name;
            continue;
        }
        EXPECT_EQ(p.phonemize(c.word, fallback.function()), c.expected) << c.name;
        EXPECT_EQ(fallback.keys, c.fallbackKeys) << c.name;
    }
}

TEST(KokoroAneEnglishPhonemizer, GluesKnownPunctuationToThePreviousWord) {
    RecordingFallback fallback;
    auto p = basePhonemizer();
    EXPECT_EQ(p.phonemize("Hello, world!", fallback.function()), "h\u0259lO, w\u025c\u0279ld!");
    EXPECT_EQ(p.phonemize(", hello", fallback.function()), ", h\u0259lO");
    EXPECT_EQ(p.phonemize("  hello ?  ", fallback.function()), "h\u0259lO"); // ? unknown: dropped
    p.allowedPunctuation.clear();
    EXPECT_EQ(p.phonemize("Hello, world!", fallback.function()), "h\u0259lO w\u025c\u0279ld");
    EXPECT_EQ(p.phonemize("dogs' toys", fallback.function()), "d\u0251gz t\u0254\u026az");
    EXPECT_EQ(p.phonemize("\u2019Twas", fallback.function()), "tw\u028cz");
    EXPECT_TRUE(fallback.keys.empty());
}

TEST(KokoroAneEnglishPhonemizer, DropsUnresolvableWordsAndLogsOnlyTheirLengths) {
    testing::AllLogs logs;
    RecordingFallback fallback;
    const auto p = basePhonemizer();
    // The compound's pieces fail, then the whole word's key goes to the fallback once more.
    EXPECT_EQ(p.phonemize("hello secretword rock-and-zork -- &", fallback.function()), "h\u0259lO");
    EXPECT_EQ(fallback.keys, (std::vector<std::string>{"secretword", "zork", "rockandzork"}));

    auto missingI = basePhonemizer();
    missingI.caseSensitiveWordToPhonemes.erase("I");
    missingI.phonemize("AI", fallback.function());

    RecordingFallback failing;
    const Fallback throwing = [](const std::string&) -> std::optional<std::vector<std::string>> {
        throw std::runtime_error("model down");
    };
    EXPECT_THROW(p.phonemize("hello confidential", throwing), std::runtime_error);

    const auto lines = logs.lines();
    // The observer's lines (the standard-error and system-log copies are checked only for
    // the words below).
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("KokoroAneEnglishPhonemizer: ", 0) == 0 && l.find(text) != std::string::npos;
        });
    };
    const auto anywhere = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("KokoroAneEnglishPhonemizer: G2P returned nil for a word of 10 characters \u2014 skipping"), 1);
    EXPECT_EQ(count("KokoroAneEnglishPhonemizer: G2P returned nil for a word of 11 characters \u2014 skipping"), 1);
    EXPECT_EQ(count("KokoroAneEnglishPhonemizer: G2P returned nil for a word of 4 characters \u2014 skipping"), 1);
    EXPECT_EQ(
        count(
            "KokoroAneEnglishPhonemizer: Letter-name override (2 letters) unspellable (missing per-letter lexicon entries); falling back to the "
            "bundled pronunciation"),
        1);
    EXPECT_EQ(count("KokoroAneEnglishPhonemizer: G2P failed on a word of 12 characters: model down"), 1);
    // One count per call that dropped words: the first call dropped three.
    EXPECT_EQ(count("KokoroAneEnglishPhonemizer: Dropped 3 word(s)"), 1);
    for (const char* secret : {"secretword", "zork", "confidential", "'AI'"}) EXPECT_EQ(anywhere(secret), 0) << secret;
}

// Through the English front of the manager: the text normaliser, then the phonemizer.
TEST(KokoroAneEnglishPhonemizer, SaysToolWrittenTextAsItsPlainForm) {
    auto p = basePhonemizer();
    p.wordToPhonemes["recognition"] = {"ɹ", "ɛ", "k", "ə", "g", "n", "ɪ", "ʃ", "ə", "n"};
    const auto english = [&](const std::string& text, RecordingFallback& fallback) {
        return p.phonemize(EnglishTextNormalizer::normalizeForFrontend(text), fallback.function());
    };
    for (const auto& t : testing::toolWrittenTexts()) {
        RecordingFallback written, plain;
        written.answerEverything = plain.answerEverything = true;
        EXPECT_EQ(english(t.written, written), english(t.plain, plain)) << t.source;
        EXPECT_EQ(written.keys, plain.keys) << t.source;
    }
    // A word a line end broke is found under its letters, as pdftotext leaves it and with a
    // soft hyphen.
    for (const char* broken : {"recog-\nnition", "recog-\r\nnition", "recog\u00AD\nnition"}) {
        RecordingFallback fallback;
        EXPECT_EQ(english(broken, fallback), "ɹɛkəgnɪʃən") << broken;
        EXPECT_TRUE(fallback.keys.empty()) << broken;
    }
}

TEST(KokoroAneEnglishPhonemizer, RefusesTextsThatGiveNothing) {
    RecordingFallback fallback;
    const auto p = basePhonemizer();
    EXPECT_EQ(kokoroErrorOf([&] { p.phonemize(" \n\t ", fallback.function()); }).errorDescription(),
              KokoroAneError::inputProcessingFailed("(empty input)").errorDescription());
    auto bare = basePhonemizer();
    bare.allowedPunctuation.clear();
    EXPECT_EQ(kokoroErrorOf([&] { bare.phonemize(" ... ", fallback.function()); }).errorDescription(),
              KokoroAneError::inputProcessingFailed("produced no phonemes for input '...'").errorDescription());
    EXPECT_TRUE(fallback.keys.empty());
}

} // namespace
} // namespace kelvane
