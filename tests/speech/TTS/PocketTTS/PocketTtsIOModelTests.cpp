// The key/value cache, flow decoding and the Mimi decoder state over generated bundles whose
// outputs can be computed by hand: a conditioning model writing row r of layer i as
// ±(i + 1) × row at position + r, a flow LM step writing the sequence repeated, a flow
// decoder adding the noise to the hidden state, and a Mimi decoder adding its offset state.
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsFlowSampling.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsKVCache.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsMimiState.h"
#include "platform/ml/Float16.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/FailureText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace tolvek::ml;
using namespace PocketTtsSynthesizer;
using namespace testing::pockettts;
using kelvane::testing::failureText;
using Kind = PocketTtsLayerKeys::ModelKind;

// Drives generated models through the stages of synthesis: prefill fills a KVCacheState from voice
// and text rows, runFlowLMStep adds a frame and returns a hidden state, flowDecode turns that into
// 32 latents, and runMimiDecoder turns latents into 1920 samples. The two states are changed in
// place, so the order of calls within a test matters. The models are loaded once and shared, so
// call counts are compared as differences. In the joined cache layout, element k of position p
// lies at p × 1024 + k, and the value half follows the whole key half.
constexpr std::int64_t kRow = 1024;
// Comes to 524288. In the joined layout this is also the index of the first value float.
constexpr std::int64_t kSlab = 512 * kRow; // floats per key or value slab

// Conditioning row r: exact in float32 and float16.
float rowValue(std::int64_t r, std::int64_t k) { return static_cast<float>(r % 61) + static_cast<float>(k % 8) * 0.125f; }
// Rows are numbered from `first`, so rows(2, 9) continues where rows(9) ends, and pieces made
// apart can be compared with one longer run. Numbers repeat after 61 rows, but row 256 starts with
// 256 % 61 = 12 and row 0 with 0, so a second batch written over the first is noticed.
std::vector<float> rows(std::int64_t count, std::int64_t first = 0) {
    std::vector<float> flat(static_cast<std::size_t>(count * kRow));
    for (std::int64_t r = 0; r < count; ++r)
        for (std::int64_t k = 0; k < kRow; ++k) flat[static_cast<std::size_t>(r * kRow + k)] = rowValue(first + r, k);
    return flat;
}

// Reads by flat index and widens float16 to float, which loses nothing, so the same exact
// comparisons serve both element types.
float at(const MLMultiArray& array, std::int64_t index) { return static_cast<float>(array[index]); }

// Writes each model variant and then loads it. The folder is declared ahead of the models, so it
// is destroyed after they have been released.
struct Bundles {
    tolvek::testing::TempDir dir;
    std::shared_ptr<MLModel> prefill, step, flow, flowHalf, flowPadded, decoder, shortDecoder, otherDecoder, mimi, mimiHalf;
    Bundles() {
        const fs::path root(dir.path());
        writeConditioningModel(root / "cond_prefill.mlmodelc", 256);
        // Same model as the one above with one row per call in place of 256, which lets the two
        // prefill paths be compared.
        writeConditioningModel(root / "cond_step.mlmodelc", 1);
        writeFlowLmStep(root / "flowlm_step.mlmodelc");
        writeFlowLmStep(root / "flowlm_stepv2.mlmodelc", {.halfTransformer = true});
        // The three step models differ in how they return the hidden state: plain float32, float16
        // and padded rows. The values are meant to be equal.
        writeFlowLmStep(root / "flowlm_step_padded.mlmodelc", {.paddedTransformer = true});
        writeFlowDecoder(root / "flow_decoder_fused.mlmodelc");
        // Two decoders for edge cases: one returns 16 values where 32 are needed, the other
        // returns the right number under a different output name.
        writeFlowDecoder(root / "flow_decoder_short.mlmodelc", 16);
        writeFlowDecoder(root / "flow_decoder_other.mlmodelc", 32, "var_9");
        writeMimiDecoder(root / "mimi_decoder.mlmodelc");
        writeMimiDecoder(root / "mimi_decoder_half.mlmodelc", true);
        prefill = MLModel::load(root / "cond_prefill.mlmodelc");
        step = MLModel::load(root / "cond_step.mlmodelc");
        flow = MLModel::load(root / "flowlm_step.mlmodelc");
        flowHalf = MLModel::load(root / "flowlm_stepv2.mlmodelc");
        flowPadded = MLModel::load(root / "flowlm_step_padded.mlmodelc");
        decoder = MLModel::load(root / "flow_decoder_fused.mlmodelc");
        shortDecoder = MLModel::load(root / "flow_decoder_short.mlmodelc");
        otherDecoder = MLModel::load(root / "flow_decoder_other.mlmodelc");
        mimi = MLModel::load(root / "mimi_decoder.mlmodelc");
        mimiHalf = MLModel::load(root / "mimi_decoder_half.mlmodelc");
    }
};

