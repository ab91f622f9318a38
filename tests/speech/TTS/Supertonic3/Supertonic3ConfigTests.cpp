/*
 * Checks how the Supertonic3 settings are read: the JSON configuration, the voice style files, and
 * the names of voices, quantization levels and estimator options. The configuration tests decode
 * strings directly, while the style tests write files to a temporary folder and load them from
 * there. Accepted input is compared by value with a plain spelling or with the shared fixture.
 * Refused input must throw, and for styles the error kind and text are checked too, since they
 * tell an unreadable file, a malformed one and a wrong shape apart.
 */
#include "speech/TTS/Supertonic3/Supertonic3Config.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"
#include "speech/TTS/Supertonic3/Supertonic3Voice.h"
#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "tests/speech/TTS/Supertonic3/support/Supertonic3Fixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// The four values all differ from the defaults checked below (24000 against 44100, 256 against
// 512, 4 against 6, 32 against 24), so a key that silently fell back would be noticed. The extra
// keys "x" and "y" must be ignored.
TEST(Supertonic3Config, DecodesAndEncodesTheSixKeys) {
    const auto config = Supertonic3Config::decode(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "x": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}, "y": []})");
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ae.baseChunkSize, 256);
    EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
    EXPECT_EQ(config.ttl.latentDim, 32);
    // Compares the decoded objects and not the text, so encode is free to choose key order and
    // spacing.
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);

    const Supertonic3Config defaults = Supertonic3Config::defaults();
    EXPECT_EQ(defaults.ae.sampleRate, 44100);
    EXPECT_EQ(defaults.ae.baseChunkSize, 512);
    EXPECT_EQ(defaults.ttl.chunkCompressFactor, 6);
    EXPECT_EQ(defaults.ttl.latentDim, 24);

    // A missing key or section is an error and is not filled from the defaults; a number in quotes
    // is no number. Cut-off JSON must also arrive as std::runtime_error, which nlohmann's own
    // exceptions do not derive from.
    for (const char* broken : {
             R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
             R"({"ae": {"sample_rate": 24000.5, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
             R"({"ae": {"sample_rate": "24000", "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
             R"({"ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
             R"([1, 2])",
             R"({"ae": )",
         })
        EXPECT_THROW(Supertonic3Config::decode(broken), std::runtime_error) << broken;
}

// The repository's files are written by Python's json module: a number held as a float is
// written "24000.0" even where it is whole, non-ASCII text as \u escapes, with indent=2 or
// sort_keys as the tool chose, and Windows tools put a byte-order mark first.
TEST(Supertonic3Config, ReadsTheConfigurationAsPythonWritesIt) {
    const std::string plain =
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})";
    // This comes from the decoder itself, so the loop proves only that the spellings agree. The
    // test above pins the actual numbers.
    const Supertonic3Config expected = Supertonic3Config::decode(plain);
    // 3.2e1 is 32. The second text reverses the order of sections and keys, and its unknown "name"
    // holds a surrogate pair that must parse although nothing uses it.
    const std::vector<std::string> written = {
        R"({"ae": {"sample_rate": 24000.0, "base_chunk_size": 256.0}, "ttl": {"chunk_compress_factor": 4.0, "latent_dim": 3.2e1}})",
        "{\n  \"ttl\": {\n    \"latent_dim\": 32,\n    \"chunk_compress_factor\": 4\n  },\n  \"ae\": {\n"
        "    \"base_chunk_size\": 256,\n    \"sample_rate\": 24000,\n    \"name\": \"caf\\u00e9 \\ud83d\\ude00\"\n  }\n}",
        "\xEF\xBB\xBF" + plain,
    };
    for (const std::string& text : written) EXPECT_EQ(Supertonic3Config::decode(text), expected) << text;

    // A fraction is no sample rate, and no whole number past 64 bits is cut to one.
    for (const char* broken : {
             R"({"ae": {"sample_rate": 24000.5, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
             R"({"ae": {"sample_rate": 1e300, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
             R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": NaN}})",
         })
        EXPECT_THROW(Supertonic3Config::decode(broken), std::runtime_error) << broken;
}

