// The English Nemotron streaming recognizer on generated 560 ms model sets: audio made of
// 80 ms tones, each tone a code the joint turns into a scripted token, so transcripts and
// token timings are known before decoding.
#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/EouRecognizerHarness.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/NemotronOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/support/Subprocess.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using eou_oracle::doubleCode;
using eou_oracle::silence;
using eou_oracle::unknownCode;
using eou_oracle::wordToken;
using eou_test::ModelTap;
using eou_test::pcm;
using eou_test::tapped;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelError;
using tolvek::ml::MLMultiArray;
using tolvek::testing::TempDir;

// These three constants are initialized in the order they stand, and the two below read this one.
const nemotron_oracle::Geometry geometry = nemotron_oracle::small();
const int slotsPerChunk = geometry.slotsPerChunk();       // 7
// Seven slots of 80 ms at 16 kHz: 7 x 1280 samples.
const std::size_t chunkSamples = geometry.chunkSamples(); // 8960

using eou_oracle::suffix;
using eou_oracle::word;

// Which folder to generate: a regular one, one without metadata.json, or one whose encoder puts
// out zeros. The numeric value becomes a folder name in oracleFolder().
enum class Set { standard, noMetadata, zeroEncoder };

// The generated folder of a kind, written once per process.
fs::path oracleFolder(Set set = Set::standard) {
    // Static, so the folders last until the process ends and are shared by the tests. A test that
    // changes a file has to work on its own copy.
    static TempDir root;
    static std::mutex mutex;
    static std::map<Set, fs::path> folders;
    // Held while a set is written too, so a second caller waits for the finished folder instead of
    // finding half of it.
    std::lock_guard lock(mutex);
    auto found = folders.find(set);
    if (found == folders.end()) {
        // The path ends as a model cache's does, also for the set with the 2240 ms geometry; the
        // number in front keeps the kinds apart.
        const fs::path folder = fs::path(root.path()) / std::to_string(static_cast<int>(set)) / "nemotron-streaming" / "560ms";
        // Without metadata the recognizer keeps the 2240 ms geometry, whose caches and decoder
        // state are the real model's: that set has them too.
        nemotron_oracle::writeModelSet(folder, set == Set::noMetadata ? nemotron_oracle::real() : geometry,
                                       {true, set != Set::noMetadata, set == Set::zeroEncoder});
        found = folders.emplace(set, folder).first;
    }
    return found->second;
}

// The standard set's models, loaded once per process; the fused model only when asked for.
StreamingNemotronModels oracleModels(bool fused = false) {
    // Initialized once, on first use, with the fused model included; leaving that one out happens
    // on the copy below.
    static const StreamingNemotronModels models = [] {
        const fs::path folder = oracleFolder();
        StreamingNemotronModels loaded;
        loaded.encoder = MLModel::load(folder / ModelNames::NemotronStreaming::encoderInt8File);
        loaded.decoder = MLModel::load(folder / ModelNames::NemotronStreaming::decoderFile);
        loaded.joint = MLModel::load(folder / ModelNames::NemotronStreaming::jointFile);
        loaded.decoderJoint = MLModel::load(folder / ModelNames::NemotronStreaming::decoderJointFile);
        loaded.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::NemotronStreaming::tokenizer);
        return loaded;
    }();
    // A copy of the struct, so dropping or replacing one of its models leaves the shared set as it
    // was.
    StreamingNemotronModels result = models;
    if (!fused) result.decoderJoint = nullptr;
    return result;
}

// Reads the standard set's metadata.json, the same file loadModelsFrom() would read from that
// folder.
NemotronStreamingConfig smallConfig() { return NemotronStreamingConfig(oracleFolder() / ModelNames::NemotronStreaming::metadata); }

// A recognizer ready to decode 560 ms chunks. A set of loaded models carries no metadata, so
// without setConfig() the manager would stay at its 2240 ms geometry. Loading runs the encoder
// once as a probe, which is why encoder taps below see the first real chunk as call 2.
std::unique_ptr<StreamingNemotronAsrManager> recognizer(StreamingNemotronModels models = oracleModels()) {
    auto manager = std::make_unique<StreamingNemotronAsrManager>(tolvek::ml::MLModelConfiguration{}, NemotronChunkSize::ms560);
    manager->setConfig(smallConfig());
    manager->loadModels(std::move(models));
    return manager;
}

void append(StreamingNemotronAsrManager& manager, const std::vector<float>& audio) {
    manager.appendAudio(pcm(audio.data(), audio.size()));
}

// What a stream gave.
struct StreamResult {
    // Read before finishing, because finishing empties the running list.
    std::vector<TokenTiming> timings; // after the chunk loop
    // Stays empty when no chunk gave a token, since the callback is then not called.
    std::string partial;              // the last partial transcript reported
    std::string finished;
    std::vector<TokenTiming> finishTimings;
    int processedChunks = 0;
    // Compares the state before finish and the chunk count as well as the final text, so equal
    // streams also did the same work at the same stage.
    bool operator==(const StreamResult&) const = default;
};

// Found by GoogleTest through the argument's namespace, so a failed comparison prints a summary
// instead of raw bytes.
void PrintTo(const StreamResult& result, std::ostream* out) {
    *out << result.timings.size() << " timings, " << result.processedChunks << " chunks, finished \"" << result.finished << "\"";
}

// Feeds `audio` in pieces of the given sizes (cycled; empty: all at once), running the chunk
// loop after each, then finishWithTokenTimings(). A call that throws is repeated when `retry`
// is set (up to three times).
StreamResult stream(StreamingNemotronAsrManager& manager, const std::vector<float>& audio, const std::vector<std::size_t>& pieces = {},
                    bool retry = false) {
    StreamResult result;
    // The callback refers to the local result and is therefore taken off again before returning.
    manager.setPartialCallback([&](const std::string& transcript) { result.partial = transcript; });
    // Runs the call at most four times: tries counts 0 to 3, and a failure at 3 is thrown on.
    // Without retry the first failure is.
    const auto attempt = [&](const std::function<void()>& call) {
        for (int tries = 0;; ++tries) {
            try {
                return call();
            } catch (...) {
                if (!retry || tries == 3) throw;
            }
        }
    };
    std::size_t at = 0;
    for (std::size_t k = 0; at < audio.size(); ++k) {
        // The last piece is cut to what is left. Sizes have to be above zero for the position to
        // advance; {8959, 1} gives 8959, 1, 8959, 1 and so on.
        const std::size_t size = pieces.empty() ? audio.size() : std::min(pieces[k % pieces.size()], audio.size() - at);
        // Appending stays outside the retry: repeating it would buffer the same samples twice.
        manager.appendAudio(pcm(audio.data() + at, size));
        at += size;
        attempt([&] { manager.processBufferedAudio(); });
    }
    result.timings = manager.getTokenTimings();
    // The tie is assigned after the call has returned, so a failed attempt leaves the result's
    // fields alone.
    attempt([&] { std::tie(result.finished, result.finishTimings) = manager.finishWithTokenTimings(); });
    result.processedChunks = manager.processedChunks();
    manager.setPartialCallback({});
    return result;
}

// Rounds up, as finish pads a remainder into one more chunk: 12800 samples give (12800 + 8959) /
// 8960 = 2, 8960 give 1 and none give 0. Valid for a recognizer that starts at zero chunks.
int chunksAfterFinish(std::size_t samples) { return static_cast<int>((samples + chunkSamples - 1) / chunkSamples); }