// Shares one set of models among the tests of this suite, since generating and loading them for
// each test would repeat the same work. Tests must not change the models; the states they work on
// are their own.
class PocketTtsIOModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bundles_ = new Bundles(); }
    static void TearDownTestSuite() {
        delete bundles_;
        bundles_ = nullptr;
    }
    static Bundles& models() { return *bundles_; }
    static PocketTtsLayerKeys condKeys(const MLModel& model) {
        return PocketTtsLayerKeys::discover(model, Kind::cond, kLayers, "cond_prefill");
    }
    static PocketTtsLayerKeys flowKeys(const MLModel& model) {
        return PocketTtsLayerKeys::discover(model, Kind::flowlm, kLayers, "flowlm_step");
    }

    // Layer i holds `expected` rows (keys ±(i + 1) × row) from position `from` on, and, when
    // `zeroAfter`, nothing at the position after them.
    static void expectRows(const KVCacheState& state, std::int64_t from, const std::vector<float>& expected, std::int64_t position,
                           bool zeroAfter = true) {
        // The row count follows from the length of the flat vector, so `expected` must hold whole
        // rows of 1024.
        const std::int64_t count = static_cast<std::int64_t>(expected.size()) / kRow;
        for (int i = 0; i < kLayers; ++i) {
            SCOPED_TRACE("layer " + std::to_string(i));
            const MLMultiArray& cache = state.caches[static_cast<std::size_t>(i)];
            ASSERT_EQ(cache.shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));
            EXPECT_EQ(at(state.positions[static_cast<std::size_t>(i)], 0), static_cast<float>(position));
            // Every layer has its own factor, so a cache stored under the wrong layer cannot match
            // unless the row is zero there.
            const float scale = static_cast<float>(i + 1);
            // Looks at the first, middle and last row. With one row all three are 0; with none the
            // list is 0, 0, -1, and the next line skips them before anything is read.
            for (std::int64_t r : {std::int64_t{0}, count / 2, count - 1}) {
                if (r < 0 || count == 0) continue;
                for (std::int64_t k : {std::int64_t{0}, std::int64_t{5}, kRow - 1}) {
                    const float want = expected[static_cast<std::size_t>(r * kRow + k)];
                    ASSERT_EQ(at(cache, (from + r) * kRow + k), scale * want) << "row " << r;
                    // The value half holds the same row negated, so swapped halves fail on the
                    // sign.
                    ASSERT_EQ(at(cache, kSlab + (from + r) * kRow + k), -scale * want) << "row " << r;
                }
            }
            // When the rows end at position 512 there is no next position, and the index would
            // land in the value half. Below that limit, a zero shows that padding rows of a short
            // batch left nothing behind.
            if (zeroAfter && from + count < 512) {
                EXPECT_EQ(at(cache, (from + count) * kRow), 0.0f);
                EXPECT_EQ(at(cache, kSlab + (from + count) * kRow + 3), 0.0f);
            }
        }
    }

private:
    static Bundles* bundles_;
};
Bundles* PocketTtsIOModels::bundles_ = nullptr;

// Each layer holds its keys and then its values packed for seqLen positions, 2 × seqLen × 1024
// floats, so three positions give 6144. The offset is a separate argument because a snapshot's
// next position need not equal its length.
PocketTtsVoiceCacheSnapshot snapshotOf(int layers, int seqLen, std::int64_t offset) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    for (int i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.offset = offset;
        for (std::size_t k = 0; k < 2u * static_cast<std::size_t>(seqLen) * kRow; ++k) layer.cache.push_back(voiceValue(i, k));
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

TEST(PocketTtsKVCache, EmptyStatesInBothLayouts) {
    const KVCacheState joined = emptyKVCacheState(6, false);
    ASSERT_EQ(joined.caches.size(), 6u);
    EXPECT_FALSE(joined.vCaches);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(joined.caches[i].shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));
        EXPECT_EQ(joined.caches[i].dataType(), MLMultiArrayDataType::float32);
        // The last float of the value half, which shows that the zeros reach the end of both
        // halves.
        EXPECT_EQ(at(joined.caches[i], 2 * kSlab - 1), 0.0f);
        EXPECT_EQ(joined.positions[i].shape(), std::vector<std::int64_t>{1});
        EXPECT_EQ(at(joined.positions[i], 0), 0.0f);
    }
    const KVCacheState split = emptyKVCacheState(2, true);
    ASSERT_TRUE(split.vCaches);
    ASSERT_EQ(split.vCaches->size(), 2u);
    EXPECT_EQ(split.caches[1].shape(), (std::vector<std::int64_t>{1, 512, 16, 64}));
    EXPECT_EQ((*split.vCaches)[1].shape(), (std::vector<std::int64_t>{1, 512, 16, 64}));
    // Keys and values must be separate arrays, as a shared one would let a write to the keys
    // change the values.
    EXPECT_FALSE(split.caches[0].isSameObject((*split.vCaches)[0]));
}