TEST(Supertonic3VoiceStyle, ReadsStylesAsPythonWritesThem) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    // json.dump(style, f, indent=2) of shapes held as floats, values written "1e-05" and
    // "-0.0" as repr writes them.
    auto document = nlohmann::json::parse(voiceStyleData().encode());
    // Doubles are dumped with their ".0", so the file really holds 1.0, 50.0 and 256.0 and not
    // integers.
    document["style_ttl"]["dims"] = {1.0, 50.0, 256.0};
    document["style_dp"]["dims"] = {1.0, 8.0, 16.0};
    document["style_ttl"]["data"][0][0][0] = 1e-05;
    document["style_ttl"]["data"][0][0][1] = -0.0;
    writeText(folder / "F1.json", document.dump(2));
    const auto style = Supertonic3VoiceStyle::load(folder / "F1.json");
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
    std::vector<float> expected = fixtureStyle().ttlValues;
    // The nested data is flattened row by row, so [0][0][0] and [0][0][1] are the first two
    // values.
    expected[0] = 1e-05f, expected[1] = -0.0f;
    EXPECT_EQ(style.ttlValues, expected);
    EXPECT_EQ(style.dpValues, fixtureStyle().dpValues);

    // A fractional size is refused while decoding, never cut to the expected one.
    document["style_dp"]["dims"] = {1.0, 8.5, 16.0};
    writeText(folder / "F2.json", document.dump(2));
    // A try block instead of EXPECT_THROW, because the kind and message are examined as well.
    // ADD_FAILURE is reached only if nothing was thrown.
    try {
        Supertonic3VoiceStyle::load(folder / "F2.json");
        ADD_FAILURE() << "a fractional size loaded";
    } catch (const Supertonic3Error& error) {
        // Cut to 8, the size would match [1, 8, 16] and the file would load. The kind is a load
        // failure and not a shape mismatch, because decoding stops before shapes are compared.
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
        EXPECT_NE(std::string(error.what()).find("'dims' in 'style_dp' holds a value that is not an integer"), std::string::npos)
            << error.what();
    }
}

TEST(Supertonic3VoiceStyle, LoadsAndChecksTheShapes) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();

    writeText(folder / "M2.json", voiceStyleData().encode());
    const auto style = Supertonic3VoiceStyle::load(folder / "M2.json");
    // The name comes from the file name without its extension, not from the JSON.
    EXPECT_EQ(style.name, "M2");
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));
    // 1 x 50 x 256 = 12800 values, and 1 x 8 x 16 = 128 below.
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(style.dpValues.size(), 128u);
    EXPECT_EQ(style.ttlValues, fixtureStyle().ttlValues);
    EXPECT_EQ(style.dpValues, fixtureStyle().dpValues);

    // Two extensions: only the last goes.
    writeText(folder / "voice.v2.json", voiceStyleData().encode());
    EXPECT_EQ(Supertonic3VoiceStyle::load(folder / "voice.v2.json").name, "voice.v2");

    // 49 rows of data with the right dims loads; the synthesizer rejects the count later.
    auto short49 = voiceStyleData();
    // Removes the last of the 50 rows but leaves dims at [1, 50, 256], so 49 x 256 = 12544 values
    // remain. The loader compares the declared dims, not the count.
    short49.styleTtl.data[0].pop_back();
    writeText(folder / "short.json", short49.encode());
    EXPECT_EQ(Supertonic3VoiceStyle::load(folder / "short.json").ttlValues.size(), 12544u);

    struct Case {
        const char* name;
        Supertonic3VoiceStyleData data;
        std::string expected;
    };
    // In "both" the two shapes are wrong, yet the message names style_ttl: it is checked first and
    // the first mismatch ends the load. Changing the order of the checks would break this case.
    const std::vector<Case> cases = {
        {"ttl", voiceStyleData({50, 256}), "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {"dp", voiceStyleData({1, 50, 256}, {1, 8}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8]"},
        {"both", voiceStyleData({1, 50, 255}, {1, 8}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 255]"},
    };
    for (const auto& c : cases) {
        const fs::path file = folder / (std::string(c.name) + ".json");
        writeText(file, c.data.encode());
        try {
            Supertonic3VoiceStyle::load(file);
            ADD_FAILURE() << c.name;
        } catch (const Supertonic3Error& error) {
            // These dims are valid integers in valid JSON, so the file decodes and only the shape
            // check refuses it.
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleShapeMismatch);
            EXPECT_EQ(error.errorDescription(), c.expected);
        }
    }

    // Unreadable and undecodable files: told apart by the "decode: " prefix.
    auto document = nlohmann::json::parse(voiceStyleData().encode());
    // "type" has to be present, but its value is not checked: without it the file fails to decode,
    // and with arbitrary text it loads.
    document["style_dp"].erase("type");
    writeText(folder / "untyped.json", document.dump());
    document["style_dp"]["type"] = "anything at all";
    writeText(folder / "typed.json", document.dump());
    EXPECT_NO_THROW(Supertonic3VoiceStyle::load(folder / "typed.json"));
    // The data is nested two levels deep instead of three, and style_dp is empty, so this is a
    // decoding failure even though the ttl dims are right.
    writeText(folder / "twolevels.json", R"({"style_ttl": {"data": [[1.0]], "dims": [1, 50, 256], "type": "f"}, "style_dp": {}})");
    // "absent.json" is deliberately not written, which makes it the one case that fails on
    // reading.
    for (const char* name : {"untyped.json", "twolevels.json", "absent.json"}) {
        try {
            Supertonic3VoiceStyle::load(folder / name);
            ADD_FAILURE() << name;
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::voiceStyleLoadFailed) << name;
            const std::string prefix = "Supertonic3 voice style load failed at " + (folder / name).string() + ": ";
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the prefix, full path included.
            EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
            const bool decodeFailure = std::string(error.what()).find(": decode: ") != std::string::npos;
            // True on both sides for the two files that exist but do not decode, false on both for
            // the absent one.
            EXPECT_EQ(decodeFailure, std::string(name) != "absent.json") << error.what();
        }
    }
}

