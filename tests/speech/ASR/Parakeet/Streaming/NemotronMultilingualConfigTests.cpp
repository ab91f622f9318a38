// The multilingual Nemotron geometry: the "metadata.json" reader and its fallbacks, the
// checks a recognizer makes before taking a configuration, the prompt lookup and the
// silence gate's settings.
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Config = NemotronMultilingualStreamingConfig;
using tolvek::testing::TempDir;

// Replaces the one metadata.json in the directory and reads it back. The temporary stream closes
// at the end of its statement, so the text is on disk before Config opens the path, and truncation
// keeps nothing of a longer earlier text.
Config readMultilingualConfig(const TempDir& dir, const std::string& text) {
    const fs::path path = dir.file("metadata.json");
    std::ofstream(path, std::ios::trunc) << text;
    return Config(path);
}

TEST(NemotronMultilingualStreamingConfig, AnEmptyObjectGivesTheNoArgumentValues) {
    TempDir dir;
    const Config empty = readMultilingualConfig(dir, "{}");
    const Config defaults;
    EXPECT_EQ(empty, defaults);
    // Equality alone would still hold if both forms changed together, so the literal values are
    // pinned for both.
    for (const Config* config : {&empty, &defaults}) {
        EXPECT_EQ(config->sampleRate, 16000);
        EXPECT_EQ(config->melFeatures, 128);
        EXPECT_EQ(config->chunkMelFrames, 112);
        // Several defaults depend on each other: 112 mel frames of 10 ms are 1120 ms, and with 9
        // cached frames in front the encoder input has 112 + 9 = 121.
        EXPECT_EQ(config->chunkMs, 1120);
        EXPECT_EQ(config->preEncodeCache, 9);
        EXPECT_EQ(config->totalMelFrames, 121);
        EXPECT_EQ(config->vocabSize, 13087);
        // Token ids run from 0 to 13086, so the blank sits one past the last of them.
        EXPECT_EQ(config->blankIdx, 13087);
        EXPECT_EQ(config->encoderDim, 1024);
        EXPECT_EQ(config->decoderHidden, 640);
        EXPECT_EQ(config->decoderLayers, 2);
        EXPECT_EQ(config->cacheChannelShape, (std::vector<std::int64_t>{1, 24, 56, 1024}));
        EXPECT_EQ(config->cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
        EXPECT_EQ(config->numPrompts, 128);
        EXPECT_EQ(config->defaultPromptId, 101);
        EXPECT_EQ(config->promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
        EXPECT_TRUE(config->langTagTokenIds.empty());
        // 1120 ms at 16 samples per millisecond are 17920 samples, the same as 112 mel frames of
        // 160 samples.
        EXPECT_EQ(config->chunkSamples(), 17920);
        EXPECT_NO_THROW(config->validate());
    }
}

// Missing or unusable fields are filled from the fields that were read, not from fixed defaults.
// Number kinds matter too: 56.0 counts as an integer, while 56.5 and "56" in quotes would not.
TEST(NemotronMultilingualStreamingConfig, FallbacksFollowTheChunkAndTheCacheAndKeepNumberKinds) {
    TempDir dir;
    struct Row {
        std::string json;
        std::function<void(const Config&)> check;
    };
    const std::vector<Row> rows{
        {R"({"chunk_mel_frames": 56})",
         [](const Config& c) {
             // The derived values follow the chunk: 56 * 10 = 560 ms, 56 + 9 = 65 frames and 56 *
             // 160 = 8960 samples.
             EXPECT_EQ(c.chunkMs, 560);
             EXPECT_EQ(c.totalMelFrames, 65);
             EXPECT_EQ(c.chunkSamples(), 8960);
         }},
        // The encoder input holds the cache that is really prepended.
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", [](const Config& c) { EXPECT_EQ(c.totalMelFrames, 60); }},
        {R"({"pre_encode_cache": 4})", [](const Config& c) { EXPECT_EQ(c.totalMelFrames, 116); }},
        {R"({"chunk_mel_frames": 56, "chunk_ms": 600, "total_mel_frames": 70})",
         [](const Config& c) {
             // Values given in the file win over the derived ones, which would have been 560 and
             // 65.
             EXPECT_EQ(c.chunkMs, 600);
             EXPECT_EQ(c.totalMelFrames, 70);
         }},
        {R"({"vocab_size": 4097})",
         [](const Config& c) {
             EXPECT_EQ(c.vocabSize, 4097);
             // The blank follows the vocabulary size from the file. The next row gives a blank of
             // 0, which is kept and not mistaken for a missing value.
             EXPECT_EQ(c.blankIdx, 4097);
         }},
        {R"({"vocab_size": 4097, "blank_idx": 0})", [](const Config& c) { EXPECT_EQ(c.blankIdx, 0); }},
        {R"({"vocab_size": "4097", "blank_idx": "0"})",
         [](const Config& c) {
             // Digits in a string are not converted. The vocabulary falls back first, and the
             // blank then follows that fallback.
             EXPECT_EQ(c.vocabSize, 13087);
             EXPECT_EQ(c.blankIdx, 13087);
         }},
        {R"({"chunk_mel_frames": 56.0})", [](const Config& c) { EXPECT_EQ(c.chunkMelFrames, 56); }},
        {R"({"chunk_mel_frames": 56.5})",
         [](const Config& c) {
             // 56.5 is neither rounded nor cut. The chunk returns to 112, and the duration and
             // total are derived from 112.
             EXPECT_EQ(c.chunkMelFrames, 112);
             EXPECT_EQ(c.chunkMs, 1120);
             EXPECT_EQ(c.totalMelFrames, 121);
         }},
        {R"({"mel_features": "80"})", [](const Config& c) { EXPECT_EQ(c.melFeatures, 128); }},
        {R"({"lang_tag_token_ids": [5, 5, 7]})",
         [](const Config& c) {
             // Repeated ids collapse in the set. In the rows below, a lone number or a list with
             // one string in it yields no tags at all, not the part that could be read.
             EXPECT_EQ(c.langTagTokenIds, (std::set<std::int64_t>{5, 7}));
         }},
        {R"({"lang_tag_token_ids": 5})", [](const Config& c) { EXPECT_TRUE(c.langTagTokenIds.empty()); }},
        {R"({"lang_tag_token_ids": [5, "7"]})", [](const Config& c) { EXPECT_TRUE(c.langTagTokenIds.empty()); }},
        {R"({"prompt_dictionary": {"en": 3, "de": 9.0}, "num_prompts": 16, "default_prompt_id": 2})",
         [](const Config& c) {
             EXPECT_EQ(c.promptDictionary, (std::map<std::string, std::int64_t>{{"en", 3}, {"de", 9}}));
             EXPECT_EQ(c.numPrompts, 16);
             EXPECT_EQ(c.defaultPromptId, 2);
         }},
        // One value that is no integer replaces the whole table.
        {R"({"prompt_dictionary": {"en": 3, "de": "9"}})",
         [](const Config& c) {
             EXPECT_EQ(c.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
         }},
        {R"({"cache_channel_shape": [1, 2, 3.0, 4], "cache_time_shape": [1, 2, 3.5]})",
         [](const Config& c) {
             // A shape is taken whole or not at all: 3.0 is a usable dimension, but a single 3.5
             // brings back the full default shape.
             EXPECT_EQ(c.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
             EXPECT_EQ(c.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        row.check(readMultilingualConfig(dir, row.json));
    }
}

// Three failures keep three types: a readable file with the wrong top level is an ASRError, text
// that is not JSON passes on the parser's own exception, and a missing file gives a filesystem
// error.
TEST(NemotronMultilingualStreamingConfig, UnreadableFilesAndOtherTopLevelsAreRefused) {
    TempDir dir;
    try {
        readMultilingualConfig(dir, "[1, 2]");
        FAIL() << "an array was taken";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Invalid multilingual metadata.json format");
    }
    EXPECT_THROW(readMultilingualConfig(dir, ""), nlohmann::json::parse_error);
    EXPECT_THROW(Config(dir.file("missing.json")), fs::filesystem_error);
}

TEST(NemotronMultilingualStreamingConfig, UnusableValuesAreRefusedNamingTheirField) {
    // This is 2^62 - 1. It fits 64 bits by itself, but multiplying it by a dimension such as 128
    // does not.
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    struct Row {
        std::string field;
        std::function<void(Config&)> change;
    };
    // Some rows break more than one rule, and then the order of the checks decides which field is
    // named. A vocabulary of 0 also puts the blank 13087 out of range, yet vocab_size must be
    // reported; a total of 8 also leaves no room for the chunk, yet total_mel_frames must be.
    const std::vector<Row> rows{
        {"sample_rate", [](Config& c) { c.sampleRate = 0; }},
        {"mel_features", [](Config& c) { c.melFeatures = 0; }},
        {"chunk_mel_frames", [](Config& c) { c.chunkMelFrames = -1; }},
        {"chunk_ms", [](Config& c) { c.chunkMs = 0; }},
        {"pre_encode_cache", [](Config& c) { c.preEncodeCache = 0; }},
        {"total_mel_frames", [](Config& c) { c.totalMelFrames = 0; }},
        {"total_mel_frames", [](Config& c) { c.totalMelFrames = 8; }}, // below the cache of 9
        // One new frame more than the encoder input holds after the cache.
        {"chunk_mel_frames", [](Config& c) { c.totalMelFrames = c.preEncodeCache + c.chunkMelFrames - 1; }},
        {"chunk_mel_frames", [](Config& c) { c.totalMelFrames = c.preEncodeCache; }},
        {"vocab_size", [](Config& c) { c.vocabSize = 0; }},
        {"encoder_dim", [](Config& c) { c.encoderDim = 0; }},
        {"decoder_hidden", [](Config& c) { c.decoderHidden = -640; }},
        {"decoder_layers", [](Config& c) { c.decoderLayers = 0; }},
        {"num_prompts", [](Config& c) { c.numPrompts = 0; }},
        {"cache_channel_shape",
         [](Config& c) {
             c.cacheChannelShape = {1, 24, 0, 1024};
         }},
        {"cache_time_shape", [](Config& c) { c.cacheTimeShape = {}; }},
        {"cache_time_shape",
         [](Config& c) {
             // Each dimension is fine alone, but the product is 2^90 and would overflow a 64-bit
             // element count.
             c.cacheTimeShape = {1 << 30, 1 << 30, 1 << 30};
         }},
        {"default_prompt_id", [](Config& c) { c.defaultPromptId = 128; }},
        {"default_prompt_id", [](Config& c) { c.defaultPromptId = -1; }},
        {"prompt_dictionary",
         [](Config& c) {
             // With 128 prompts the slots are 0 to 127. The valid "auto" entry must not hide the
             // bad one beside it, so the check covers more than the first entry.
             c.promptDictionary = {{"auto", 101}, {"de", 128}};
         }},
        {"prompt_dictionary",
         [](Config& c) {
             c.promptDictionary = {{"en", -3}};
         }},
        {"lang_tag_token_ids",
         [](Config& c) {
             // 13087 is the vocabulary size, one past the last token id. The blank may take that
             // value, but a language tag may not.
             c.langTagTokenIds = {5, 13087};
         }},
        {"lang_tag_token_ids", [](Config& c) { c.langTagTokenIds = {-1}; }},
        {"blank_idx", [](Config& c) { c.blankIdx = 13088; }},
        {"blank_idx", [](Config& c) { c.blankIdx = -1; }},
        {"vocab_size", [](Config& c) { c.vocabSize = std::int64_t{1} << 40, c.blankIdx = 0; }},
        // Counts that leave 64 bits.
        {"chunk_mel_frames", [](Config& c) { c.chunkMelFrames = huge, c.chunkMs = 1, c.totalMelFrames = huge; }},
        {"total_mel_frames", [](Config& c) { c.totalMelFrames = huge; }},
        {"encoder_dim", [](Config& c) { c.encoderDim = huge; }},
        {"decoder_hidden", [](Config& c) { c.decoderHidden = huge; }},
    };
    for (const Row& row : rows) {
        // A fresh default for each row keeps one change from leaking into the next.
        Config config;
        row.change(config);
        SCOPED_TRACE(row.field);
        try {
            config.validate();
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "taken";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            // Searching backwards from position 0 can match just at the start, so this tests a
            // prefix. The space after the field makes sure the whole name was printed.
            EXPECT_EQ(error.message().rfind("Invalid multilingual metadata.json: " + row.field + " ", 0), 0u) << error.message();
        }
    }
    // The edges that are fine: the blank one past the vocabulary, the last prompt slot.
    Config edges;
    edges.blankIdx = edges.vocabSize;
    edges.defaultPromptId = edges.numPrompts - 1;
    // The lowest and highest ids a tag can have, 0 and 13086.
    edges.langTagTokenIds = {0, edges.vocabSize - 1};
    // 9 + 112 = 121 fits exactly; the rows above refuse 120.
    edges.totalMelFrames = edges.preEncodeCache + edges.chunkMelFrames;
    EXPECT_NO_THROW(edges.validate());

    // A recognizer keeps its configuration when it is handed an unusable one.
    StreamingNemotronMultilingualAsrManager manager;
    Config refused;
    refused.encoderDim = 0;
    EXPECT_THROW(manager.setConfig(refused), ASRError);
    // The old width is still there, so setConfig must validate before it stores anything.
    EXPECT_EQ(manager.config().encoderDim, 1024);
}

// Shapes are printed in full, but the prompt table and the tag set appear as counts, with "entry"
// for one and "entries" for two. A change to a default or to the order of the fields changes this
// string.
TEST(NemotronMultilingualStreamingConfig, DescriptionNamesEverySetting) {
    Config config;
    config.langTagTokenIds = {5, 6};
    EXPECT_EQ(config.description(),
              "NemotronMultilingualStreamingConfig(sampleRate=16000, melFeatures=128, chunkMelFrames=112, chunkMs=1120, "
              "preEncodeCache=9, totalMelFrames=121, vocabSize=13087, blankIdx=13087, encoderDim=1024, decoderHidden=640, "
              "decoderLayers=2, cacheChannelShape=[1, 24, 56, 1024], cacheTimeShape=[1, 24, 1024, 8], numPrompts=128, "
              "defaultPromptId=101, promptDictionary=1 entry, langTagTokenIds=2 entries)");
}

TEST(NemotronMultilingualStreamingConfig, PromptIdsToleratesCaseAndSeparatorDifferences) {
    Config config;
    config.promptDictionary = {{"auto", 101}, {"en", 3}, {"en-US", 4}, {"de", 9}};
    config.defaultPromptId = 101;
    // Codes match without regard to case, and "_" counts as "-", so "en_US" finds "en-US". Failing
    // that, the language part is looked up: "en-GB" gives 3. It goes straight to the language, so
    // "en-us-x" gives 3 and not the 4 of "en-US". A leading separator is tolerated, and whatever
    // remains unknown gets the default 101.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> rows{
        {std::nullopt, 101}, {"", 101},   {"en", 3},     {"en_US", 4}, {"EN-us", 4},   {"en-GB", 3}, {"DE", 9},
        {"de_AT", 9},        {"fr", 101}, {"auto", 101}, {"-en", 3},   {"en-us-x", 3}, {"-", 101}};
    for (const auto& [code, id] : rows) EXPECT_EQ(config.promptId(code), id) << code.value_or("(none)");
    Config empty;
    empty.promptDictionary.clear();
    // Without a table even "auto" has no entry of its own and resolves to the default prompt id.
    EXPECT_EQ(empty.promptId("auto"), 101);
}

TEST(StreamingNemotronMultilingualAsrManager, SilenceGateSettingsTakeOnlyUsableValuesAndAreReadOnce) {
    using Manager = StreamingNemotronMultilingualAsrManager;
    // Usable thresholds lie above 0 and below 1, and the whole text must be a number: a space on
    // either side is enough to refuse it. Refused text gives 0, the same as an unset variable.
    const std::vector<std::pair<const char*, float>> thresholds{
        {nullptr, 0.0f}, {"0", 0.0f},   {"1", 0.0f},     {"1.5", 0.0f},   {"-0.1", 0.0f},  {"", 0.0f},      {"quiet", 0.0f},
        {"nan", 0.0f},   {"inf", 0.0f}, {" 0.02", 0.0f}, {"0.02 ", 0.0f}, {"0.02", 0.02f}, {"2e-2", 0.02f}, {"+0.5", 0.5f}};
    for (const auto& [text, value] : thresholds) {
        testing::EnvironmentScope set("KELVANE_VAD_RMS_THRESHOLD", text);
        // The settings are kept after their first read, so without this reset every row would see
        // the value of the first one.
        Manager::resetSilenceGateSettingsForTesting();
        EXPECT_EQ(Manager::vadRmsThreshold(), value) << (text ? text : "(unset)");
    }
    // The fallback is 2 chunks and the smallest accepted count is 1. A plus sign is allowed, but
    // "4.0", "+-5", surrounding spaces and a number too large for 64 bits are refused, not cut to
    // a usable part.
    const std::vector<std::pair<const char*, std::int64_t>> hangovers{{nullptr, 2},
                                                                      {"5", 5},
                                                                      {"+5", 5},
                                                                      {"0", 2},
                                                                      {"-3", 2},
                                                                      {"4.0", 2},
                                                                      {"", 2},
                                                                      {" 5", 2},
                                                                      {"5 ", 2},
                                                                      {"+-5", 2},
                                                                      {"99999999999999999999", 2},
                                                                      {"1", 1}};
    for (const auto& [text, value] : hangovers) {
        testing::EnvironmentScope set("KELVANE_VAD_HANGOVER_CHUNKS", text);
        Manager::resetSilenceGateSettingsForTesting();
        EXPECT_EQ(Manager::vadHangoverChunks(), value) << (text ? text : "(unset)");
    }

    // Once read, a changed environment changes nothing.
    {
        testing::EnvironmentScope threshold("KELVANE_VAD_RMS_THRESHOLD", "0.25");
        testing::EnvironmentScope hangover("KELVANE_VAD_HANGOVER_CHUNKS", "4");
        Manager::resetSilenceGateSettingsForTesting();
        EXPECT_EQ(Manager::vadRmsThreshold(), 0.25f);
        testing::EnvironmentScope later("KELVANE_VAD_RMS_THRESHOLD", "0.5");
        testing::EnvironmentScope laterHangover("KELVANE_VAD_HANGOVER_CHUNKS", "7");
        EXPECT_EQ(Manager::vadRmsThreshold(), 0.25f);
        // The hangover is asked for here for the first time since the reset, after its variable
        // has become 7, and still gives 4. Reading the threshold above must therefore have fixed
        // both settings together.
        EXPECT_EQ(Manager::vadHangoverChunks(), 4);
    }
    // Drops the 0.25 and 4 read above, which would otherwise stay in force for later tests in this
    // process. It comes after the block, when the changed environment scopes have ended.
    Manager::resetSilenceGateSettingsForTesting();
}

} // namespace
} // namespace kelvane