TEST(PocketTtsKVCache, SnapshotsBecomeCachesInBothLayouts) {
    const PocketTtsVoiceCacheSnapshot snapshot = snapshotOf(2, 3, 7); // offset differs from the length
    const KVCacheState joined = kvCacheStateFromSnapshot(snapshot, 2, false);
    const KVCacheState split = kvCacheStateFromSnapshot(snapshot, 2, true);
    for (int i = 0; i < 2; ++i) {
        const auto& cache = snapshot.layers[static_cast<std::size_t>(i)].cache;
        // Index 1500 falls inside position 1, and 3 × 1024 - 1 is the last float of the three
        // stored positions.
        for (std::int64_t k : {std::int64_t{0}, std::int64_t{1500}, 3 * kRow - 1}) {
            EXPECT_EQ(at(joined.caches[static_cast<std::size_t>(i)], k), cache[static_cast<std::size_t>(k)]);
            // The value half starts at 3072 in the snapshot but at 524288 in the cache, so the
            // halves have to be copied separately. One straight copy would put the values at key
            // position 3, which must be zero below.
            EXPECT_EQ(at(joined.caches[static_cast<std::size_t>(i)], kSlab + k), cache[static_cast<std::size_t>(3 * kRow + k)]);
            EXPECT_EQ(at(split.caches[static_cast<std::size_t>(i)], k), cache[static_cast<std::size_t>(k)]);
            EXPECT_EQ(at((*split.vCaches)[static_cast<std::size_t>(i)], k), cache[static_cast<std::size_t>(3 * kRow + k)]);
        }
        EXPECT_EQ(at(joined.caches[static_cast<std::size_t>(i)], 3 * kRow), 0.0f);
        // The position comes from the stored offset of 7 and not from the three positions of data.
        EXPECT_EQ(at(joined.positions[static_cast<std::size_t>(i)], 0), 7.0f);
        EXPECT_EQ(at(split.positions[static_cast<std::size_t>(i)], 0), 7.0f);
    }
    // 512 positions fill the cache exactly and are accepted; one more is refused.
    EXPECT_NO_THROW(kvCacheStateFromSnapshot(snapshotOf(1, 512, 512), 1, false));
    EXPECT_EQ(failureText([] { kvCacheStateFromSnapshot(snapshotOf(1, 513, 0), 1, false); }),
              "Processing failed: voice snapshot seqLen 513 exceeds model capacity 512");
    EXPECT_EQ(failureText([&] { kvCacheStateFromSnapshot(snapshot, 6, false); }),
              "Processing failed: voice snapshot layer count 2 != model layer count 6");
    PocketTtsVoiceCacheSnapshot shortLayer = snapshot;
    // One float short of 2 × 3 × 1024 = 6144. The message has to name layer 1, so each layer's
    // length is checked and not just that of the first.
    shortLayer.layers[1].cache.pop_back();
    EXPECT_EQ(failureText([&] { kvCacheStateFromSnapshot(shortLayer, 2, false); }),
              "Processing failed: voice snapshot layer 1 has 6143 floats, expected 6144");
}