// Two lookups with different rules: fromName accepts "f4" and "F4" alike, while fromRawValue takes
// only the exact "F4". Both give an empty result for an unknown voice and do not fall back to the
// default.
TEST(Supertonic3Voice, MatchesRawValuesAndNames) {
    std::vector<std::string> raw;
    for (const auto voice : Supertonic3Voice::allCases()) raw.push_back(voice.rawValue());
    // Compared as a vector, so the order of allCases counts too: F voices first, then M.
    EXPECT_EQ(raw, (std::vector<std::string>{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"}));
    EXPECT_EQ(Supertonic3Voice::defaultVoice(), Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::m2).fileName(), "voice_styles/M2.json");
    EXPECT_EQ(Supertonic3Voice::fromName("f4"), Supertonic3Voice(Supertonic3Voice::f4));
    EXPECT_EQ(Supertonic3Voice::fromName("F4"), Supertonic3Voice(Supertonic3Voice::f4));
    EXPECT_FALSE(Supertonic3Voice::fromRawValue("f4"));
    EXPECT_FALSE(Supertonic3Voice::fromName("m6"));
    EXPECT_FALSE(Supertonic3Voice::fromRawValue("X1"));

    std::vector<std::string> levels;
    for (const auto q : Supertonic3Quantization::allCases()) levels.push_back(q.rawValue());
    EXPECT_EQ(levels, (std::vector<std::string>{"int8", "int6", "int4"}));
    EXPECT_EQ(Supertonic3Quantization::fromRawValue("int6"), Supertonic3Quantization(Supertonic3Quantization::int6));
    // Quantization levels are matched with exact case, like the raw values of voices.
    EXPECT_FALSE(Supertonic3Quantization::fromRawValue("INT6"));
}

// The variant joins a prefix for the mode, "dyn" or "ane", to the raw quantization value, so
// renaming a level also changes what is downloaded. The fp16 option has no quantization level and
// gives no variant, which callers must handle.
TEST(Supertonic3VectorEstimator, NamesItsDownloadVariant) {
    using VE = Supertonic3VectorEstimator;
    using Q = Supertonic3Quantization;
    const std::vector<std::pair<VE, std::optional<std::string>>> options = {
        {VE::dynamic(Q::int8), "dyn-int8"},     {VE::dynamic(Q::int6), "dyn-int6"},     {VE::dynamic(Q::int4), "dyn-int4"},
        {VE::aneBucketed(Q::int8), "ane-int8"}, {VE::aneBucketed(Q::int6), "ane-int6"}, {VE::aneBucketed(Q::int4), "ane-int4"},
        {VE::fp16Dynamic(), std::nullopt},
    };
    for (const auto& [option, variant] : options) EXPECT_EQ(option.downloadVariant(), variant) << option.description();
    EXPECT_EQ(VE::defaultOption(), VE::aneBucketed(Q::int4));
    // Equality has to look at both parts: this pair differs only in the level, the next only in
    // the mode.
    EXPECT_FALSE(VE::aneBucketed(Q::int8) == VE::aneBucketed(Q::int4));
    EXPECT_FALSE(VE::dynamic(Q::int8) == VE::aneBucketed(Q::int8));
    EXPECT_TRUE(VE::fp16Dynamic() == VE::fp16Dynamic());
}

} // namespace
} // namespace kelvane::testing