// First element of a named input as a float. The input has to exist and hold an array; there is no
// check.
float first(const MLFeatureProvider& input, const std::string& name) {
    return static_cast<float>((*input.featureValue(name)->multiArrayValue())[0]);
}

// A recognizer is usable before loading for buffering, reading state and reset. Decoding calls
// have to fail with notInitialized instead of quietly doing nothing.
TEST(StreamingNemotronAsrManager, StartsUnloadedWithThe2240MsGeometry) {
    StreamingNemotronAsrManager manager;
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(manager.config(), NemotronStreamingConfig{});
    EXPECT_FALSE(manager.requestedChunkSize());
    EXPECT_EQ(manager.mlConfiguration().computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_TRUE(manager.getTokenTimings().empty());
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_EQ(manager.absoluteFrameBase(), 0);
    // Both constructor arguments are kept as given; the chunk size is a request and loads nothing
    // by itself.
    const StreamingNemotronAsrManager given(tolvek::ml::MLModelConfiguration{tolvek::ml::MLComputeUnits::cpuOnly},
                                            NemotronChunkSize::ms560);
    EXPECT_EQ(given.mlConfiguration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(given.requestedChunkSize(), NemotronChunkSize::ms560);

    // Nothing decodes before loading; appending works and reset needs no models.
    const auto audio = eou_oracle::render(std::vector<int>(7, word(0)));
    // These 8960 samples are less than one chunk of the default geometry, 35840. The calls below
    // fail all the same, so missing models are noticed before the fill level matters.
    append(manager, audio);
    for (const auto& call : std::vector<std::function<void()>>{[&] { manager.processBufferedAudio(); }, [&] { manager.finish(); },
                                                               [&] { manager.process(pcm(audio.data(), 10)); }}) {
        try {
            call();
            ADD_FAILURE() << "decoded without models";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
        }
    }
    // The caches can be made from the configuration alone.
    EXPECT_NO_THROW(manager.reset());
}

// Follows two chunks through the encoder and compares each mel value with a spectrogram computed
// here. The comparison is exact, so the framing, the cache and the order of bands all have to
// match.
TEST(StreamingNemotronAsrManager, LoadsTheFolderWithItsMetadataAndFeedsTheEncoderTheChunkGeometry) {
    StreamingNemotronAsrManager manager(tolvek::ml::MLModelConfiguration{}, NemotronChunkSize::ms560);
    // Takes the geometry from the folder's metadata, which is why no setConfig() is needed here.
    manager.loadModelsFrom(oracleFolder());
    EXPECT_EQ(manager.config(), smallConfig());
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");

    // Record every encoder and decoder input through tapped copies of the models.
    auto encoderTap = std::make_shared<ModelTap>();
    auto decoderTap = std::make_shared<ModelTap>();
    std::vector<std::vector<float>> mels;
    std::vector<float> cacheLens, tokens;
    // Called before each prediction. The mel input is copied out as floats, so the record does not
    // depend on the recognizer's buffers.
    encoderTap->before = [&](int, const MLFeatureProvider& input) {
        mels.push_back(input.featureValue("mel")->multiArrayValue()->toFloats());
        cacheLens.push_back(first(input, "cache_len"));
        // 9 cached frames and 56 new ones. The count is the same for a stream's first chunk, whose
        // cache is zeros.
        EXPECT_EQ(first(input, "mel_length"), 65.0f);
    };
    decoderTap->before = [&](int, const MLFeatureProvider& input) { tokens.push_back(first(input, "token")); };
    StreamingNemotronModels models = oracleModels();
    models.encoder = tapped(models.encoder, encoderTap);
    models.decoder = tapped(models.decoder, decoderTap);
    // Loading again replaces the models and leaves the configuration read from the folder in
    // place.
    manager.loadModels(models);
    mels.clear(), cacheLens.clear(), tokens.clear(); // the probe's call

    std::vector<int> codes;
    // 14 slots, exactly two chunks, so nothing is left over for a padded third.
    for (int k = 0; k < 2 * slotsPerChunk; ++k) codes.push_back(word(k));
    const auto audio = eou_oracle::render(codes);
    append(manager, audio);
    manager.processBufferedAudio();
    // The indexing of mels[0] and mels[1] below depends on this count.
    ASSERT_EQ(mels.size(), 2u);
    EXPECT_EQ(cacheLens, (std::vector<float>{1.0f, 2.0f})) << "the stream starts with a cache length of 1";
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens[0], 1024.0f) << "the first step is fed the blank";

    // Chunk 1: 9 zero frames, then its frames 0-55; chunk 2: frames 48-56 of chunk 1, then
    // its own frames 0-55 (band b, position j at b x 65 + j).
    const NemotronMelExtractor extractor = NemotronMelExtractor::standard(128);
    // A chunk's spectrogram comes from its own 8960 samples alone; what links it to the chunk
    // before is the cached frames, not shared audio.
    const std::vector<float> first(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    const std::vector<float> second(audio.begin() + static_cast<std::ptrdiff_t>(chunkSamples), audio.end());
    const auto s1 = extractor.melSpectrogram(first), s2 = extractor.melSpectrogram(second);
    // One frame more than the 56 a chunk feeds. The 57th is left out of its own chunk's input, yet
    // it is the last frame of the cache for the next one.
    ASSERT_EQ(s1.shape()[2], 57);
    for (std::int64_t b = 0; b < 128; ++b) {
        for (std::int64_t j = 0; j < 65; ++j) {
            // The arrays are flat, row by row: band 1, position 9 is element 1 x 65 + 9 = 74.
            const float one = mels[0][static_cast<std::size_t>(b * 65 + j)], two = mels[1][static_cast<std::size_t>(b * 65 + j)];
            ASSERT_EQ(one, j < 9 ? 0.0f : static_cast<float>(s1.at({0, b, j - 9}))) << "chunk 1, band " << b << ", position " << j;
            // Position 0 is frame 48 of chunk 1, position 8 its frame 56, position 9 frame 0 of
            // chunk 2 and position 64 its frame 55.
            ASSERT_EQ(two, static_cast<float>(j < 9 ? s1.at({0, b, 48 + j}) : s2.at({0, b, j - 9})))
                << "chunk 2, band " << b << ", position " << j;
        }
    }
}

// Calls the static helpers directly with tiny arrays whose values tell their own place: 103 is
// band 1, frame 3.
TEST(StreamingNemotronAsrManager, TheArrayFunctionsPlaceFramesByTheGeometryAndReadThroughStrides) {
    using tolvek::ml::MLMultiArrayDataType;
    // A geometry of 3 cached frames and 4 new ones, 7 in all, with two bands.
    NemotronStreamingConfig config;
    config.melFeatures = 2;
    config.preEncodeCache = 3;
    config.totalMelFrames = 7;
    // [1, 2, F] with value 100 b + f, stored with padded rows (row stride 16).
    const auto spectrogram = [](std::int64_t frames, std::vector<float>& storage) {
        // The padding is -1, so a helper that ignored the strides would bring a -1 into its
        // result.
        storage.assign(2 * 16, -1.0f);
        for (std::int64_t b = 0; b < 2; ++b)
            for (std::int64_t f = 0; f < frames; ++f) storage[static_cast<std::size_t>(b * 16 + f)] = static_cast<float>(100 * b + f);
        // Built on the caller's storage, with strides wider than the rows: band 1 starts at
        // element 16, not at the frame count.
        return MLMultiArray(storage.data(), {1, 2, frames}, MLMultiArrayDataType::float32, {32, 16, 1}, {});
    };
    std::vector<float> a, b;
    // Each array has its own vector, since filling one again would change the values under the
    // first.
    const MLMultiArray long6 = spectrogram(6, a), short2 = spectrogram(2, b);
    // Without a cache: 3 zero frames, then the first 4 of 6 frames.
    EXPECT_EQ(StreamingNemotronAsrManager::prependMelCache(long6, MLMultiArray(), config).toFloats(),
              (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 100, 101, 102, 103}));
    // A cache shorter than the pre-encode cache: the new frames still start at position 3.
    const MLMultiArray cache = StreamingNemotronAsrManager::extractMelCache(short2, config);
    // With two frames to take from, the cache has two; it is not filled up to three.
    EXPECT_EQ(cache.shape(), (std::vector<std::int64_t>{1, 2, 2}));
    // The cached values 0 and 1 stand at positions 0 and 1, position 2 stays zero, and the new
    // frames follow. Closing the gap would shift the new frames against the geometry.
    EXPECT_EQ(StreamingNemotronAsrManager::prependMelCache(long6, cache, config).toFloats(),
              (std::vector<float>{0, 1, 0, 0, 1, 2, 3, 100, 101, 0, 100, 101, 102, 103}));
    // The last 3 of 6 frames in both bands, packed without the padding.
    EXPECT_EQ(StreamingNemotronAsrManager::extractMelCache(long6, config).toFloats(), (std::vector<float>{3, 4, 5, 103, 104, 105}));
    // Encoder and decoder steps: one column of [1, D, T], any element type.
    MLMultiArray encoded({1, 3, 4}, MLMultiArrayDataType::int32);
    // Element [0, d, t] holds 4d + t, so step 2 is 2, 6 and 10.
    for (std::int64_t i = 0; i < 12; ++i) encoded.set(i, static_cast<double>(i));
    EXPECT_EQ(StreamingNemotronAsrManager::extractEncoderStep(encoded, 2).toFloats(), (std::vector<float>{2, 6, 10}));
    EXPECT_EQ(StreamingNemotronAsrManager::extractEncoderStep(encoded, 2).shape(), (std::vector<std::int64_t>{1, 3, 1}));
    // The first column. Read as if densely packed, band 1 would be element 6, which is padding
    // with -1; through the strides it is element 16, the value 100.
    EXPECT_EQ(StreamingNemotronAsrManager::sliceDecoderOutput(long6).toFloats(), (std::vector<float>{0, 100}));
}

// Separates the two ways of decoding: processBufferedAudio() takes full chunks and leaves the
// rest, finish takes the rest as well.
TEST(StreamingNemotronAsrManager, DecodesFullChunksOnlyAndFinishDrainsEverythingBuffered) {
    auto manager = recognizer();
    std::vector<int> codes;
    // Every third slot is silent, so the script has frames without a token in each chunk.
    for (int k = 0; k < 70; ++k) codes.push_back(k % 3 == 2 ? silence : word(k));
    const auto audio = eou_oracle::render(codes); // 89600 samples
    append(*manager, std::vector<float>(audio.begin(), audio.begin() + 8000));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 0) << "fewer samples than one chunk decode nothing";
    // Now 10000 samples are there: one chunk of 8960 is decoded and 1040 stay buffered.
    append(*manager, std::vector<float>(audio.begin() + 8000, audio.begin() + 10000));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);
    // The oracle is asked for one chunk, so tokens decoded too early would show as extra timings.
    EXPECT_EQ(manager->getTokenTimings(), nemotron_oracle::expect(codes, geometry, 1).timings);

    // 1040 + 79600 samples buffered: finish decodes all of them, the last chunk padded.
    append(*manager, std::vector<float>(audio.begin() + 10000, audio.begin() + 89600));
    // The buffer holds 80640 samples, which is 9 x 8960, so the count goes from 1 to 10.
    const auto [text, timings] = manager->finishWithTokenTimings();
    EXPECT_EQ(manager->processedChunks(), 10);
    const auto expected = nemotron_oracle::expect(codes, geometry, 10);
    EXPECT_EQ(text, expected.transcript);
    EXPECT_EQ(timings, expected.timings);
    // The finished utterance's timings stay readable here after the running list and the partial
    // transcript are emptied.
    EXPECT_EQ(manager->lastFinishTokenTimings(), expected.timings);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->getTokenTimings().empty());
    // An empty buffer is not padded: the count stays at 10.
    EXPECT_EQ(manager->finish(), "") << "nothing is left";
    EXPECT_EQ(manager->processedChunks(), 10);

    // A few samples are padded into one chunk.
    append(*manager, std::vector<float>(1040, 0.0f));
    // Silence gives no text, but its padded chunk counts. The counter runs on across finish.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->processedChunks(), 11);
}