TEST(PocketTtsKVCache, ClonesAreIndependentAndKeepTheElementType) {
    KVCacheState state = kvCacheStateFromSnapshot(snapshotOf(2, 2, 2), 2, true);
    // An f16 output and a padded one, as a model may hand back.
    MLMultiArray half({1, 512, 16, 64}, MLMultiArrayDataType::float16);
    half.set(100, 1.5);
    state.caches[1] = half;
    // Two logical values that lie 16 floats apart, with zeros between them. A clone that copied
    // the first two floats of storage would read 3 and 0 in place of 3 and 4.
    std::vector<float> padded(2 * 16, 0.0f);
    padded[0] = 3, padded[16] = 4;
    // Lives on the heap because the array outlasts this statement; the deleter given to the array
    // frees it.
    auto* storage = new std::vector<float>(padded);
    state.positions[0] =
        MLMultiArray(storage->data(), {2, 1}, MLMultiArrayDataType::float32, {16, 1}, [storage](void*) { delete storage; });
    const KVCacheState copy = cloneKVCacheState(state);
    EXPECT_EQ(copy.caches[1].dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(at(copy.caches[1], 100), 1.5f);
    EXPECT_EQ(at(copy.positions[0], 0), 3.0f);
    EXPECT_EQ(at(copy.positions[0], 1), 4.0f);
    ASSERT_TRUE(copy.vCaches);
    EXPECT_EQ(at((*copy.vCaches)[0], 5), at((*state.vCaches)[0], 5));
    // Written after the clone was taken. If the copy shared storage, its first element would now
    // read 99 as well.
    state.caches[0].set(0, 99.0);
    (*state.vCaches)[0].set(0, 99.0);
    EXPECT_NE(at(copy.caches[0], 0), 99.0f);
    EXPECT_NE(at((*copy.vCaches)[0], 0), 99.0f);
    EXPECT_FALSE(cloneKVCacheState(emptyKVCacheState(1, false)).vCaches);
}

// The expected cache keys run 1, 3, 5, 7, 9, 11, which is numeric order; sorted as text, 11 would
// come second and shift the caches of the later layers.
TEST_F(PocketTtsIOModels, DiscoversTheGeneratedModelsKeys) {
    const auto cond = condKeys(*models().prefill);
    EXPECT_EQ(cond.cacheKeys,
              (std::vector<std::string>{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7", "new_cache_9", "new_cache_11"}));
    EXPECT_EQ(cond.positionKeys.front(), "new_position_0");
    EXPECT_EQ(cond.positionKeys.back(), "new_position_5");
    const auto flow = flowKeys(*models().flow);
    EXPECT_EQ(flow.transformerOut, "var_77");
    EXPECT_EQ(flow.eosLogit, "var_80");
    const auto mimi = PocketTtsMimiKeys::discover(*models().mimi);
    EXPECT_EQ(mimi.audioOutput, "var_100");
    EXPECT_EQ(mimi.stateMapping,
              (std::vector<PocketTtsMimiKeys::StatePair>{
                  {"upsample_partial", "var_3"}, {"attn0_cache", "var_5"}, {"attn0_offset", "var_8"}, {"conv0_prev", "var_20"}}));
}

// At most 256 rows per call; each call continues at the position the last one returned.
TEST_F(PocketTtsIOModels, BatchedPrefillWritesEveryRowInCallsOf256) {
    const auto keys = condKeys(*models().prefill);
    // No rows means no call, 256 rows fit in one, and 257 are split into 256 and 1. A batch of one
    // row must also move the position by one and not by the model's batch size.
    for (const auto& [count, calls] : std::vector<std::pair<int, std::uint64_t>>{{0, 0}, {1, 1}, {256, 1}, {257, 2}}) {
        SCOPED_TRACE(std::to_string(count) + " rows");
        KVCacheState state = emptyKVCacheState(kLayers, false);
        const std::uint64_t before = models().prefill->predictionCount();
        const std::vector<float> flat = rows(count);
        runCondPrefill(flat, count, state, *models().prefill, keys);
        EXPECT_EQ(models().prefill->predictionCount() - before, calls);
        // For 257 rows the last one checked is row 256, which the second call writes. It is found
        // at position 256 if that call carried on from the returned position.
        expectRows(state, 0, flat, count);
    }
}

// The voice prompt after bos_before_voice, then the text: the batched model and the one-row
// model give the same cache.
TEST_F(PocketTtsIOModels, PrefillWritesVoicePromptThenText) {
    PocketTtsVoiceData voice;
    voice.promptLength = 3;
    // The pieces are numbered as they should lie in the cache: bos_before_voice is row 0, the
    // prompt rows 1 to 3 and the text rows 4 and 5. A correct prefill therefore equals rows(6),
    // and a swapped order does not.
    voice.audioPrompt = rows(3, 1);
    const std::vector<float> bos = rows(1, 0);
    std::vector<std::vector<float>> text;
    for (int t = 0; t < 2; ++t) text.push_back(rows(1, 4 + t));
    const auto stepKeys = condKeys(*models().step);
    const auto prefillKeys = condKeys(*models().prefill);
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "batched" : "one row per call");
        const std::uint64_t steps = models().step->predictionCount(), batches = models().prefill->predictionCount();
        const KVCacheState state = prefillKVCache(voice, text, bos, *models().step, stepKeys, *models().prefill, prefillKeys, fast);
        // One call for each of the six rows on the slow path. The fast path needs two, because the
        // four voice rows and the two text rows are sent as separate batches.
        EXPECT_EQ(models().step->predictionCount() - steps, fast ? 0u : 6u);
        EXPECT_EQ(models().prefill->predictionCount() - batches, fast ? 2u : 0u);
        expectRows(state, 0, rows(6), 6);
    }
    // Without the batched keys the rows go one by one even when the fast path is allowed.
    const std::uint64_t steps = models().step->predictionCount();
    prefillKVCache(voice, text, bos, *models().step, stepKeys, *models().prefill, std::nullopt, true);
    EXPECT_EQ(models().step->predictionCount() - steps, 6u);
}

TEST_F(PocketTtsIOModels, PrefillAfterASnapshotContinuesAtItsOffset) {
    PocketTtsVoiceData voice;
    // Four stored positions with an offset of 4, so new rows follow straight after the voice.
    voice.cacheSnapshot = snapshotOf(kLayers, 4, 4);
    const auto keys = condKeys(*models().prefill);
    const KVCacheState snapshotOnly =
        prefillKVCache(voice, {}, std::nullopt, *models().step, condKeys(*models().step), *models().prefill, keys, true);
    // With no text the state is the snapshot itself: the position is its offset and the last
    // stored key is unchanged.
    EXPECT_EQ(at(snapshotOnly.positions[0], 0), 4.0f);
    EXPECT_EQ(at(snapshotOnly.caches[2], 4 * kRow - 1), voiceValue(2, 4 * kRow - 1));
    // Uses the same voice again, so the first prefill must not have written into its snapshot.
    // Text rows 9 and 10 land at positions 4 and 5, which leaves the position at 6.
    const KVCacheState state = prefillKVCache(voice, {rows(1, 9), rows(1, 10)}, std::nullopt, *models().step, condKeys(*models().step),
                                              *models().prefill, keys, true);
    expectRows(state, 4, rows(2, 9), 6);
    EXPECT_EQ(at(state.caches[3], 3 * kRow + 1), voiceValue(3, 3 * kRow + 1)); // the voice stays before the text
}

// Prompts shorter than promptLength rows and a bos_before_voice of the wrong length are
// refused before any model call.
TEST_F(PocketTtsIOModels, PrefillRefusesShortVoicesBeforeAnyModelCall) {
    const auto stepKeys = condKeys(*models().step);
    const auto prefillKeys = condKeys(*models().prefill);
    PocketTtsVoiceData voice;
    voice.promptLength = 3;
    voice.audioPrompt = rows(2);
    struct Row {
        const char* name;
        PocketTtsVoiceData voice;
        std::optional<std::vector<float>> bos;
        std::vector<std::vector<float>> text;
        std::string message;
    };
    PocketTtsVoiceData fine = voice;
    fine.audioPrompt = rows(3);
    // Each row has one thing wrong. Two rows are 2048 values where promptLength 3 needs 3072; the
    // text row is named by its index from 0, so row 1 is the second one.
    const Row table[] = {
        {"prompt of two rows for three", voice, rows(1), {}, "Processing failed: voice prompt has 2048 values, needs 3072"},
        {"bos_before_voice of 1023 values",
         fine,
         std::vector<float>(1023),
         {},
         "Processing failed: bos_before_voice has 1023 floats, expected 1024"},
        {"no bos_before_voice",
         fine,
         std::nullopt,
         {},
         "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant."},
        {"short text row",
         fine,
         rows(1),
         {rows(1), std::vector<float>(10)},
         "Processing failed: text embedding row 1 has 10 values, needs 1024"},
    };
    for (const Row& row : table) {
        // Both paths have to refuse the input with the same message, so the checks cannot sit in
        // the batched one alone.
        for (const bool fast : {true, false}) {
            // Adds both counters, so a call to either model is noticed. A check made halfway
            // through would leave a cache that is partly filled.
            const std::uint64_t calls = models().step->predictionCount() + models().prefill->predictionCount();
            const std::string failure = failureText(
                [&] { prefillKVCache(row.voice, row.text, row.bos, *models().step, stepKeys, *models().prefill, prefillKeys, fast); });
            // Compares the beginning of the message, so a longer text after it is allowed.
            EXPECT_EQ(failure.rfind(row.message, 0), 0u) << row.name << ": " << failure;
            EXPECT_EQ(models().step->predictionCount() + models().prefill->predictionCount(), calls) << row.name;
        }
    }
    // No prompt needs no bos_before_voice.
    PocketTtsVoiceData none;
    // With neither snapshot nor prompt nor text there is nothing to write, and the position stays
    // at 0.
    EXPECT_EQ(
        at(prefillKVCache(none, {}, std::nullopt, *models().step, stepKeys, *models().prefill, prefillKeys, true).positions[0], 0),
        0.0f);
}

// The split layout of the fixed-name exports: keys and values as two inputs per layer, no
// "bos_emb", and the value caches taken back from their own outputs.
TEST(PocketTtsKVCache, SplitLayoutStepPassesKeysAndValuesWithoutBos) {
    const std::vector<std::int64_t> half{1, 512, 16, 64};
    MLModelDescription description;
    // Registers a feature both in the map, for lookup by name, and in the order list. Both are
    // needed for a complete description, so inputs and outputs go through this one helper.
    auto add = [](std::map<std::string, MLFeatureDescription>& features, std::vector<std::string>& order, const std::string& name,
                  const std::vector<std::int64_t>& shape) {
        MLFeatureDescription f;
        f.name = name;
        MLMultiArrayConstraint constraint;
        constraint.shape = constraint.defaultShape = shape;
        f.multiArrayConstraint = constraint;
        features[name] = f;
        order.push_back(name);
    };
    auto input = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
        add(description.inputDescriptionsByName, description.inputOrder, name, shape);
    };
    auto output = [&](const std::string& name, const std::vector<std::int64_t>& shape) {
        add(description.outputDescriptionsByName, description.outputOrder, name, shape);
    };
    input("sequence", {1, 1, 32});
    for (const std::string i : {"0", "1"}) {
        input("k_cache" + i, half);
        input("v_cache" + i, half);
        input("position" + i, {1});
        output("new_k_cache" + i, half);
        output("new_v_cache" + i, half);
        output("new_position" + i, {1});
    }
    output("transformer_out", {1, 1, 1024});
    output("is_eos", {1, 1, 1});
    std::vector<std::string> seen;
    // The scripted function stands in for a compiled model. It holds `seen` and `half` by
    // reference, and both are declared before the model and so outlive it.
    const auto model = MLModel::scripted(description, [&](const MLFeatureProvider& in, MLState*) {
        seen = in.featureNames();
        std::map<std::string, MLMultiArray> out;
        for (const std::string i : {"0", "1"}) {
            // Keys come back as float16 and values as float32, so the test can tell whether each
            // output is stored with its own type instead of being copied into the float32 arrays
            // the state began with.
            MLMultiArray keys(half, MLMultiArrayDataType::float16), values(half, MLMultiArrayDataType::float32),
                position({1}, MLMultiArrayDataType::float32);
            keys.set(0, 1.0);
            values.set(0, -1.0);
            // Returns the position it was given plus one, so the 1 checked at the end also shows
            // that the starting position of 0 was passed in.
            position.set(0, (*in.featureValue("position" + i)->multiArrayValue())[0] + 1);
            out["new_k_cache" + i] = keys;
            out["new_v_cache" + i] = values;
            out["new_position" + i] = position;
        }
        MLMultiArray logit({1, 1, 1}, MLMultiArrayDataType::float16);
        logit.set(0, -4.5);
        out["transformer_out"] = MLMultiArray({1, 1, 1024}, MLMultiArrayDataType::float32);
        out["is_eos"] = logit;
        return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of(out));
    });
    KVCacheState state = emptyKVCacheState(2, true);
    // A bos array is handed over although the model declares no such input; the names recorded
    // below show that it is not sent.
    const FlowLMStepResult result =
        runFlowLMStep(MLMultiArray({1, 1, 32}, MLMultiArrayDataType::float32), MLMultiArray({32}, MLMultiArrayDataType::float32),
                      state, *model, PocketTtsLayerKeys::ane(2, Kind::flowlm));
    // Sorted so that the comparison does not depend on the order in which the provider lists its
    // features.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"k_cache0", "k_cache1", "position0", "position1", "sequence", "v_cache0", "v_cache1"}));
    EXPECT_EQ(result.eosLogit, -4.5f);
    EXPECT_EQ(state.caches[1].dataType(), MLMultiArrayDataType::float16); // fed back as returned
    EXPECT_EQ(at(state.caches[1], 0), 1.0f);
    // The sign tells the two halves apart: 1 must end up in the key cache and -1 in the value
    // cache.
    EXPECT_EQ(at((*state.vCaches)[1], 0), -1.0f);
    EXPECT_EQ(at(state.positions[1], 0), 1.0f);
}

