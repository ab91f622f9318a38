/*
 * Drives the model store and the synthesizer over fixture model folders written to disk. The store
 * loads its main models in loadIfNeeded, opens larger token-size variants on demand, and refuses
 * access to models before loading and after unload. The synthesizer takes token ids, a reference
 * mel, two blend weights and a seed, and runs the store's models in turn. The fixtures make
 * durations predictable, so the audio length alone shows whether token counts, strides and frame
 * counts were carried through correctly.
 */
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "support/StyleTTS2Fixtures.h"
#include "tests/support/FailureText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::failureText;
using tolvek::ml::MLComputeUnits;

std::vector<std::int32_t> tokens(std::size_t count) {
    std::vector<std::int32_t> ids(count);
    // Ids wrap after 176, so a long sequence stays within the same range as a short one.
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i % 177);
    return ids;
}

// A reference mel of `frames` frames with a gentle ramp.
std::vector<float> mel(std::int64_t frames) {
    // The frame count must not be negative, since the product is cast to an unsigned size; the
    // test of a -1 frame count passes an empty vector instead.
    std::vector<float> values(static_cast<std::size_t>(80 * frames));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = -1.0f + 0.001f * static_cast<float>(i % 100);
    return values;
}

class StyleTTS2Pipeline : public ::testing::Test {
protected:
    // A store over a fixture folder written with `options`, loaded.
    std::shared_ptr<StyleTTS2ModelStore> loadedStore(const testing::StyleTTS2FixtureOptions& options = {},
                                                     MLComputeUnits units = MLComputeUnits::all) {
        // A new folder for each call keeps stores in one test apart. The folder also has to stay
        // on disk after loading, because bucket models are read from it later.
        const fs::path root = fs::path(scratch.path()) / ("root" + std::to_string(++roots));
        testing::writeStyleTTS2Folder(root / "styletts2", options);
        auto store = std::make_shared<StyleTTS2ModelStore>(root, units);
        store->loadIfNeeded();
        return store;
    }

    tolvek::testing::TempDir scratch;
    int roots = 0;
};