// Covers the limit of ten tokens per frame, tokens without text, and timings that reach over
// several chunks. Each case is compared with the oracle, and the oracle's own numbers are then
// pinned down below.
TEST(StreamingNemotronAsrManager, TheFrameCapTheBlankFrameAndTokenTimings) {
    struct Case {
        const char* name;
        std::vector<int> codes;
        std::size_t tokens;
    };
    // 35 slots, five chunks.
    std::vector<int> late(5 * slotsPerChunk, silence);
    // Slot 4 x 7 + 3 = 31, so 31 frames have to be counted over four silent chunks before the
    // token.
    late[4 * slotsPerChunk + 3] = word(0); // frame 3 of the fifth chunk
    const std::vector<Case> cases{
        {"a frame that never answers blank gives 10 tokens", {doubleCode, silence}, 10},
        {"the next frame goes on from the tenth token", {doubleCode, doubleCode, silence}, 20},
        {"an unknown id has a timing but no text", {word(0), unknownCode, suffix(0)}, 3},
        {"a token after 28 frames", late, 1},
    };
    for (const Case& c : cases) {
        // A new recognizer for each case, since chunk and frame counts would otherwise carry over.
        auto manager = recognizer();
        const auto audio = eou_oracle::render(c.codes);
        const auto result = stream(*manager, audio);
        const auto expected = nemotron_oracle::expect(c.codes, geometry, chunksAfterFinish(audio.size()));
        // The literal count guards against the recognizer and the oracle sharing a mistake about
        // the cap.
        EXPECT_EQ(result.finishTimings.size(), c.tokens) << c.name;
        EXPECT_EQ(result.finishTimings, expected.timings) << c.name;
        EXPECT_EQ(result.finished, expected.transcript) << c.name;
    }
    // The double code's tokens cycle 900, 901, 902, ...: ten of them, then the next frame
    // continues the cycle.
    const auto expected = nemotron_oracle::expect({doubleCode, doubleCode}, geometry, 1);
    ASSERT_EQ(expected.ids.size(), 20u);
    // With a cycle of three starting at 900, index 9 is 900 again. Index 10 then has to be 901:
    // the next frame goes on from the last token and does not start the cycle anew.
    EXPECT_EQ(expected.ids[9], 900);
    EXPECT_EQ(expected.ids[10], 901);
    EXPECT_EQ(nemotron_oracle::expect({word(0), unknownCode}, geometry, 1).timings[1].token, "");

    auto manager = recognizer();
    stream(*manager, eou_oracle::render(late));
    const auto timing = nemotron_oracle::expect(late, geometry, 5).timings.at(0);
    // Frame 31 x 0.08 s = 2.48 s, and a token lasts one frame. The stream is compared with the
    // oracle in the cases above; here the oracle's timing is checked as a number.
    EXPECT_NEAR(timing.startTime, 2.48, 1e-9);
    EXPECT_NEAR(timing.endTime, 2.56, 1e-9);
    EXPECT_EQ(timing.token, eou_oracle::piece(wordToken(word(0))));
    EXPECT_EQ(timing.confidence, 1.0f);
}