// Steps of 0.25 are exact in float32 and float16, so results can be compared without a tolerance.
// With base 2 the frame runs from 2 to 9.75.
MLMultiArray sequenceOf(float base) {
    MLMultiArray sequence({1, 1, 32}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < 32; ++k) sequence.set(k, base + static_cast<double>(k) * 0.25);
    return sequence;
}

// Falls by 1 where the sequence rises by 0.25, so their sum differs from both and shows that the
// two inputs were used.
MLMultiArray bosOf() {
    MLMultiArray bos({32}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < 32; ++k) bos.set(k, -static_cast<double>(k));
    return bos;
}

// After a prefill of 5 rows a step writes the sequence at position 5, returns position 6,
// the hidden state (sequence + bos_emb repeated) and the logit 5 - 3.
TEST_F(PocketTtsIOModels, FlowStepWritesTheFrameAndReturnsHiddenStateAndLogit) {
    const auto keys = flowKeys(*models().flow);
    KVCacheState state = emptyKVCacheState(kLayers, false);
    runCondPrefill(rows(5), 5, state, *models().prefill, condKeys(*models().prefill));
    const MLMultiArray sequence = sequenceOf(2.0f), bos = bosOf();
    const FlowLMStepResult result = runFlowLMStep(sequence, bos, state, *models().flow, keys);
    EXPECT_EQ(result.eosLogit, 2.0f);
    std::vector<float> written(kRow);
    // The model fills a 1024-wide row by repeating the 32 sequence values, so element 1000 is
    // value 1000 % 32 = 8.
    for (std::int64_t k = 0; k < kRow; ++k) written[static_cast<std::size_t>(k)] = at(sequence, k % 32);
    expectRows(state, 5, written, 6);
    // The zero check is off because the row after these five is the frame just written. The
    // position is 6 for the whole cache, not for these rows.
    expectRows(state, 0, rows(5), 6, false); // the prefill's rows stay
    for (std::int64_t k : {std::int64_t{0}, std::int64_t{31}, std::int64_t{1000}})
        EXPECT_EQ(at(result.transformerOut, k), at(sequence, k % 32) + at(bos, k % 32));
    // The state now stands at position 6, so the same input gives 6 - 3 = 3. A step that failed to
    // store the returned position would give 2 again.
    const FlowLMStepResult next = runFlowLMStep(sequence, bos, state, *models().flow, keys);
    EXPECT_EQ(next.eosLogit, 3.0f);
    PocketTtsLayerKeys noOutputs = keys;
    noOutputs.eosLogit.reset();
    EXPECT_EQ(failureText([&] { runFlowLMStep(sequence, bos, state, *models().flow, noOutputs); }),
              "Processing failed: flowlm_step layer keys missing transformer/eos outputs");
    PocketTtsLayerKeys renamed = keys;
    // Spoils the name of one cache output. The step has to report the name it looked for and not
    // go on with the old cache for that layer.
    renamed.cacheKeys[2] = "new_cache_99";
    EXPECT_EQ(failureText([&] { runFlowLMStep(sequence, bos, state, *models().flow, renamed); }),
              "Processing failed: Missing flowlm_step cache output: new_cache_99");
}

