// The prompt of the language model: constants, speaker references, normalisation, the
// layout per emotion, its errors, and the way back from tokens to codec codes.
#include "NeuTtsTestSupport.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"
#include "tests/speech/TTS/Shared/support/ToolWrittenText.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvane::testing::neutts {
namespace {

using Ids = std::vector<std::int64_t>;
using nlohmann::json;

// The codes count up from zero, so a prompt that drops or reorders one shows at once. The default
// transcript "hello" is the single token 259 in the fixture.
SpeakerReference reference(std::size_t codes, std::string text = "hello") {
    SpeakerReference r;
    for (std::size_t i = 0; i < codes; ++i) r.codes.push_back(static_cast<std::int64_t>(i));
    r.text = std::move(text);
    return r;
}

TEST(NeuTtsConstants, HoldTheEngineValues) {
    namespace c = NeuTtsConstants;
    EXPECT_EQ(c::sampleRate, 24000);
    EXPECT_EQ(c::hopLength, 480);
    // Equal to the number of speech tokens, since each code has a token of its own.
    EXPECT_EQ(c::codebookSize, 65536);
    EXPECT_EQ(c::prefillLength, 768);
    EXPECT_EQ(c::maxContext, 2048);
    EXPECT_EQ(c::maxCodecCodes, 2000);
    EXPECT_EQ(c::temperature, 1.0f);
    EXPECT_EQ(c::topK, 50);
    EXPECT_EQ(c::minNewTokens, 50);
    EXPECT_EQ(c::layerCount, 28);
    // Fixes the product alone: with a context of 2048, heads times head size must be 512.
    EXPECT_EQ(c::kvHeads * c::maxContext * c::headDim, 1048576);
    // The order matters to the fixture: emotion tags are numbered in it with "neutral" left out,
    // so "sad" is tag 4 and "surprised" tag 5.
    EXPECT_EQ(c::emotions(), (std::vector<std::string>{"angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"}));
    ASSERT_EQ(c::speakers().size(), 4u);
    // The default is tied to the head of the list, so reordering the speakers changes the default
    // voice.
    EXPECT_EQ(c::defaultSpeaker(), c::speakers().front());
    EXPECT_EQ(c::defaultEmotion(), "neutral");
}

TEST(NeuTtsPrompt, LayoutForEachEmotion) {
    const auto& tokenizer = fixtureTokenizer();
    // "hello" is 259, " world" 264, "world" 119 261 263; the reference codes 0, 1, 2.
    const Ids codes{speechBase, speechBase + 1, speechBase + 2};
    // Builds the expected prompt around the part that varies: the text between its two markers,
    // the speech start, then the reference codes shifted by speechBase.
    auto layout = [&](Ids text) {
        Ids ids{textPromptStart};
        ids.insert(ids.end(), text.begin(), text.end());
        ids.push_back(textPromptEnd);
        ids.push_back(speechGenerationStart);
        ids.insert(ids.end(), codes.begin(), codes.end());
        return ids;
    };
    // For "neutral" the transcript and the text are joined by a blank, so "world" is encoded with
    // it as 264. Otherwise the tag takes the place of the blank, and "world" is encoded as at the
    // start of a text, in three tokens.
    const std::vector<std::pair<std::string, Ids>> cases{
        {"neutral", layout({259, 264})},
        {"angry", layout({259, firstEmotionTag + 0, 119, 261, 263})},
        {"disgusted", layout({259, firstEmotionTag + 1, 119, 261, 263})},
        {"fearful", layout({259, firstEmotionTag + 2, 119, 261, 263})},
        {"happy", layout({259, firstEmotionTag + 3, 119, 261, 263})},
        {"sad", layout({259, firstEmotionTag + 4, 119, 261, 263})},
        {"surprised", layout({259, firstEmotionTag + 5, 119, 261, 263})},
    };
    for (const auto& [emotion, want] : cases)
        EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "world", reference(3), emotion), want) << emotion;
    // Without codes the prompt ends with the speech start.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "world", reference(0), "neutral").back(), speechGenerationStart);
}

TEST(NeuTtsPrompt, NormalisesQuotesAndCompatibilityForms) {
    // Curly quotes become straight ones, and compatibility forms (ligature, full-width letters,
    // superscript) become plain characters. A letter followed by a combining accent is composed
    // into one. Case and blanks are kept, even at the ends and when doubled.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\u2018hi\u2019", "'hi'"},  {"\u201Chi\u201D", "\"hi\""},
        {"\uFB01ne", "fine"},        {"\uFF21\uFF42\uFF43", "Abc"},
        {"x\u00B2", "x2"},           {"  Mixed CASE,  kept ", "  Mixed CASE,  kept "},
        {"cafe\u0301", "caf\u00e9"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(NeuTtsPrompt::normalize(input), want) << input;

    const auto& tokenizer = fixtureTokenizer();
    // Both the text and the reference transcript are normalised inside buildIds, so callers can
    // pass either form.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "\u201Chi\u201D it\u2019s", reference(1, "\u2018a\u2019"), "happy"),
              NeuTtsPrompt::buildIds(tokenizer, "\"hi\" it's", reference(1, "'a'"), "happy"));
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "\uFB01", reference(0), "sad"),
              NeuTtsPrompt::buildIds(tokenizer, "fi", reference(0), "sad"));
}

TEST(NeuTtsPrompt, ReadsToolWrittenTextAsItsPlainForm) {
    for (const auto& t : kelvane::testing::toolWrittenTexts())
        EXPECT_EQ(NeuTtsPrompt::normalize(t.written), NeuTtsPrompt::normalize(t.plain)) << t.source;
}