// Watches the token and state fed to the decoder, which shows what a blank does: it ends the frame
// and leaves both as they were.
TEST(StreamingNemotronAsrManager, ABlankFrameKeepsTheDecoderStateAndAnEmptyEncoderOutputStillCounts) {
    auto decoderTap = std::make_shared<ModelTap>();
    auto encoderTap = std::make_shared<ModelTap>();
    std::vector<std::pair<float, float>> fed; // token and c_in of every decoder call
    decoderTap->before = [&](int, const MLFeatureProvider& input) { fed.emplace_back(first(input, "token"), first(input, "c_in")); };
    // Replaces the encoder's output on its third call. Call 1 is the load-time probe and call 2
    // the first chunk, so this is chunk 2.
    encoderTap->after = [&](int call, std::map<std::string, MLFeatureValue>& outputs) {
        if (call == 3)
            outputs.insert_or_assign("encoded", MLFeatureValue(MLMultiArray({1, 8, 0}, tolvek::ml::MLMultiArrayDataType::float32)));
    };
    StreamingNemotronModels models = oracleModels();
    models.decoder = tapped(models.decoder, decoderTap);
    models.encoder = tapped(models.encoder, encoderTap);
    auto manager = recognizer(models);
    int partials = 0;
    manager->setPartialCallback([&](const std::string&) { ++partials; });

    // Chunk 1 silent: every frame blank at its first step, fed the blank and zero state.
    append(*manager, eou_oracle::render(std::vector<int>(7, silence)));
    manager->processBufferedAudio();
    // One decoder step per silent frame. Nothing is cleared after loading, so the count also shows
    // that loading makes no decoder call.
    ASSERT_EQ(fed.size(), 7u);
    for (const auto& [token, c] : fed) EXPECT_EQ(std::make_pair(token, c), std::make_pair(1024.0f, 0.0f));
    EXPECT_EQ(partials, 0) << "no tokens, no callback";
    // The frame base moves by the encoder's frames, seven for a full chunk, whether or not they
    // gave tokens.
    EXPECT_EQ(manager->absoluteFrameBase(), 7);

    // Chunk 2 (encoder call 3) has no frames: nothing decoded, yet counted.
    fed.clear();
    append(*manager, eou_oracle::render(std::vector<int>(7, word(0))));
    manager->processBufferedAudio();
    EXPECT_TRUE(fed.empty());
    EXPECT_EQ(manager->processedChunks(), 2);
    // The two counters part here: the chunk is counted, while the frame base stays because the
    // output had no frames.
    EXPECT_EQ(manager->absoluteFrameBase(), 7);
    EXPECT_EQ(partials, 0);

    // Chunk 3: a word on its first frame; the first step still starts from the blank.
    append(*manager, eou_oracle::render({word(1), silence, silence, silence, silence, silence, silence}));
    manager->processBufferedAudio();
    ASSERT_GE(fed.size(), 2u);
    // No token has been emitted in two chunks, so the decoder is still at its start.
    EXPECT_EQ(fed[0], std::make_pair(1024.0f, 0.0f));
    // After a token is accepted, the next step gets that token and the state its own step put out.
    EXPECT_EQ(fed[1], std::make_pair(static_cast<float>(wordToken(word(1))), 1.0f)) << "the emitted token's state";
    EXPECT_EQ(partials, 1);
    ASSERT_EQ(manager->getTokenTimings().size(), 1u);
    // Frame 0 of this chunk is absolute frame 7, or 0.56 s. Had the empty chunk added seven frames
    // it would be 1.12 s.
    EXPECT_NEAR(manager->getTokenTimings()[0].startTime, 7 * 0.08, 1e-9) << "the empty chunk added no frames";
}

// Two kinds of missing output: without one of the caches decoding goes on with the old one,
// without the encoded frames the chunk fails and can be tried again.
TEST(StreamingNemotronAsrManager, AMissingCacheOutputKeepsThatCacheAndAMissingEncodedOutputChangesNothing) {
    auto encoderTap = std::make_shared<ModelTap>();
    // What one encoder call was fed: the first element of each cache, which tells the calls apart,
    // and the whole mel input.
    struct Seen {
        float channel, time, len;
        std::vector<float> mel;
    };
    std::vector<Seen> seen;
    encoderTap->before = [&](int, const MLFeatureProvider& input) {
        seen.push_back({first(input, "cache_channel"), first(input, "cache_time"), first(input, "cache_len"),
                        input.featureValue("mel")->multiArrayValue()->toFloats()});
    };
    // Call 1 is the load-time probe; chunk k is call k + 1.
    encoderTap->after = [&](int call, std::map<std::string, MLFeatureValue>& outputs) {
        if (call == 3) outputs.erase("cache_time_out");
        // The calls are counted, so the retry of chunk 3 is call 5 and gets its output.
        if (call == 4) outputs.erase("encoded");
    };
    StreamingNemotronModels models = oracleModels();
    models.encoder = tapped(models.encoder, encoderTap);
    auto manager = recognizer(models);
    // Drops the probe's record: seen[0] is then chunk 1.
    seen.clear();
    std::vector<int> codes;
    for (int k = 0; k < 4 * slotsPerChunk; ++k) codes.push_back(word(k));
    append(*manager, eou_oracle::render(codes));
    try {
        manager->processBufferedAudio();
        ADD_FAILURE() << "a missing encoder output went unnoticed";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_EQ(error.message(), "Encoder failed to produce output");
    }
    // The chunks before the failing one keep their results, and the failing one is not counted.
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->getTokenTimings(), nemotron_oracle::expect(codes, geometry, 2).timings);
    // Nothing is appended: the samples of chunk 3 are still buffered, so this call repeats it and
    // goes on to chunk 4.
    manager->processBufferedAudio();
    // Chunks 1, 2, 3, 3 again and 4.
    ASSERT_EQ(seen.size(), 5u);
    // Chunk 2 gave no time cache: chunk 3 kept chunk 1's, with the new channel and length.
    EXPECT_EQ(seen[2].channel, 2.0f);
    // Still the value that chunk 1 put out, while the channel cache beside it has moved on to
    // chunk 2's.
    EXPECT_EQ(seen[2].time, 1.0f);
    // The length starts at 1 and grows by 1 with each accepted chunk.
    EXPECT_EQ(seen[2].len, 3.0f);
    // The failed chunk 3 left caches and mel cache as they were: its retry sees the same.
    EXPECT_EQ(seen[3].channel, seen[2].channel);
    EXPECT_EQ(seen[3].time, seen[2].time);
    EXPECT_EQ(seen[3].len, seen[2].len);
    EXPECT_EQ(seen[3].mel, seen[2].mel);
    // The failed call left no trace in the length: chunk 4 gets 4, as it would in a stream without
    // the failure.
    EXPECT_EQ(seen[4].len, 4.0f);
    EXPECT_EQ(manager->processedChunks(), 4);
    EXPECT_EQ(manager->getTokenTimings(), nemotron_oracle::expect(codes, geometry, 4).timings);
}