// The hidden state reaches the flow decoder with the same values whether the step model
// returns it as contiguous float32, as float16 or in padded rows.
TEST_F(PocketTtsIOModels, FlowDecodingReadsTheHiddenStateByTypeAndStrides) {
    const MLMultiArray sequence = sequenceOf(1.0f), bos = bosOf();
    std::vector<std::vector<float>> latents;
    for (const auto* model : {models().flow.get(), models().flowHalf.get(), models().flowPadded.get()}) {
        // A new state for each model, so each of them runs its step from position 0.
        KVCacheState state = emptyKVCacheState(kLayers, false);
        const FlowLMStepResult step = runFlowLMStep(sequence, bos, state, *model, flowKeys(*model));
        // The same seed each time gives the same noise, which leaves the form of the hidden state
        // as the one difference between the runs.
        SeededRNG rng(21);
        latents.push_back(flowDecode(step.transformerOut, 0.7f, *models().decoder, rng));
    }
    // Makes sure the generated model really declares float16; otherwise this run would repeat the
    // float32 case and prove nothing.
    EXPECT_EQ(models().flowHalf->modelDescription().outputDescriptionsByName.at("var_77").multiArrayConstraint->dataType,
              MLMultiArrayDataType::float16);
    // A second generator with the same seed reproduces the noise that flowDecode drew, so the
    // expected latent can be worked out here: sequence + bos + noise. Adding in a different order
    // may round differently, hence the comparison with a small tolerance.
    SeededRNG mirror(21);
    const std::vector<float> noise = drawFlowNoise(mirror, 0.7f);
    for (const auto& latent : latents) {
        ASSERT_EQ(latent.size(), 32u);
        for (std::size_t k = 0; k < 32; ++k)
            EXPECT_FLOAT_EQ(latent[k], at(sequence, static_cast<std::int64_t>(k)) + at(bos, static_cast<std::int64_t>(k)) + noise[k])
                << k;
    }
}