TEST(NeuTtsPrompt, RefusesUnknownEmotionsMissingTokensAndLongPrompts) {
    const auto& tokenizer = fixtureTokenizer();
    // Emotion names are matched with their case, so "Neutral" is unknown although "neutral"
    // exists.
    EXPECT_EQ(failureText([&] { NeuTtsPrompt::buildIds(tokenizer, "x", reference(1), "Neutral"); }),
              "Unknown emotion 'Neutral'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");

    // Prompt length: start, " " (the blank between two empty texts), end, speech start, codes.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "", reference(764, ""), "neutral").size(), 768u);
    EXPECT_EQ(failureText([&] { NeuTtsPrompt::buildIds(tokenizer, "", reference(765, ""), "neutral"); }),
              "Prompt is 769 tokens; prefill window is 768. Use shorter text.");

    TokenizerOptions noSpeech;
    noSpeech.speechTokens = false;
    const auto withoutSpeech = tokenizerFrom(tokenizerJson(noSpeech), "no-speech");
    const std::string missing = "Special token <|speech_0|> missing from tokenizer vocabulary";
    EXPECT_EQ(failureText([&] { NeuTtsPrompt::buildIds(*withoutSpeech, "x", reference(1), "neutral"); }), missing);
    // Going back from tokens to codes needs the id of the first speech token as well, so it fails
    // with the same message.
    EXPECT_EQ(failureText([&] { NeuTtsPrompt::extractCodes(*withoutSpeech, {1, 2}); }), missing);

    // The tag is looked up first.
    TokenizerOptions noTags = noSpeech;
    noTags.emotionTags = false;
    const auto withoutTags = tokenizerFrom(tokenizerJson(noTags), "no-tags");
    EXPECT_EQ(failureText([&] { NeuTtsPrompt::buildIds(*withoutTags, "x", reference(1), "happy"); }),
              "Special token <|HAPPY|> missing from tokenizer vocabulary");
}

TEST(NeuTtsPrompt, ExtractsTheCodesOfSpeechTokensOnly) {
    const auto& tokenizer = fixtureTokenizer();
    // The first case tests the edges: the ids just below and just above the 65536 speech tokens
    // are left out. In the second the end token comes first and the codes after it still count, so
    // it is skipped and does not stop the extraction. The order is kept.
    const std::vector<std::pair<Ids, std::vector<std::int32_t>>> cases{
        {{speechBase - 1, speechBase, speechBase + 65535, speechBase + 65536}, {0, 65535}},
        {{speechGenerationEnd, 104, speechBase + 7, firstEmotionTag, speechBase + 3}, {7, 3}},
        {{}, {}},
        {{-1, speechGenerationEnd}, {}},
    };
    for (const auto& [ids, want] : cases) EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, ids), want);
}

TEST(SpeakerReference, ReadsAndWritesItsJson) {
    // Members may come in either order, and an unknown one such as "speaker" is ignored; it is not
    // written back by toJson() below.
    const auto read = SpeakerReference::fromJson(R"({"text": "Hi.", "codes": [0, 65535, 12], "speaker": "x"})");
    EXPECT_EQ(read.codes, (Ids{0, 65535, 12}));
    EXPECT_EQ(read.text, "Hi.");
    EXPECT_EQ(read.toJson(), R"({"codes":[0,65535,12],"text":"Hi."})");
    EXPECT_EQ(SpeakerReference::fromJson(read.toJson()).codes, read.codes);

    // As Python's json.dump writes a reference: codes held as floats ("12.0"), the transcript
    // with \u escapes, indent=2, a byte-order mark from a Windows editor.
    for (const std::string& written : {
             // Floats are accepted when they are whole numbers in range: 6.5535e4 is 65535.
             std::string(R"({"codes": [0.0, 6.5535e4, 12.0], "text": "Hi."})"),
             std::string("{\n  \"text\": \"Hi.\",\n  \"codes\": [\n    0,\n    65535,\n    12\n  ]\n}"),
             std::string("\xEF\xBB\xBF{\"codes\": [0, 65535, 12], \"text\": \"Hi.\"}"),
         }) {
        const auto reference = SpeakerReference::fromJson(written);
        EXPECT_EQ(reference.codes, read.codes) << written;
        EXPECT_EQ(reference.text, read.text) << written;
    }
    // The surrogate pair d83d de00 is one character: 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
    EXPECT_EQ(SpeakerReference::fromJson(R"({"codes": [1], "text": "Gr\u00fc\u00dfe \ud83d\ude00"})").text,
              "Gr\u00fc\u00dfe \U0001F600");

    // A code must be a whole number from 0 to 65535, whether written as an integer or a float:
    // 1.5, 65536.0, 1e300 and -1 all fail. Missing members, wrong types and broken JSON raise the
    // same exception family, so a caller needs a single handler.
    for (const char* malformed :
         {R"({"codes": [1]})", R"({"text": "a"})", R"({"codes": "1", "text": "a"})", R"({"codes": [1.5], "text": "a"})",
          R"({"codes": [1e300], "text": "a"})", R"({"codes": [65536.0], "text": "a"})", R"({"codes": [1], "text": 3})",
          R"({"codes": [65536], "text": "a"})", R"({"codes": [-1], "text": "a"})", "[]", "{"})
        EXPECT_THROW(SpeakerReference::fromJson(malformed), nlohmann::json::exception) << malformed;
}

} // namespace
} // namespace kelvane::testing::neutts
