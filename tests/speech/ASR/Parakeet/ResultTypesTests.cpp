/*
 * Checks the Parakeet value types for settings, results, word timings and errors. Bad settings
 * fall into two kinds: the ASRConfig constructor raises some to a minimum, while others are stored
 * until validate() throws. The word test builds its input through timing(), and the result test
 * goes through JSON text and back. The tests share no state.
 */
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/ASRResult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace kelvane {
namespace {

TEST(ASRConfig, KeepsAtLeastOneWorkerAndHalfASecondSeamGap) {
    const ASRConfig defaults;
    EXPECT_EQ(defaults.sampleRate(), 16000);
    EXPECT_EQ(defaults.parallelChunkConcurrency(), 4);
    EXPECT_EQ(defaults.streamingThreshold(), 480000);
    EXPECT_DOUBLE_EQ(defaults.seamGapRepairMinGapSeconds(), 1.5);
    EXPECT_EQ(defaults.tdtConfig().durationBins(), (std::vector<int>{0, 1, 2, 3, 4}));

    struct Case {
        int workers;
        double minGap;
        int wantWorkers;
        double wantGap;
    };
    // Zero and -3 workers both become 1. The NaN gap depends on the order of operands in the
    // clamp: comparisons with NaN are false, so std::max(0.5, gap) gives 0.5 but std::max(gap,
    // 0.5) would keep the NaN.
    for (const Case c : {Case{0, 0.2, 1, 0.5}, Case{-3, std::nan(""), 1, 0.5}, Case{6, 2.0, 6, 2.0}}) {
        const ASRConfig config({.parallelChunkConcurrency = c.workers, .seamGapRepairMinGapSeconds = c.minGap});
        EXPECT_EQ(config.parallelChunkConcurrency(), c.wantWorkers);
        EXPECT_DOUBLE_EQ(config.seamGapRepairMinGapSeconds(), c.wantGap);
    }
}

TEST(ASRConfig, ValidateNamesTheFirstSettingNoRecognizerCanRunWith) {
    EXPECT_NO_THROW(ASRConfig().validate());
    EXPECT_NO_THROW(ASRConfig({.streamingEnabled = false}).validate());
    struct Case {
        ASRConfig::Fields fields;
        const char* named;
    };
    // Each row breaks one setting and keeps the other defaults. The TdtConfig values are built
    // outside the try block, so that constructor must accept them and leave the refusal to
    // ASRConfig::validate().
    const Case cases[] = {
        {{.sampleRate = 0}, "ASRConfig.sampleRate"},
        {{.encoderHiddenSize = -1}, "ASRConfig.encoderHiddenSize"},
        {{.streamingThreshold = 0}, "ASRConfig.streamingThreshold"},
        {{.tdtConfig = TdtConfig({.durationBins = {}})}, "TdtConfig.durationBins"},
        {{.tdtConfig = TdtConfig({.durationBins = {0, -1}})}, "TdtConfig.durationBins"},
        {{.tdtConfig = TdtConfig({.maxSymbolsPerStep = 0})}, "TdtConfig.maxSymbolsPerStep"},
        {{.tdtConfig = TdtConfig({.blankId = -1})}, "TdtConfig.blankId"},
        {{.tdtConfig = TdtConfig({.boundarySearchFrames = -2})}, "TdtConfig.boundarySearchFrames"},
        {{.tdtConfig = TdtConfig({.maxTokensPerChunk = 0})}, "TdtConfig.maxTokensPerChunk"},
        {{.tdtConfig = TdtConfig({.consecutiveBlankLimit = 0})}, "TdtConfig.consecutiveBlankLimit"},
    };
    for (const auto& c : cases) {
        try {
            ASRConfig(c.fields).validate();
            ADD_FAILURE() << c.named << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

// Id 0 and confidence 1.0 are fillers; the expected words carry only text and times.
TokenTiming timing(std::string text, double start, double end) { return {std::move(text), 0, start, end, 1.0f}; }

TEST(BuildWordTimings, GroupsTokensAtWordMarks) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    // A leading U+2581 or space opens a word, and other tokens are appended to it. "Hel" at 0.0 to
    // 0.1 and "lo" at 0.1 to 0.2 give "Hello" at 0.0 to 0.2, while a lone mark at 0.1 lends no
    // time to the "b" that starts at 0.5. Blank, pad and empty tokens are dropped, but "<unk>"
    // counts as text.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"only specials", {timing("<blank>", 0, 0.1), timing("<pad>", 0.1, 0.2), timing("", 0.2, 0.3)}, {}},
        {"pieces join",
         {timing("\u2581Hel", 0.0, 0.1), timing("lo", 0.1, 0.2), timing("\u2581world", 0.3, 0.4)},
         {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.4}}},
        {"first token without a mark", {timing("lo", 0.0, 0.1), timing(" there", 0.2, 0.3)}, {{"lo", 0.0, 0.1}, {"there", 0.2, 0.3}}},
        {"lone mark opens an empty word",
         {timing("\u2581a", 0.0, 0.1), timing("\u2581", 0.1, 0.2), timing("b", 0.5, 0.6)},
         {{"a", 0.0, 0.1}, {"b", 0.5, 0.6}}},
        {"punctuation glues to the word",
         {timing("\u2581hello", 0.0, 0.1), timing(",", 0.1, 0.2), timing("<unk>", 0.2, 0.3)},
         {{"hello,<unk>", 0.0, 0.3}}},
        {"tabs trimmed, newlines kept", {timing("\u2581\tx\n", 0.0, 0.1)}, {{"x\n", 0.0, 0.1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(ASRResult, SerialisesPresentFieldsInOrderAndReadsThemBack) {
    ASRResult bare{"hi", 0.9f, 1.5, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The string fixes the key order, which a plain nlohmann::json would sort by name, and absent
    // optionals are left out, not written as null. Confidence must print as 0.9, although 0.9f
    // widened to double would print as 0.8999999761581421.
    EXPECT_EQ(bare.toJSON().dump(), R"({"text":"hi","confidence":0.9,"duration":1.5,"processingTime":0.25})");
    EXPECT_FLOAT_EQ(bare.rtfx(), 6.0f);

    ASRResult full = bare.withRescoring("hey", std::vector<std::string>{"hey"}, std::vector<std::string>{});
    full.tokenTimings = std::vector<TokenTiming>{{" hey", 7, 0.0, 0.08, 0.5f}};
    const auto json = full.toJSON();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // A list that is present but empty still gets its key, as ctcAppliedTerms shows; the unset
    // performanceMetrics gets none.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings", "ctcDetectedTerms",
                                              "ctcAppliedTerms"}));
    // The parsed object holds its keys sorted by name, so fromJSON cannot rely on the order toJSON
    // wrote.
    const ASRResult back = ASRResult::fromJSON(nlohmann::json::parse(json.dump()));
    EXPECT_EQ(back.text, "hey");
    EXPECT_EQ(back.tokenTimings, full.tokenTimings);
    EXPECT_EQ(back.ctcDetectedTerms, full.ctcDetectedTerms);
    EXPECT_FALSE(back.performanceMetrics.has_value());

    // processingTime is missing, and fromJSON must throw here instead of assuming a value.
    EXPECT_THROW(ASRResult::fromJSON(nlohmann::json::parse(R"({"text":"x","confidence":1,"duration":1})")), nlohmann::json::exception);
}

TEST(ASRError, DescriptionsAreTheFixedTexts) {
    EXPECT_STREQ(ASRError::processingFailed("Invalid encoder output").what(), "ASR processing failed: Invalid encoder output");
    EXPECT_STREQ(ASRError::unsupportedPlatform("no such thing").what(), "no such thing");
    EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
    EXPECT_STREQ(ASRError::invalidAudioData().what(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    // The cause is passed as an exception_ptr, and its own what() text ends the message.
    EXPECT_STREQ(ASRError::fileAccessFailed("/a.wav", std::make_exception_ptr(std::runtime_error("gone"))).what(),
                 "Failed to access audio file at /a.wav: gone");
    EXPECT_STREQ(ASRError::streamingConversionFailed(std::make_exception_ptr(std::runtime_error("bad"))).what(),
                 "Streaming audio conversion failed: bad");
}

} // namespace
} // namespace kelvane