TEST_F(PocketTtsIOModels, FlowDecodingOutputsAndRefusals) {
    MLMultiArray hidden({1, 1, 1024}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < 1024; ++k) hidden.set(k, static_cast<double>(k));
    SeededRNG rng(3);
    // At temperature 0 the noise has no effect and the decoder returns the first 32 hidden values,
    // here 0 to 31.
    const std::vector<float> quiet = flowDecode(hidden, 0.0f, *models().decoder, rng);
    for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(quiet[k], static_cast<float>(k));
    // 64 draws for one frame.
    SeededRNG mirror(3);
    // Two draws for each of the 32 latents, made even at temperature 0. The next number of both
    // generators agrees if flowDecode took exactly that many, so later frames do not depend on
    // whether the noise was used.
    for (int i = 0; i < 64; ++i) mirror.next(16777217u);
    EXPECT_EQ(rng.next(), mirror.next());
    // An output of another name is read when it is the only one.
    EXPECT_EQ(flowDecode(hidden, 0.0f, *models().otherDecoder, rng), quiet);
    EXPECT_EQ(failureText([&] { flowDecode(hidden, 0.0f, *models().shortDecoder, rng); }),
              "Processing failed: flow decoder latent_final output holds 16 values, needs 32");
    // 1000 values would cover the 32 that are compared above, yet the full width of 1024 is
    // required.
    MLMultiArray shortHidden({1, 1, 1000}, MLMultiArrayDataType::float32);
    EXPECT_EQ(failureText([&] { flowDecode(shortHidden, 0.0f, *models().decoder, rng); }),
              "Processing failed: flowlm_step transformer output holds 1000 values, needs 1024");
}