TEST_F(StyleTTS2Pipeline, StoreBucketsTokenCountsAndSetsComputeUnitsPerModel) {
    const auto store = loadedStore();
    struct Case {
        std::int64_t tokens;
        const char* bert;
        const char* sampler;
    };
    // Up to 57 tokens, and for zero or negative counts, the base model serves. From 58 the
    // smallest bucket that holds the count is used: 58 and 64 take t64, 65 already takes t128.
    for (const Case& c : {Case{-1, "bert_fp16.mlmodelc", "fused_diffusion_sampler_fp16.mlmodelc"},
                          Case{0, "bert_fp16.mlmodelc", "fused_diffusion_sampler_fp16.mlmodelc"},
                          Case{57, "bert_fp16.mlmodelc", "fused_diffusion_sampler_fp16.mlmodelc"},
                          Case{58, "bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"},
                          Case{64, "bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"},
                          Case{65, "bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"},
                          Case{256, "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}}) {
        EXPECT_EQ(store->bertModel(c.tokens)->bundlePath().filename(), c.bert) << c.tokens;
        EXPECT_EQ(store->samplerModel(c.tokens)->bundlePath().filename(), c.sampler) << c.tokens;
    }
    // Pointer equality: 100 and 128 tokens share the t128 bucket, so the second call must return
    // the same object and not load it again.
    EXPECT_EQ(store->bertModel(100), store->bertModel(128)) << "a bucket model is loaded once and kept";
    EXPECT_EQ(failureText([&] { store->bertModel(257); }), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    // Knows only the buckets, not the base model: 10 tokens resolve to 64 here, although
    // bertModel(10) would return the base model.
    EXPECT_EQ(store->resolveBucket(10), 64);
    EXPECT_EQ(failureText([&] { store->resolveBucket(300); }), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).");

    struct Units {
        StyleTTS2ModelStore::Model model;
        MLComputeUnits expected;
    };
    // Asking for all units is an upper limit, not a setting copied to each model: several models
    // are narrowed to the CPU or to the CPU plus one other unit.
    for (const Units& u :
         {Units{store->textEncoder(), MLComputeUnits::cpuOnly}, Units{store->bert(), MLComputeUnits::all},
          Units{store->refEncoder(), MLComputeUnits::cpuAndGPU}, Units{store->fusedDiffusionSampler(), MLComputeUnits::all},
          Units{store->durationPredictor(), MLComputeUnits::cpuOnly}, Units{store->fusedF0nHarSource(), MLComputeUnits::cpuOnly},
          Units{store->decoderPre(), MLComputeUnits::cpuAndNeuralEngine}, Units{store->decoderUpsample(), MLComputeUnits::cpuOnly},
          Units{store->bertModel(64), MLComputeUnits::all}})
        EXPECT_EQ(u.model->configuration().computeUnits, u.expected) << u.model->bundlePath().filename();

    // A CPU-only request wins over the per-model choices, also for the reference encoder and
    // decoder_pre, which otherwise get the GPU or the Neural Engine, and for a bucket model loaded
    // later.
    const auto cpuStore = loadedStore({}, MLComputeUnits::cpuOnly);
    for (const auto& model : {cpuStore->bert(), cpuStore->refEncoder(), cpuStore->decoderPre(), cpuStore->samplerModel(200)})
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuOnly) << model->bundlePath().filename();

    // Unloading drops the models and returns the accessors to their uninitialised error.
    store->unload();
    EXPECT_EQ(failureText([&] { store->textEncoder(); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(failureText([&] { store->bertModel(3); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_FALSE(store->repoDir().empty()) << "the folder is kept";
}

TEST_F(StyleTTS2Pipeline, StoreReportsMissingAndBrokenBundlesByName) {
    StyleTTS2ModelStore fresh(fs::path(scratch.path()) / "nothing");
    EXPECT_EQ(failureText([&] { fresh.repoDir(); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(failureText([&] { fresh.bertModel(100); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");

    const fs::path root = fs::path(scratch.path()) / "broken";
    testing::writeStyleTTS2Folder(root / "styletts2");
    // An empty folder in place of the bundle: it exists, so the store finds it, but it cannot be
    // loaded. The t128 bundle below is broken in the same way.
    fs::remove_all(root / "styletts2" / "decoder_pre_fp16.mlmodelc");
    fs::create_directories(root / "styletts2" / "decoder_pre_fp16.mlmodelc");
    fs::remove_all(root / "styletts2" / "bert_fp16_t128.mlmodelc");
    fs::create_directories(root / "styletts2" / "bert_fp16_t128.mlmodelc");
    StyleTTS2ModelStore store(root);
    const std::string text = failureText([&] { store.loadIfNeeded(); });
    // Only the start is compared, as the text in brackets is the loader's own detail. The broken
    // t128 bundle is not what stops loadIfNeeded, because bucket models are not opened there.
    EXPECT_EQ(text.rfind("StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (", 0), 0u) << text;
    EXPECT_NO_THROW(store.textEncoder()) << "models loaded before the failure stay";
    EXPECT_EQ(failureText([&] { store.decoderPre(); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    // The partly loaded store still knows its folder, so this request gets as far as the broken
    // bundle and names it instead of reporting an uninitialised store.
    EXPECT_EQ(failureText([&] { store.bertModel(100); }).rfind("StyleTTS2 model appears corrupted: bert_fp16_t128.mlmodelc (", 0), 0u);
}

TEST_F(StyleTTS2Pipeline, SynthesisLengthFollowsTheDurationsLessTheTrim) {
    struct Case {
        std::size_t tokens;
        int classes;
        float logit;
    };
    // The token counts cover the base model and larger buckets. Length must follow the real count
    // and not the bucket size: 60 tokens of 4 frames make 240 frames, not 64 * 4 = 256.
    for (const Case& c : {Case{5, 3, 20.0f}, Case{57, 2, 20.0f}, Case{60, 4, 20.0f}, Case{130, 1, 20.0f}, Case{4, 3, -30.0f}}) {
        testing::StyleTTS2FixtureOptions options;
        options.durationClasses = c.classes;
        options.durationLogit = c.logit;
        StyleTTS2Synthesizer synthesizer(loadedStore(options));
        // A token lasts one frame for each class with a high logit, and never less than one. Five
        // tokens with 3 classes at 20 give 15 frames; four tokens at -30 give 4 frames, not 0.
        const std::int64_t perToken = c.logit > 0 ? std::max(c.classes, 1) : 1;
        const std::int64_t frames = static_cast<std::int64_t>(c.tokens) * perToken;
        const auto audio = synthesizer.synthesize(tokens(c.tokens), mel(12), 12, 0.3f, 0.7f, 7);
        EXPECT_EQ(static_cast<std::int64_t>(audio.size()), testing::fixtureSamplesPerFrame * frames - 50)
            << c.tokens << " tokens, K " << c.classes;
    }
}

TEST_F(StyleTTS2Pipeline, MultiOutputModelsAreBoundBySortedNameAndStridedLogitsAreRead) {
    testing::StyleTTS2FixtureOptions options;
    // The logits array gets padding between its rows, so reading it as if it were contiguous would
    // pick up wrong values and change the durations.
    options.paddedLogits = true;
    const auto store = loadedStore(options);
    const auto bert = store->bert();
    EXPECT_EQ(bert->modelDescription().outputOrder, (std::vector<std::string>{"d_en", "bert_dur"}));
    // Outputs are bound by their place in the sorted list, so the declared order must not matter.
    // The sort is by character code, which puts the capitals F0 and N before har.
    EXPECT_EQ(StyleTTS2Synthesizer::orderedOutputs(*bert), (std::vector<std::string>{"bert_dur", "d_en"}));
    EXPECT_EQ(StyleTTS2Synthesizer::orderedOutputs(*store->durationPredictor()), (std::vector<std::string>{"d", "duration_logits"}));
    EXPECT_EQ(StyleTTS2Synthesizer::orderedOutputs(*store->fusedF0nHarSource()), (std::vector<std::string>{"F0", "N", "har"}));
    // Guards the fixture itself: if the declared order were already sorted, the check above would
    // prove nothing.
    EXPECT_NE(store->fusedF0nHarSource()->modelDescription().outputOrder.front(), "F0");

    StyleTTS2Synthesizer synthesizer(store);
    const auto audio = synthesizer.synthesize(tokens(6), mel(4), 4, 0.3f, 0.7f, 1);
    // Six tokens at 3 frames each give 18 frames, so 300 * 18 - 50 = 5350 samples.
    EXPECT_EQ(audio.size(), 300u * 18u - 50u);
}

TEST_F(StyleTTS2Pipeline, TheSeedIsTheOnlyRandomInput) {
    StyleTTS2Synthesizer synthesizer(loadedStore());
    const auto ids = tokens(9);
    // All runs share one synthesizer, so equal results also show that no random state carries over
    // from one call to the next.
    const auto run = [&](float alpha, std::uint64_t seed) { return synthesizer.synthesize(ids, mel(8), 8, alpha, 0.7f, seed); };
    EXPECT_EQ(run(0.3f, 5), run(0.3f, 5));
    // Seed 0 is replaced by this fixed constant, so passing 0 is repeatable too and does not mean
    // a random seed.
    EXPECT_EQ(run(0.3f, 0), run(0.3f, 0xDEADBEEFCAFEBABEull));
    EXPECT_NE(run(0.3f, 1), run(0.3f, 2));
    EXPECT_EQ(run(0.0f, 1), run(0.0f, 2)) << "with alpha 0 the acoustic style is the reference's";
}

TEST_F(StyleTTS2Pipeline, InputsThatBreakTheModelContractAreRefusedWithTheirMismatch) {
    const auto plain = loadedStore();
    // Each option set breaks one thing only, so the message can be traced to a single check.
    testing::StyleTTS2FixtureOptions threeOutputs, extraToken, shortFront, longDurations;
    threeOutputs.bertThreeOutputs = true;
    extraToken.logitsForExtraToken = true;
    shortFront.shortDecoderPre = true;
    // With 57 tokens this gives 57 * 1200 = 68400 frames. At 1024 channels of four-byte values
    // that is 280166400 bytes, above the limit of 268435456, which is reached at 65536 frames.
    longDurations.durationClasses = 1200;
    struct Case {
        std::shared_ptr<StyleTTS2ModelStore> store;
        std::vector<std::int32_t> ids;
        std::vector<float> referenceMel;
        std::int64_t frames;
        std::string message;
    };
    // Three tokens last 3 frames each, 9 in all, and decoder_pre must return twice that, 18. The
    // short variant returns 512 * 9 = 4608 values. The mel case is one value short of 80 * 3 =
    // 240.
    for (const Case& c : {
             Case{plain, {}, mel(3), 3, "StyleTTS2 tokens tensor shape mismatch: expected at least 1 token id, got 0"},
             Case{plain, tokens(3), std::vector<float>(239), 3,
                  "StyleTTS2 ref_encoder.mel tensor shape mismatch: expected 80 x 3 values, got 239 values"},
             Case{plain, tokens(3), {}, -1, "StyleTTS2 ref_encoder.mel tensor shape mismatch: expected 80 x -1 values, got 0 values"},
             Case{plain, tokens(257), mel(3), 3, "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."},
             Case{loadedStore(threeOutputs), tokens(3), mel(3), 3, "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
             Case{loadedStore(extraToken), tokens(3), mel(3), 3,
                  "StyleTTS2 duration_logits tensor shape mismatch: expected [1, 3, C], got [1, 4, 3]"},
             Case{loadedStore(shortFront), tokens(3), mel(3), 3,
                  "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 18], got 4608 values"},
             Case{loadedStore(longDurations), tokens(57), mel(3), 3,
                  "StyleTTS2 decoder_pre tensor shape mismatch: expected at most 268435456 bytes per array, got [1024, 68400]"},
         }) {
        StyleTTS2Synthesizer synthesizer(c.store);
        EXPECT_EQ(failureText([&] { synthesizer.synthesize(c.ids, c.referenceMel, c.frames, 0.3f, 0.7f, 1); }), c.message);
    }

    // Has to follow the loop, whose cases share this store. Building a synthesizer over an
    // unloaded store is allowed; the error comes only when synthesize asks for a model.
    plain->unload();
    StyleTTS2Synthesizer afterUnload(plain);
    EXPECT_EQ(failureText([&] { afterUnload.synthesize(tokens(3), mel(3), 3, 0.3f, 0.7f, 1); }),
              "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

} // namespace
} // namespace kelvane