// Finishing ends an utterance, not the stream: frame base and decoder state go on, and reset() is
// what brings them back to the start.
TEST(StreamingNemotronAsrManager, UtterancesSeparatedByFinishContinueTheirTimingsAndResetStartsAgain) {
    auto manager = recognizer();
    // Four slots, fewer than a chunk, so the audio is decoded inside finish as one padded chunk of
    // seven frames.
    const std::vector<int> one{word(0), word(1), silence, suffix(2)};
    const std::vector<int> two{word(3), silence, word(4)};
    const auto first = stream(*manager, eou_oracle::render(one));
    const auto expectedOne = nemotron_oracle::expect(one, geometry, 1);
    EXPECT_EQ(first.finishTimings, expectedOne.timings);
    const auto second = stream(*manager, eou_oracle::render(two));
    // The second utterance starts at frame 7, after the first one's padded chunk.
    const auto expectedTwo = nemotron_oracle::expect(two, geometry, 1, 7, expectedOne.lastToken);
    EXPECT_EQ(second.finishTimings, expectedTwo.timings);
    EXPECT_EQ(second.finished, expectedTwo.transcript);
    // The first utterance's last token is at frame 3 and ends at 0.32 s; the second one begins at
    // 7 x 0.08 = 0.56 s.
    EXPECT_GT(second.finishTimings.front().startTime, first.finishTimings.back().endTime);

    manager->reset();
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->absoluteFrameBase(), 0);
    EXPECT_TRUE(manager->lastFinishTokenTimings().empty());
    // The oracle is asked without offset and previous token, so anything left over from the
    // earlier utterances would show.
    EXPECT_EQ(stream(*manager, eou_oracle::render(two)).finishTimings, nemotron_oracle::expect(two, geometry, 1).timings);
}

// The decoder and joint pair and the fused model are two routes to the same tokens. The second
// half shows which route is taken when a folder has both.
TEST(StreamingNemotronAsrManager, FusedAndSeparateDecodersGiveTheSameTokens) {
    const auto codes = eou_oracle::randomScript(120, 7);
    const auto audio = eou_oracle::render(codes);
    auto separate = recognizer(oracleModels(false));
    auto fused = recognizer(oracleModels(true));
    const auto a = stream(*separate, audio, {3000});
    const auto b = stream(*fused, audio, {3000});
    EXPECT_EQ(a, b);
    // Equality of the two alone would also hold if both were wrong in the same way, or both empty.
    EXPECT_EQ(a.finishTimings, nemotron_oracle::expect(codes, geometry, chunksAfterFinish(audio.size())).timings);
    EXPECT_FALSE(a.finishTimings.empty());

    // The folder's fused model is used whenever present: a joint that always fails is then
    // never called.
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "set";
    // A private copy, because the files are about to be replaced and the generated folder is
    // shared.
    fs::copy(oracleFolder(), folder, fs::copy_options::recursive);
    fs::remove_all(folder / ModelNames::NemotronStreaming::jointFile);
    tolvek::modelgen::ModelBuilder builder;
    // This joint loads but cannot predict: its encoder input is fixed at a shape other than that
    // of the encoder steps it would be given.
    const auto encoder = builder.input("encoder", tolvek::ml::MLMultiArrayDataType::float32, {1, 3, 1});
    builder.input("decoder", tolvek::ml::MLMultiArrayDataType::float32, {1, 16, 1});
    builder.output(
        builder.op("identity", {{"x", encoder}}, tolvek::modelgen::OutType{tolvek::ml::mil::ScalarType::fp32, {1, 3, 1}}, "logits"));
    builder.write(folder / ModelNames::NemotronStreaming::jointFile);
    // No chunk size is requested; the folder's metadata alone gives the 560 ms geometry.
    StreamingNemotronAsrManager withFused;
    withFused.loadModelsFrom(folder);
    // The same result in spite of the broken joint, so the fused model did the decoding.
    EXPECT_EQ(stream(withFused, audio, {3000}), a);
    fs::remove_all(folder / ModelNames::NemotronStreaming::decoderJointFile);
    StreamingNemotronAsrManager withoutFused;
    withoutFused.loadModelsFrom(folder);
    append(withoutFused, audio);
    // The counter-check: it shows that the replaced joint does fail, without which the equality
    // above would prove nothing. The model's error comes through unchanged.
    EXPECT_THROW(withoutFused.processBufferedAudio(), MLModelError) << "without the fused model the pair decodes";
}

// The geometry comes from metadata or from the default. The requested chunk size does not stand in
// for a missing file, and the display name follows the geometry in use.
TEST(StreamingNemotronAsrManager, AFolderWithoutMetadataKeepsThe2240MsGeometry) {
    StreamingNemotronAsrManager manager(tolvek::ml::MLModelConfiguration{}, NemotronChunkSize::ms560);
    manager.loadModelsFrom(oracleFolder(Set::noMetadata));
    EXPECT_EQ(manager.config(), NemotronStreamingConfig{});
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    // 30 slots, 38400 samples, a little more than the 35840 of one large chunk.
    const auto audio = eou_oracle::render(std::vector<int>(30, word(0)));
    append(manager, std::vector<float>(audio.begin(), audio.begin() + 3 * 8960));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.processedChunks(), 0) << "three 560 ms chunks are not one 2240 ms chunk";
    // Fills the buffer to exactly 35840 samples, the smallest amount that decodes.
    append(manager, std::vector<float>(audio.begin() + 3 * 8960, audio.begin() + 35840));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.processedChunks(), 1);
}

// The probe run while loading finds an encoder that puts out zeros. The load has to fail before
// the manager's working models are replaced.
TEST(StreamingNemotronAsrManager, AnAllZeroEncoderFailsTheLoadAndKeepsWhatWasLoaded) {
    auto manager = recognizer();
    try {
        manager->loadModelsFrom(oracleFolder(Set::zeroEncoder));
        ADD_FAILURE() << "the all-zero encoder was accepted";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::encoderInstantiationFailed);
        const std::string& text = error.message();
        // Position 0 makes rfind() a test for the beginning of the text.
        EXPECT_EQ(text.rfind(StreamingNemotronAsrManager::probeFailurePrefix, 0), 0u) << text;
        const std::string& suffix = StreamingNemotronAsrManager::probeFailureSuffix;
        // Without this the subtraction below would wrap around for a short message.
        ASSERT_GE(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
        EXPECT_GT(text.size(), StreamingNemotronAsrManager::probeFailurePrefix.size() + suffix.size() + 2) << "a sentence in between";
    }
    const std::vector<int> codes{word(0), word(1)};
    // Decodes with the models from before the failed load.
    EXPECT_EQ(stream(*manager, eou_oracle::render(codes)).finished, nemotron_oracle::expect(codes, geometry, 1).transcript);
}