// Writes one initial state as raw floats under the name of its tensor. `extraBytes` makes the file
// longer than the tensor; the stream closes on return, so the file is complete for the loader.
void writeState(const fs::path& root, const std::string& name, const std::vector<float>& values, std::size_t extraBytes = 0) {
    fs::create_directories(root / "constants_bin" / "mimi_init_state");
    std::ofstream out(root / "constants_bin" / "mimi_init_state" / (name + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    out << std::string(extraBytes, '\0');
}

TEST_F(PocketTtsIOModels, MimiStateLoadsFromFilesAndFollowsTheDecoder) {
    tolvek::testing::TempDir dir;
    const fs::path root(dir.path());
    // Starts the offset at 5 instead of 0, so the first samples show whether the file was read.
    writeState(root, "attn0_offset", {5.0f});
    std::vector<float> upsample(64);
    for (std::size_t k = 0; k < 64; ++k) upsample[k] = static_cast<float>(k);
    writeState(root, "upsample_partial", upsample);
    for (const auto* model : {models().mimi.get(), models().mimiHalf.get()}) {
        const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*model);
        // Loaded anew for each model, because the decoder runs below change it.
        MimiState state = loadMimiInitialState(root, keys);
        // Two files exist, but all four states must be present, since the decoder takes each of
        // them as an input.
        ASSERT_EQ(state.tensors.size(), 4u);
        EXPECT_EQ(at(state.tensors.at("conv0_prev"), 63), 0.0f); // no file: zeros
        std::vector<float> latent(32);
        for (std::size_t k = 0; k < 32; ++k) latent[k] = static_cast<float>(k) * 0.5f;
        // The samples are the latent plus the offset state, which grows by one per run: 5, 6, 7
        // and then 8 left in the state. A state that was not fed back would give 5 each time.
        for (float offset : {5.0f, 6.0f, 7.0f}) {
            const std::vector<float> samples = runMimiDecoder(latent, state, *model, keys);
            ASSERT_EQ(samples.size(), 1920u);
            // The 32 latents repeat 60 times over the 1920 samples. Sample 33 is latent 1, which
            // is 0.5, plus the offset; sample 1919 is latent 31, which is 15.5, plus the offset.
            for (std::size_t k : {std::size_t{0}, std::size_t{33}, std::size_t{1919}}) EXPECT_EQ(samples[k], latent[k % 32] + offset);
        }
        EXPECT_EQ(at(state.tensors.at("attn0_offset"), 0), 8.0f);
        // Element 3 was 3 in the file. Like the two values below, which began at zero, it reaches
        // this number after three runs, so each state has to travel from its output back to its
        // own input.
        EXPECT_EQ(at(state.tensors.at("upsample_partial"), 3), 24.0f);
        EXPECT_EQ(at(state.tensors.at("conv0_prev"), 0), 3.0f);
        EXPECT_EQ(at(state.tensors.at("attn0_cache"), 31), 3.0f);
    }
}

TEST_F(PocketTtsIOModels, MimiRefusesWrongSizedStateFilesAndMissingStates) {
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*models().mimi);
    // Three extra bytes are no whole float and four are exactly one. Both are refused, so the size
    // is compared in bytes: 131 and 132 against 32 × 4 = 128.
    for (const std::size_t extra : {std::size_t{3}, std::size_t{4}}) {
        tolvek::testing::TempDir dir;
        writeState(dir.path(), "attn0_cache", std::vector<float>(32, 1.0f), extra);
        EXPECT_EQ(failureText([&] { loadMimiInitialState(dir.path(), keys); }),
                  "Processing failed: mimi_init_state/attn0_cache.bin has " + std::to_string(128 + extra) + " bytes, expected 128");
    }
    tolvek::testing::TempDir dir;
    MimiState state = loadMimiInitialState(dir.path(), keys);
    // Takes away a state after loading, which leaves the decoder without one of its inputs.
    state.tensors.erase("conv0_prev");
    const std::uint64_t calls = models().mimi->predictionCount();
    EXPECT_EQ(failureText([&] { runMimiDecoder(std::vector<float>(32), state, *models().mimi, keys); }),
              "Processing failed: Mimi state missing tensor 'conv0_prev'");
    // The gap is found while the inputs are being gathered, before the model runs.
    EXPECT_EQ(models().mimi->predictionCount(), calls);
    PocketTtsMimiKeys renamed = keys;
    renamed.audioOutput = "nothing";
    // The earlier state still lacks a tensor and would be refused for that, so the check of the
    // audio output needs a complete one.
    MimiState fresh = loadMimiInitialState(dir.path(), keys);
    EXPECT_EQ(failureText([&] { runMimiDecoder(std::vector<float>(32), fresh, *models().mimi, renamed); }),
              "Processing failed: Missing Mimi audio output");
}

// A state with a zero dimension stays empty and reads no file; a state file of exactly the
// tensor's size is taken as it is.
TEST(PocketTtsMimiState, ZeroSizedStatesStayEmptyAndExactFilesLoad) {
    tolvek::testing::TempDir dir;
    // Twelve bytes stand against a tensor of 1 × 0 × 3 = 0 values. A size check would refuse this
    // file, so a load that succeeds must have skipped it.
    writeState(dir.path(), "conv0_first", std::vector<float>(3, 1.0f));
    std::vector<float> cache(512 * 8);
    for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(k);
    writeState(dir.path(), "attn1_cache", cache); // 16384 bytes
    PocketTtsMimiKeys keys;
    // Filling in the shapes by hand is enough here: loading the initial state needs names and
    // sizes but no model.
    keys.stateShapes = {{"conv0_first", {1, 0, 3}}, {"attn1_cache", {1, 512, 8}}};
    const MimiState state = loadMimiInitialState(dir.path(), keys);
    EXPECT_EQ(state.tensors.at("conv0_first").count(), 0);
    EXPECT_EQ(state.tensors.at("conv0_first").shape(), (std::vector<std::int64_t>{1, 0, 3}));
    // The last of the 4096 floats, which shows that the file was read to its end.
    EXPECT_EQ(at(state.tensors.at("attn1_cache"), 4095), 4095.0f);
}

} // namespace
} // namespace kelvane
