// The Nemotron streaming geometry: chunk sizes, the two default sets, the "metadata.json"
// reader and its refusals, and the mel front end's frame layout.
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::TempDir;

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// constructor opens the path. Every call replaces the same "metadata.json"; a test that needs two
// settings reads them one after the other.
NemotronStreamingConfig readStreamingConfig(const TempDir& dir, const std::string& text) {
    const fs::path path = dir.file("metadata.json");
    std::ofstream(path, std::ios::trunc) << text;
    return NemotronStreamingConfig(path);
}

// Rows are matched to allCases() by position, so the order 2240, 1120, 560 is part of what is
// checked, along with the way back from a number to its size.
TEST(NemotronChunkSize, ThreeLengthsWithTheirRepositoriesAndFolders) {
    ASSERT_EQ(NemotronChunkSize::allCases().size(), 3u);
    const std::vector<std::tuple<int, Repo, std::string, std::string>> rows{
        {2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
        {1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
        {560, Repo::nemotronStreaming560, "nemotron_coreml_560ms", "nemotron-streaming/560ms"}};
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& [ms, repo, subdirectory, folder] = rows[k];
        const NemotronChunkSize size = NemotronChunkSize::allCases()[k];
        EXPECT_EQ(size.rawValue(), ms);
        EXPECT_EQ(NemotronChunkSize::fromRawValue(ms), size);
        EXPECT_EQ(size.repo(), repo);
        EXPECT_EQ(size.subdirectory(), subdirectory);
        EXPECT_EQ(size.repo().folderName(), folder);
    }
    // fromRawValue takes exact lengths only: neither the sign is dropped (-560) nor a nearby or
    // scaled number (2000, 5600) moved to a known one.
    for (const std::int64_t other : {0, 2000, -560, 5600}) EXPECT_FALSE(NemotronChunkSize::fromRawValue(other)) << other;
}

TEST(NemotronStreamingConfig, TheNoArgumentSetIs2240MsAndTheReaderFallsBackTo1120Ms) {
    const NemotronStreamingConfig defaults;
    EXPECT_EQ(defaults.chunkMelFrames, 224);
    EXPECT_EQ(defaults.chunkMs, 2240);
    // The encoder input is the chunk's new frames plus the 9 cached ones: 224 + 9 = 233.
    EXPECT_EQ(defaults.totalMelFrames, 233);
    // Samples follow from the mel frames at a hop of 160: 224 x 160 = 35840, which is 2240 ms at
    // 16 kHz.
    EXPECT_EQ(defaults.chunkSamples(), 35840);

    TempDir dir;
    // An empty object is a valid file. Its fallbacks are those of the 1120 ms chunk, not of the
    // no-argument constructor: 112 + 9 = 121 frames and 112 x 160 = 17920 samples.
    const NemotronStreamingConfig empty = readStreamingConfig(dir, "{}");
    EXPECT_EQ(empty.chunkMelFrames, 112);
    EXPECT_EQ(empty.chunkMs, 1120);
    EXPECT_EQ(empty.totalMelFrames, 121);
    EXPECT_EQ(empty.chunkSamples(), 17920);
    // Everything else is the same in both sets.
    for (const NemotronStreamingConfig* config : {&defaults, &empty}) {
        EXPECT_EQ(config->sampleRate, 16000);
        EXPECT_EQ(config->melFeatures, 128);
        EXPECT_EQ(config->preEncodeCache, 9);
        EXPECT_EQ(config->vocabSize, 1024);
        EXPECT_EQ(config->blankIdx, 1024);
        EXPECT_EQ(config->encoderDim, 1024);
        EXPECT_EQ(config->decoderHidden, 640);
        EXPECT_EQ(config->decoderLayers, 2);
        EXPECT_EQ(config->cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
        EXPECT_EQ(config->cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
    }
}

TEST(NemotronStreamingConfig, IntegralNumbersAreTakenAndEveryOtherValueFallsBack) {
    TempDir dir;
    // The 560 ms file: its three keys, the fallbacks for the rest.
    const auto ms560 = readStreamingConfig(dir, R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560})");
    EXPECT_EQ(ms560.chunkMelFrames, 56);
    EXPECT_EQ(ms560.totalMelFrames, 65);
    EXPECT_EQ(ms560.chunkMs, 560);
    // 56 frames x 160 samples = 8960, or 560 ms at 16 kHz.
    EXPECT_EQ(ms560.chunkSamples(), 8960);
    EXPECT_EQ(ms560.melFeatures, 128);
    EXPECT_EQ(ms560.preEncodeCache, 9);
    EXPECT_EQ(ms560.blankIdx, 1024);

    // One key alone describes the 560 ms chunk: its length and encoder input follow it, and
    // the 9 frames ahead are fixed, whatever "pre_encode_cache" says.
    const auto only = readStreamingConfig(dir, R"({"chunk_mel_frames": 56})");
    EXPECT_EQ(only.chunkSamples(), 8960);
    EXPECT_EQ(only.chunkMs, 560);
    EXPECT_EQ(only.totalMelFrames, 65);
    const auto withCache = readStreamingConfig(dir, R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})");
    // Still 56 + 9 = 65; adding the file's own cache of 4 would have given 60.
    EXPECT_EQ(withCache.totalMelFrames, 65);
    EXPECT_EQ(withCache.preEncodeCache, 4);
    // Keys that are present win over the derived values: 56 frames alone would give 560 ms and 65
    // frames, but 600 and 70 are kept as written.
    const auto explicitKeys = readStreamingConfig(dir, R"({"chunk_mel_frames": 56, "chunk_ms": 600, "total_mel_frames": 70})");
    EXPECT_EQ(explicitKeys.chunkMs, 600);
    EXPECT_EQ(explicitKeys.totalMelFrames, 70);

    struct Case {
        const char* value;
        std::int64_t expected;
    };
    // What counts is the value, not the spelling: 56.0 and 5.6e1 are whole and give 56, while
    // 56.5, a string, a boolean, null and an array give the fallback 112. -3 comes through
    // unchanged because reading does not judge the range; requireUsable does that later.
    for (const Case c :
         {Case{"56", 56}, Case{"56.0", 56}, Case{"5.6e1", 56}, Case{"56.5", 112}, Case{"\"56\"", 112}, Case{"true", 112},
          Case{"null", 112}, Case{"[56]", 112}, Case{"-3", -3}, Case{"9223372036854775807", 9223372036854775807}}) {
        // The value is spliced in as raw text, so the parser sees exactly the spelling in the
        // table.
        EXPECT_EQ(readStreamingConfig(dir, std::string(R"({"chunk_mel_frames": )") + c.value + "}").chunkMelFrames, c.expected)
            << c.value;
    }
    // The blank index does not follow the vocabulary: with vocab_size 2000 in the same file it is
    // still 1024. Unknown keys are passed over.
    EXPECT_EQ(readStreamingConfig(dir, R"({"blank_idx": "1024", "vocab_size": 2000.0, "unknown": [1]})").blankIdx, 1024);
    EXPECT_EQ(readStreamingConfig(dir, R"({"vocab_size": 2000.0})").vocabSize, 2000);

    struct ShapeCase {
        const char* value;
        std::vector<std::int64_t> expected;
    };
    const std::vector<std::int64_t> fallback{1, 24, 70, 1024};
    // A shape is taken whole or not at all: one fraction or string among the elements brings back
    // the entire fallback. The number of extents is not checked here, so three elements and even
    // the empty list are accepted; requireUsable refuses the empty one.
    for (const ShapeCase& c :
         {ShapeCase{"[1, 2, 3, 4]", {1, 2, 3, 4}}, ShapeCase{"[1, 2.0, 3]", {1, 2, 3}}, ShapeCase{"[1, 2.5]", fallback},
          ShapeCase{"[1, \"2\"]", fallback}, ShapeCase{"7", fallback}, ShapeCase{"[]", {}}}) {
        EXPECT_EQ(readStreamingConfig(dir, std::string(R"({"cache_channel_shape": )") + c.value + "}").cacheChannelShape, c.expected)
            << c.value;
    }
}

// A number that is a whole number but beyond 64 bits is no "other value" taking the
// fallback, nor a value wrapped into range: both readers refuse it, naming the key and the
// number as the file writes it.
TEST(NemotronStreamingConfig, WholeNumbersBeyond64BitsAreRefusedWithTheirKeyAndTextInBothReaders) {
    TempDir dir;
    const fs::path path = dir.file("metadata.json");
    struct Case {
        const char* json;
        const char* refused; // "<key> <text>"
    };
    // The limits are chosen where a check on the parsed number goes wrong. -9223372036854775809
    // does not fit 64 bits, is parsed as a double and rounds to -2^63, which looks in range.
    // 9223372036854775808.0 is 2^63, the same double that the largest 64-bit integer rounds to, so
    // comparing with "not greater" would let it pass. The expected text keeps the file's spelling,
    // such as the capital E in 9.3E18.
    const Case cases[] = {
        {R"({"total_mel_frames": 18446744073709551615})", "total_mel_frames 18446744073709551615"},
        {R"({"decoder_hidden": 18446744073709551615})", "decoder_hidden 18446744073709551615"},
        {R"({"chunk_mel_frames": 9223372036854775808})", "chunk_mel_frames 9223372036854775808"},
        {R"({"chunk_mel_frames": -9223372036854775809})", "chunk_mel_frames -9223372036854775809"},
        {R"({"encoder_dim": 100000000000000000000000})", "encoder_dim 100000000000000000000000"},
        {R"({"chunk_ms": 1e300})", "chunk_ms 1e300"},
        {R"({"blank_idx": 9.3E18})", "blank_idx 9.3E18"},
        {R"({"sample_rate": 9223372036854775808.0})", "sample_rate 9223372036854775808.0"},
        // In an array, after an element that is no number, and in the multilingual maps.
        {R"({"cache_channel_shape": [1, 24, 18446744073709551616, 1024]})", "cache_channel_shape 18446744073709551616"},
        {R"({"cache_time_shape": ["1", 2e19]})", "cache_time_shape 2e19"},
    };
    // These keys are tried with the multilingual reader alone. For a number inside a map the
    // message names the outer key, prompt_dictionary, and not the entry "de".
    const Case multilingualOnly[] = {
        {R"({"prompt_dictionary": {"en": 3, "de": 18446744073709551615}})", "prompt_dictionary 18446744073709551615"},
        {R"({"lang_tag_token_ids": [5, 1e19]})", "lang_tag_token_ids 1e19"},
        {R"({"num_prompts": 18446744073709551615})", "num_prompts 18446744073709551615"},
    };
    // Returns the refusal's message, or "accepted" when nothing was thrown, so that a file wrongly
    // taken shows up as a plain text mismatch. An exception of another type is not caught and
    // fails the test.
    const auto refusal = [&](const std::function<void()>& read) {
        try {
            read();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            return error.message();
        }
        return std::string("accepted");
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.json;
        EXPECT_EQ(refusal([&] { NemotronStreamingConfig config(path); }), std::string("Invalid metadata.json: ") + c.refused)
            << c.json;
        // The multilingual reader gets the same file and must refuse the same key and number; only
        // the prefix of the message differs.
        EXPECT_EQ(refusal([&] { NemotronMultilingualStreamingConfig config(path); }),
                  std::string("Invalid multilingual metadata.json: ") + c.refused)
            << c.json;
    }
    for (const Case& c : multilingualOnly) {
        std::ofstream(path, std::ios::trunc) << c.json;
        EXPECT_EQ(refusal([&] { NemotronMultilingualStreamingConfig config(path); }),
                  std::string("Invalid multilingual metadata.json: ") + c.refused)
            << c.json;
    }
    // The edges of the range are numbers like any other.
    std::ofstream(path, std::ios::trunc) << R"({"chunk_ms": 9223372036854775807, "sample_rate": -9223372036854775808})";
    // Neither value makes sense as a setting, yet construction succeeds: the constructor refuses
    // what it cannot represent, while the geometry is judged by validate and requireUsable.
    const NemotronStreamingConfig edges(path);
    EXPECT_EQ(edges.chunkMs, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(edges.sampleRate, std::numeric_limits<std::int64_t>::min());
}

// Three kinds of failure stay apart for the caller: valid JSON that is no object gives an
// ASRError, broken JSON the parser's own exception, and a missing file a filesystem error.
TEST(NemotronStreamingConfig, FilesThatAreNoObjectOrNoJsonOrMissingFail) {
    TempDir dir;
    for (const char* text : {"[1, 2]", "56", "\"metadata\"", "null"}) {
        try {
            readStreamingConfig(dir, text);
            // Reached only when the constructor did not throw; without it an accepted file would
            // pass the test silently.
            ADD_FAILURE() << text << " was accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), "Invalid metadata.json format");
        }
    }
    EXPECT_THROW(readStreamingConfig(dir, "{\"chunk_ms\": "), nlohmann::json::parse_error);
    EXPECT_THROW(NemotronStreamingConfig(dir.file("absent.json")), fs::filesystem_error);
}

TEST(NemotronStreamingConfig, GeometriesNoChunkCanUseAreRefusedWithTheirKeyAndValue) {
    // Starts from the 2240 ms set, which is usable, and applies one change, so a refusal can only
    // come from the changed field.
    const auto with = [](auto change) {
        NemotronStreamingConfig config;
        change(config);
        return config;
    };
    EXPECT_NO_THROW(NemotronStreamingConfig{}.requireUsable(128));
    EXPECT_NO_THROW(with([](auto& c) { c.totalMelFrames = 400; }).requireUsable(128)) << "room beyond a chunk's frames is usable";
    EXPECT_NO_THROW(with([](auto& c) { c.melFeatures = 80; }).validate()) << "only requireUsable knows the extractor's bands";
    struct Case {
        NemotronStreamingConfig config;
        std::int64_t bands;
        std::string message;
    };
    // Which key is named depends on the relation that breaks. A total of 8 is below the cache of
    // 9, so the total itself is at fault; a total of 232 leaves 232 - 9 = 223 places for 224 new
    // frames, so the chunk is named. A blank index of 2^40 fits the field's 64 bits but not 32.
    // Zero mel features are refused even when the extractor's bands are given as 0 too, so
    // equality alone is not enough.
    const std::vector<Case> cases{
        {with([](auto& c) { c.totalMelFrames = 8; }), 128, "total_mel_frames 8"},
        // The new frames of a chunk beyond what the encoder input holds after the cache would
        // never reach the encoder.
        {with([](auto& c) { c.totalMelFrames = 9; }), 128,
         "chunk_mel_frames 224 (the encoder input holds 0 after the pre-encode cache)"},
        {with([](auto& c) { c.totalMelFrames = 232; }), 128,
         "chunk_mel_frames 224 (the encoder input holds 223 after the pre-encode cache)"},
        {with([](auto& c) { c.decoderLayers = 0; }), 128, "decoder_layers 0"},
        {with([](auto& c) { c.decoderHidden = -640; }), 128, "decoder_hidden -640"},
        {with([](auto& c) { c.melFeatures = 80; }), 128, "mel_features 80"},
        {with([](auto& c) { c.melFeatures = 0; }), 0, "mel_features 0"},
        {with([](auto& c) { c.chunkMelFrames = 0; }), 128, "chunk_mel_frames 0"},
        {with([](auto& c) { c.preEncodeCache = -1; }), 128, "pre_encode_cache -1"},
        {with([](auto& c) { c.blankIdx = 1LL << 40; }), 128, "blank_idx 1099511627776"},
        {with([](auto& c) {
             c.cacheChannelShape = {1, 0, 70, 1024};
         }),
         128, "cache_channel_shape [1, 0, 70, 1024]"},
        {with([](auto& c) {
             c.cacheTimeShape = {1, -24, 1024, 8};
         }),
         128, "cache_time_shape [1, -24, 1024, 8]"},
        {with([](auto& c) { c.cacheTimeShape = {}; }), 128, "cache_time_shape []"},
        {with([](auto& c) {
             // Both extents are positive, but their product is 2^62 elements; at four bytes each
             // that would be 2^64 bytes, more than 64 bits can count.
             c.cacheChannelShape = {1LL << 31, 1LL << 31};
         }),
         128, "cache_channel_shape [2147483648, 2147483648]"},
    };
    for (const Case& c : cases) {
        try {
            c.config.requireUsable(c.bands);
            ADD_FAILURE() << c.message << " was accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            // The prefix is that of the file reader, although these settings were changed in
            // memory.
            EXPECT_EQ(error.message(), "Invalid metadata.json: " + c.message);
        }
    }
}

// The whole string is compared, so adding, renaming or reordering a setting in the description
// means changing this text as well.
TEST(NemotronStreamingConfig, DescriptionNamesEverySetting) {
    EXPECT_EQ(NemotronStreamingConfig{}.description(),
              "NemotronStreamingConfig(sampleRate=16000, melFeatures=128, chunkMelFrames=224, chunkMs=2240, preEncodeCache=9, "
              "totalMelFrames=233, vocabSize=1024, blankIdx=1024, encoderDim=1024, decoderHidden=640, decoderLayers=2, "
              "cacheChannelShape=[1, 24, 70, 1024], cacheTimeShape=[1, 24, 1024, 8])");
}

TEST(NemotronMelExtractor, ChunksGiveOneFrameMoreThanTheirMelFramesBandByBand) {
    const NemotronMelExtractor extractor = NemotronMelExtractor::standard(128);
    EXPECT_EQ(extractor.hopLength, 160);
    EXPECT_EQ(extractor.mel->nFFT(), 512);
    EXPECT_EQ(extractor.mel->winLength(), 400);
    EXPECT_FALSE(extractor.mel->windowPeriodic());
    EXPECT_FLOAT_EQ(extractor.mel->preemph(), 0.97f);
    // Half the sample rate of 16000, the highest frequency the audio can hold.
    EXPECT_FLOAT_EQ(extractor.mel->fMax(), 8000.0f);
    // Frames are samples / 160 + 1: 35840 / 160 = 224 gives 225, 8960 / 160 = 56 gives 57, and no
    // samples still give 1.
    for (const auto& [samples, frames] :
         std::vector<std::pair<std::size_t, std::int64_t>>{{35840, 225}, {17920, 113}, {8960, 57}, {0, 1}}) {
        std::vector<float> audio(samples);
        for (std::size_t n = 0; n < samples; ++n) audio[n] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(n)));
        const auto mel = extractor.melSpectrogram(audio);
        EXPECT_EQ(mel.shape(), (std::vector<std::int64_t>{1, 128, frames})) << samples;
        // The same values as the front end's band-major form, started from a previous sample
        // of 0 and padded with zeros.
        const auto flat = extractor.mel->computeFlat(audio, 0.0f);
        ASSERT_EQ(static_cast<std::int64_t>(flat.mel.size()), 128 * frames);
        // The comparison is exact and needs no reordering: with a leading extent of 1, the shape
        // [1, 128, frames] in row-major order is the band-major layout of the flat form.
        EXPECT_EQ(mel.toFloats(), flat.mel) << samples;
    }
    const auto silent = extractor.melSpectrogram({});
    for (const float value : silent.toFloats()) EXPECT_EQ(value, 0.0f) << "empty audio gives one zero frame";
}

TEST(NemotronMelExtractor, EveryChunkStartsFromSilenceWhateverCameBefore) {
    const NemotronMelExtractor extractor = NemotronMelExtractor::standard(128);
    // 8960 samples give 57 frames, the stride used to index the bands at the end of this test.
    std::vector<float> chunk(8960, 0.25f);
    const auto alone = extractor.melSpectrogram(chunk).toFloats();
    std::vector<float> other(8960, -0.9f);
    extractor.melSpectrogram(other);
    // The chunk of -0.9 in between must leave no trace. Were its last sample kept for the
    // pre-emphasis, the first value here would be 0.25 + 0.97 x 0.9 = 1.123 instead of 0.25, and
    // the exact comparison would fail.
    EXPECT_EQ(extractor.melSpectrogram(chunk).toFloats(), alone);
    // Padding with zeros, not a reflection: a constant chunk's first frame (centred on
    // sample 0) sees the jump from silence, so a high band holds more energy there than in
    // the middle of the chunk (band b, frame f at b x 57 + f).
    EXPECT_GT(alone[100 * 57 + 0], alone[100 * 57 + 28] + 5.0f);
}

} // namespace
} // namespace kelvane