// The consistency check of metadata.json. Each case takes valid metadata and spoils one field, and
// the message has to name that field with its value.
TEST(StreamingNemotronAsrManager, MetadataThatContradictsTheModelsIsRefusedBeforeAnyModelLoads) {
    struct Case {
        const char* key;
        nlohmann::json value;
        std::string message;
    };
    // The values cover zero, negative, contradicting and overflowing sizes. A total of 8 mel
    // frames is less than the 9 cached ones; a chunk of 100 is more than the 65 - 9 = 56 that are
    // left; and 2^40 x 2^40 does not fit a 64-bit element count.
    const std::vector<Case> cases{
        {"total_mel_frames", 8, "total_mel_frames 8"},
        {"mel_features", 0, "mel_features 0"},
        {"mel_features", -80, "mel_features -80"},
        {"cache_channel_shape", {1, 0, 3, 4}, "cache_channel_shape [1, 0, 3, 4]"},
        {"cache_time_shape", {1LL << 40, 1LL << 40}, "cache_time_shape [1099511627776, 1099511627776]"},
        {"chunk_mel_frames", 0, "chunk_mel_frames 0"},
        {"chunk_mel_frames", 100, "chunk_mel_frames 100 (the encoder input holds 56 after the pre-encode cache)"},
        {"decoder_hidden", 0, "decoder_hidden 0"}};
    // One loaded recognizer goes through all the cases, so a refused load that changed something
    // would show in a later check.
    auto manager = recognizer();
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path folder = fs::path(dir.path()) / "set";
        // An empty folder in place of an encoder: if loading models came first, a different error
        // would be reported.
        fs::create_directories(folder / "encoder");
        // No loadable model at all: the refusal must come first.
        nlohmann::json metadata = nlohmann::json::parse(nemotron_oracle::metadataJson(geometry));
        metadata[c.key] = c.value;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read.
        std::ofstream(folder / ModelNames::NemotronStreaming::metadata) << metadata.dump();
        try {
            manager->loadModelsFrom(folder);
            ADD_FAILURE() << c.message << " was accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed) << c.message;
            EXPECT_EQ(error.message(), "Invalid metadata.json: " + c.message);
        }
        // The refused values must not have reached the configuration.
        EXPECT_EQ(manager->config(), smallConfig()) << c.message;
    }
    const std::vector<int> codes{word(0), word(1)};
    EXPECT_EQ(stream(*manager, eou_oracle::render(codes)).finished, nemotron_oracle::expect(codes, geometry, 1).transcript);
}

// Sizes the consistency checks let through, each asking for arrays the models never take: a
// metadata file of a hundred bytes that would otherwise cost gigabytes. Each is refused
// naming its field, after the models load and before anything is made from the sizes.
TEST(StreamingNemotronAsrManager, MetadataSizesBeyondWhatTheModelsTakeAreRefusedNamingTheirField) {
    struct Case {
        // An object, since the last two cases have to change two fields together to get past the
        // consistency check: a chunk of 3999991 is the total of 4000000 less the 9 cached frames.
        nlohmann::json changes;
        std::string message;
    };
    // The first five are refused by comparing with a model's input shape, the last two by the byte
    // limit. 3999991 x 160 floats are 2559994240 bytes, over the limit for one array. 1999991 x
    // 160 floats are 1279994240 and would pass alone, but the sum of the arrays does not.
    const Case cases[] = {
        {{{"mel_features", 700000}}, "mel_features 700000 (input \"mel\" of encoder_int8.mlmodelc takes sizes [1] x [128] x [65...])"},
        {{{"cache_channel_shape", {1, 24, 70, 300000}}},
         "cache_channel_shape [1, 24, 70, 300000] (input \"cache_channel\" of encoder_int8.mlmodelc takes shape [1, 2, 3, 4])"},
        {{{"cache_time_shape", {1, 2, 4, 2, 1}}},
         "cache_time_shape [1, 2, 4, 2, 1] (input \"cache_time\" of encoder_int8.mlmodelc takes shape [1, 2, 4, 2])"},
        {{{"decoder_hidden", 100000000}}, "decoder_hidden 100000000 (input \"h_in\" of decoder.mlmodelc takes shape [2, 1, 16])"},
        {{{"decoder_layers", 3}}, "decoder_layers 3 (input \"h_in\" of decoder.mlmodelc takes shape [2, 1, 16])"},
        // The encoder takes any number of mel frames from 65 on: the runtime's tensor limit
        // bounds what it leaves open, for each array and for all of them together.
        {{{"total_mel_frames", 4000000}, {"chunk_mel_frames", 3999991}},
         "chunk_mel_frames 3999991 (an array of shape [3999991, 160] needs 2559994240 bytes, more than the limit of 2147483648)"},
        {{{"total_mel_frames", 2000000}, {"chunk_mel_frames", 1999991}},
         "chunk_mel_frames 1999991 (the arrays made from the file would take 2303994656 bytes in all, more than the limit of "
         "2147483648)"},
    };
    auto manager = recognizer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const fs::path folder = fs::path(dir.path()) / "set";
        // Complete with its models, as the sizes are compared with the input shapes those declare.
        fs::copy(oracleFolder(), folder, fs::copy_options::recursive);
        nlohmann::json metadata = nlohmann::json::parse(nemotron_oracle::metadataJson(geometry));
        // Overwrites the named fields and keeps the rest of the valid metadata.
        metadata.update(c.changes);
        std::ofstream(folder / ModelNames::NemotronStreaming::metadata, std::ios::trunc) << metadata.dump();
        try {
            manager->loadModelsFrom(folder);
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), "Invalid metadata.json: " + c.message);
        }
        // This refusal comes after models have been loaded from the folder, and still neither the
        // configuration nor, as the stream below shows, the models in use are replaced.
        EXPECT_EQ(manager->config(), smallConfig());
    }
    const std::vector<int> codes{word(0), word(1)};
    EXPECT_EQ(stream(*manager, eou_oracle::render(codes)).finished, nemotron_oracle::expect(codes, geometry, 1).transcript);
}

// One seed per case, so each stays well inside the time limit under the sanitizers.
class StreamingNemotronSlicing : public ::testing::TestWithParam<unsigned> {};

// How the audio is cut up must not matter. A whole stream is checked against the oracle first and
// then serves as the reference for the other cuts.
TEST_P(StreamingNemotronSlicing, OneSmallOrRandomPiecesGiveTheSameTranscriptAndTimings) {
    const unsigned seed = GetParam();
    const auto codes = eou_oracle::randomScript(150, seed);
    const auto audio = eou_oracle::render(codes);
    const auto expected = nemotron_oracle::expect(codes, geometry, chunksAfterFinish(audio.size()));
    auto first = recognizer();
    const StreamResult whole = stream(*first, audio);
    EXPECT_EQ(whole.finishTimings, expected.timings);
    EXPECT_EQ(whole.finished, expected.transcript);
    // The last partial is the full transcript, so a chunk decoded inside finish has to report its
    // tokens too.
    EXPECT_EQ(whole.partial, expected.transcript);
    EXPECT_EQ(whole.processedChunks, chunksAfterFinish(audio.size()));

    std::mt19937 random(seed);
    std::vector<std::size_t> randomPieces;
    // From a single sample to more than two chunks at once. The generator is seeded with the
    // parameter, so a failing cut can be repeated.
    for (int k = 0; k < 64; ++k) randomPieces.push_back(std::uniform_int_distribution<std::size_t>(1, 20000)(random));
    // Small steps, a piece that stops one sample short of a chunk followed by the one that fills
    // it, and random sizes.
    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{160}, {8959, 1}, randomPieces}) {
        auto manager = recognizer();
        // The comparison includes the timings before finish, so the same chunks must have been
        // decoded by then.
        EXPECT_EQ(stream(*manager, audio, pieces), whole) << pieces.size() << " piece sizes";
    }
}

INSTANTIATE_TEST_SUITE_P(StreamingNemotronAsrManager, StreamingNemotronSlicing, ::testing::Values(1u, 2u, 3u));

// Which model fails: each model call of a stream fails once in turn, and the retried
// stream must give the undisturbed result.
class StreamingNemotronRetry : public ::testing::TestWithParam<std::string> {};

// First counts the model's calls in an undisturbed stream, then runs the stream once for each of
// them with that call failing.
TEST_P(StreamingNemotronRetry, AFailedModelCallIsRetriedExactly) {
    const std::string failing = GetParam();
    const auto codes = eou_oracle::randomScript(24, 9);
    const auto audio = eou_oracle::render(codes);
    // Runs one stream with a fresh recognizer and reports how often the tapped model was called.
    // Calls count from 1, so a failAt of 0 disturbs nothing.
    const auto run = [&](int failAt, int& calls) {
        auto tap = std::make_shared<ModelTap>();
        tap->before = [&, failAt](int call, const MLFeatureProvider&) {
            // Thrown before the model runs. The counter has moved on by the retry, so a stream
            // fails just once.
            if (call == failAt) throw MLModelError(MLModelError::Code::predictionFailed, failing + " failed");
        };
        // The fused model is included for its own case alone; with it present the separate decoder
        // and joint would not be called and their taps would see nothing.
        StreamingNemotronModels models = oracleModels(failing == "decoder_joint");
        // A reference into the local set, so the tapped model takes the original's place there.
        auto& model = failing == "encoder"   ? models.encoder
                      : failing == "decoder" ? models.decoder
                      : failing == "joint"   ? models.joint
                                             : models.decoderJoint;
        model = tapped(model, tap);
        auto manager = recognizer(models);
        // Chunks of 3000 samples: the stream's last chunk is a padded one inside finish().
        auto result = stream(*manager, audio, {3000}, true);
        calls = tap->calls;
        return result;
    };
    int undisturbedCalls = 0;
    const StreamResult undisturbed = run(0, undisturbedCalls);
    // Without tokens there would be little to lose, and the comparison would prove nothing.
    ASSERT_FALSE(undisturbed.finishTimings.empty());
    EXPECT_EQ(undisturbed.finished, nemotron_oracle::expect(codes, geometry, chunksAfterFinish(audio.size())).transcript);
    // The encoder's first call is the load-time probe.
    for (int n = failing == "encoder" ? 2 : 1; n <= undisturbedCalls; ++n) {
        int calls = 0;
        // A failure in the middle of a chunk comes after some of its tokens may have been found.
        // Equality requires that those are dropped and the decoder state taken back before the
        // chunk is repeated.
        EXPECT_EQ(run(n, calls), undisturbed) << failing << " failing at call " << n << " of " << undisturbedCalls;
        // Shows that the failure did happen: the repeated work adds calls.
        EXPECT_GT(calls, undisturbedCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(StreamingNemotronAsrManager, StreamingNemotronRetry,
                         ::testing::Values("encoder", "decoder", "joint", "decoder_joint"));

// Padding for finish is temporary. If the padded chunk fails, the zeros must not stay behind the
// real samples, or the audio that follows would be decoded too late in time.
TEST(StreamingNemotronAsrManager, AFailedPaddedLastChunkLeavesOnlyTheRealAudioBuffered) {
    const std::vector<int> codes{word(0), word(1), silence, word(2), word(3), silence, word(4), word(5), silence, word(6)};
    const auto audio = eou_oracle::render(codes); // 12800 samples
    auto reference = recognizer();
    // The target: the same 12800 samples given at once, one full chunk and one padded.
    const auto undisturbed = stream(*reference, audio);

    auto tap = std::make_shared<ModelTap>();
    tap->before = [&](int call, const MLFeatureProvider&) {
        // Fails the first real chunk, and that one alone.
        if (call == 2) throw MLModelError(MLModelError::Code::predictionFailed, "encoder failed");
    };
    StreamingNemotronModels models = oracleModels();
    models.encoder = tapped(models.encoder, tap);
    auto manager = recognizer(models);
    // Encoder call 1 is the load-time probe. 4 slots, then finish fails on its padded chunk; the rest of the audio follows.
    append(*manager, std::vector<float>(audio.begin(), audio.begin() + 4 * 1280));
    // 5120 samples are less than a chunk, so the encoder is not called here and call 2 falls
    // inside finish().
    manager->processBufferedAudio();
    // Pads 3840 zeros to the 5120 samples and fails on the result.
    EXPECT_THROW(manager->finish(), MLModelError);
    EXPECT_EQ(manager->processedChunks(), 0);
    // The other 7680 samples join the 5120 still buffered. With the 3840 zeros left in between,
    // every later token would move by three slots.
    EXPECT_EQ(stream(*manager, std::vector<float>(audio.begin() + 4 * 1280, audio.end())), undisturbed);
}

// Holds a chunk inside the encoder on one thread and calls reset() on another. The two flags make
// the order certain on the one side; on the other a pause stands in for proof.
TEST(StreamingNemotronAsrManager, ResetWaitsForARunningChunkLoop) {
    std::atomic<bool> inEncoder{false}, release{false};
    auto tap = std::make_shared<ModelTap>();
    tap->before = [&](int call, const MLFeatureProvider&) {
        // Lets the load-time probe pass. It runs on this thread, inside recognizer(), and would
        // otherwise wait for a release that nobody could give.
        if (call < 2) return;
        inEncoder = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    StreamingNemotronModels models = oracleModels();
    models.encoder = tapped(models.encoder, tap);
    auto manager = recognizer(models);
    append(*manager, eou_oracle::render(std::vector<int>(7, word(0))));
    std::thread loop([&] { manager->processBufferedAudio(); });
    while (!inEncoder) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> resetDone{false};
    // The flag is set after reset() has returned, so it tells whether the call is still waiting.
    std::thread resetter([&] {
        manager->reset();
        resetDone = true;
    });
    // Time enough for a reset that does not wait to run to its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // EXPECT and not ASSERT: leaving the test here would destroy two threads that are still
    // joinable and end the process.
    EXPECT_FALSE(resetDone) << "reset() ran while a chunk was being decoded";
    // Has to come before the joins, since the loop thread waits for it and the resetter waits for
    // the loop.
    release = true;
    loop.join();
    resetter.join();
    // The reset came after the whole chunk, not in its middle.
    EXPECT_EQ(manager->processedChunks(), 0);
    // A reset that had run before the chunk's end would leave the chunk's tokens here.
    EXPECT_TRUE(manager->getTokenTimings().empty());
    EXPECT_EQ(manager->absoluteFrameBase(), 0);
}

// A reset that fails must neither throw nor leave the old state usable: the recognizer logs it,
// counts as not initialized, and works again after a reset that succeeds.
TEST(StreamingNemotronAsrManager, AResetThatCannotMakeItsStateIsLoggedAndDecodesNothingStale) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // The writer is global and refers to the locals above, so it is taken off before the test
    // ends. The lock covers messages from other threads.
    AppLogger::setSystemLogWriter([&](int, const std::string&, const std::string& category, std::string_view message) {
        std::lock_guard lock(mutex);
        if (category == "NemotronStreaming") lines.emplace_back(message);
    });
    auto manager = recognizer();
    append(*manager, eou_oracle::render(std::vector<int>(7, word(0))));
    manager->processBufferedAudio();
    NemotronStreamingConfig impossible = smallConfig();
    // A negative dimension, for which no cache array can be made. setConfig() accepts it, so the
    // failure comes up in reset().
    impossible.cacheChannelShape = {1, -1, 3, 4};
    manager->setConfig(impossible);
    EXPECT_NO_THROW(manager->reset());
    AppLogger::setSystemLogWriter({});
    const bool logged = std::any_of(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.rfind("Failed to reset states: ", 0) == 0; });
    EXPECT_TRUE(logged);
    // The counters are back at zero although making the new state failed.
    EXPECT_EQ(manager->processedChunks(), 0);
    append(*manager, eou_oracle::render(std::vector<int>(7, word(0))));
    try {
        // A whole chunk is buffered and the models are still loaded, so it is the missing state
        // that stops the decoding.
        manager->processBufferedAudio();
        ADD_FAILURE() << "decoded from the previous stream's state";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    // Only the configuration is put right; the models need no second load.
    manager->setConfig(smallConfig());
    manager->reset();
    append(*manager, eou_oracle::render({word(1)}));
    // The transcript of one word alone: the chunk appended while there was no state has been
    // dropped by the reset.
    EXPECT_EQ(manager->finish(), nemotron_oracle::expect({word(1)}, geometry, 1).transcript);
}

// Loading from a base folder may delete and fetch the model folder below it. A base that leads to
// the file system root or through a link to another folder therefore has to be refused first, with
// the damaged cache as the witness.
TEST(StreamingNemotronAsrManager, BaseFoldersThatWouldPurgeTheWrongFolderAreRefusedBeforeAnythingChanges) {
    // A cached set whose tokenizer is damaged: loading fails, and the recovery would purge
    // "<base>/nemotron-streaming/560ms" and download it again.
    TempDir work;
    const fs::path damaged = fs::path(work.path()) / "nemotron-streaming" / "560ms";
    fs::create_directories(damaged.parent_path());
    fs::copy(oracleFolder(), damaged, fs::copy_options::recursive);
    // Well-formed JSON that is not a usable tokenizer, so the load gets as far as the recovery if
    // the base is not refused.
    std::ofstream(damaged / ModelNames::NemotronStreaming::tokenizer) << "[\"damaged\"]";
    TempDir elsewhere;
    // The folder below this base is a link into the cache above: purging through it would delete
    // files that are not under the base.
    fs::create_symlink(fs::path(work.path()) / "nemotron-streaming", fs::path(elsewhere.path()) / "nemotron-streaming");
    fs::create_symlink("/", fs::path(elsewhere.path()) / "root");
    // Points downloads at a local port, so a base that was not refused would not start a real
    // download.
    testing::EnvironmentScope registry("REGISTRY_URL", "http://127.0.0.1:9");
    // An empty path, the root, a path that comes to the root when resolved, a link to the root,
    // and the folder with the link inside.
    for (const fs::path& base :
         {fs::path(""), fs::path("/"), fs::path("/tmp/.."), fs::path(elsewhere.path()) / "root", fs::path(elsewhere.path())}) {
        StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
        try {
            manager.loadModels(base, std::nullopt);
            ADD_FAILURE() << "'" << base << "' was accepted";
        } catch (const ASRError& error) {
            EXPECT_NE(std::string(error.what()).find("Refusing models folder"), std::string::npos) << error.what();
        }
        // The encoder file is still there, so nothing was purged on the way to the error.
        EXPECT_TRUE(fs::exists(damaged / ModelNames::NemotronStreaming::encoderInt8File)) << "'" << base << "' touched the cache";
    }

    // A sound base folder loads the chunk size's folder below it.
    TempDir base;
    fs::create_directories(fs::path(base.path()) / "nemotron-streaming");
    fs::copy(oracleFolder(), fs::path(base.path()) / "nemotron-streaming" / "560ms", fs::copy_options::recursive);
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    // The configuration passed here takes effect although the constructor was given none.
    manager.loadModels(fs::path(base.path()), tolvek::ml::MLModelConfiguration{tolvek::ml::MLComputeUnits::cpuOnly});
    EXPECT_EQ(manager.mlConfiguration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
}

// Without a folder the recognizer looks under the user's data directory, in the folder of the
// repository that the requested chunk size selects.
TEST(StreamingNemotronAsrManager, TheDefaultFolderIsTheRepositorysFolderInTheModelsDirectory) {
    TempDir data;
    // Moves the data directory into the temporary folder for this test, so the user's own models
    // are neither read nor changed.
    testing::EnvironmentScope env("XDG_DATA_HOME", data.path().c_str());
    // With downloads ruled out, the loads can succeed from the prepared folders alone.
    testing::OfflineScope offline(true);
    const fs::path models = fs::path(data.path()) / "Kelvane" / "Models" / "nemotron-streaming";
    fs::create_directories(models);
    fs::copy(oracleFolder(), models / "560ms", fs::copy_options::recursive);
    // Without a chunk size the 2240 ms repository is used; that copy has no metadata.
    fs::copy(oracleFolder(Set::noMetadata), models / "2240ms", fs::copy_options::recursive);
    StreamingNemotronAsrManager ms560(std::nullopt, NemotronChunkSize::ms560);
    ms560.loadModels();
    EXPECT_EQ(ms560.displayName(), "Nemotron 0.6B (560ms)");
    StreamingNemotronAsrManager unspecified;
    unspecified.loadModels();
    // The default geometry fits both reasons it could have here, the repository chosen and the
    // missing metadata. The folder is told by the load succeeding with caches of that size.
    EXPECT_EQ(unspecified.config(), NemotronStreamingConfig{});
    const std::vector<int> codes{word(0), word(1)};
    EXPECT_EQ(stream(ms560, eou_oracle::render(codes)).finished, nemotron_oracle::expect(codes, geometry, 1).transcript);
}

// The encoder's cache outputs become the next inputs as the same objects. Copying them for every
// chunk would give equal values, so identity is what has to be compared.
TEST(StreamingNemotronAsrManager, CachesPassFromOneChunksOutputsToTheNextChunksInputsUncopied) {
    auto tap = std::make_shared<ModelTap>();
    // Keeps the arrays alive to the end of the test, so a new array cannot take a freed one's
    // place and pass for the same object.
    std::vector<std::map<std::string, MLMultiArray>> inputs, outputs;
    tap->before = [&](int, const MLFeatureProvider& input) {
        std::map<std::string, MLMultiArray> seen;
        for (const char* name : {"cache_channel", "cache_time", "cache_len"})
            seen[name] = *input.featureValue(name)->multiArrayValue();
        inputs.push_back(seen);
    };
    // Stored under the input's name, without the ending "_out", so both records can be looked up
    // by the same key.
    tap->after = [&](int, std::map<std::string, MLFeatureValue>& values) {
        std::map<std::string, MLMultiArray> seen;
        for (const char* name : {"cache_channel", "cache_time", "cache_len"})
            seen[name] = *values.at(std::string(name) + "_out").multiArrayValue();
        outputs.push_back(seen);
    };
    StreamingNemotronModels models = oracleModels();
    models.encoder = tapped(models.encoder, tap);
    auto manager = recognizer(models);
    append(*manager, eou_oracle::render(std::vector<int>(3 * slotsPerChunk, word(0))));
    manager->processBufferedAudio();
    ASSERT_EQ(inputs.size(), 4u); // the probe and three chunks
    // Record 0 is the probe and record 1 the first chunk, which starts from fresh caches. From
    // record 2 on, an input has to be the output of the record before.
    for (std::size_t chunk = 2; chunk < inputs.size(); ++chunk)
        for (const auto& [name, array] : inputs[chunk])
            EXPECT_TRUE(array.isSameObject(outputs[chunk - 1].at(name))) << name << ", chunk " << chunk;
}

// Input at another rate and channel count is brought to 16 kHz mono before it is counted into
// chunks.
TEST(StreamingNemotronAsrManager, BuffersOfOtherFormatsAreConvertedAndProcessReturnsNothing) {
    auto manager = recognizer();
    AudioPCMBuffer stereo(*AudioFormat::floatNonInterleaved(48000, 2), 28800);
    stereo.setFrameLength(28800); // 600 ms: 9600 samples at 16 kHz
    // process() buffers and decodes but returns an empty string; text comes through the partial
    // callback and finish.
    EXPECT_EQ(manager->process(stereo), "");
    // 9600 samples after conversion hold one chunk of 8960. Counted without conversion, 28800
    // samples would have given three.
    EXPECT_EQ(manager->processedChunks(), 1);
}

} // namespace
} // namespace kelvane
