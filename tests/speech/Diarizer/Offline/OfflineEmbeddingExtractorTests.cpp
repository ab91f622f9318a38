/*
 * Checks the path from audio windows and speaker weights to speaker embeddings and their PLDA
 * projection. The static helpers for masks, shapes and weight interpolation are tested on small
 * literal inputs, while whole extractions run synthetic models over synthesized meetings.
 * Extraction picks a mask per window and local speaker, computes FBANK features in batches, embeds
 * each mask and projects the result to rho. Several tests therefore change only the batch size or
 * the skip strategy and compare the embeddings. Broken model variants must fail with an exact
 * message, either when the extractor is built or when the bad output is first used.
 */
#include "tests/support/FailureText.h"
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace kelvane;
using namespace kelvane::testing;
using Extractor = OfflineEmbeddingExtractor;
using tolvek::ml::MLMultiArrayConstraint;

namespace {

Extractor makeExtractor(const OfflineDiarizerModels& models, OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig()) {
    return Extractor(models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
}

// Starts from a copy of the good set and swaps in the one bundle that the variant alters, so a
// failure can only come from that model. A variant named in none of the conditions yields the good
// set unchanged.
OfflineDiarizerModels variantModels(Variant variant) {
    const auto folder = writeVariantRepository(variant) / "speaker-diarization";
    auto models = syntheticModels();
    if (variant == Variant::fbankWithoutAudio) models.fbankModel = loadBundle(folder / "FBank.mlmodelc");
    if (variant == Variant::embeddingShort || variant == Variant::embeddingRenamed) {
        models.embeddingModel = loadBundle(folder / "Embedding.mlmodelc");
    }
    if (variant == Variant::pldaShortRho || variant == Variant::pldaRenamed)
        models.pldaRhoModel = loadBundle(folder / "PldaRho.mlmodelc");
    return models;
}

// Weights of one window: `frames` rows, each with the three local speakers' weights.
std::vector<std::vector<float>> window(size_t frames, const std::function<std::vector<float>(size_t)>& row) {
    std::vector<std::vector<float>> rows;
    for (size_t f = 0; f < frames; ++f) rows.push_back(row(f));
    return rows;
}

// Builds a description from up to three sources of a shape: the fixed shape, the enumerated shapes
// and a lower and upper bound per dimension. Arguments left out stay empty, which the resolving
// helpers must cope with.
MLMultiArrayConstraint constraint(std::vector<int64_t> shape, std::vector<std::vector<int64_t>> enumerated = {},
                                  std::vector<std::pair<int64_t, int64_t>> ranges = {}) {
    MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    c.shapeConstraint.enumeratedShapes = std::move(enumerated);
    for (auto [lower, upper] : ranges) c.shapeConstraint.sizeRangeForDimension.push_back({lower, upper});
    return c;
}

} // namespace

TEST(OfflineEmbeddingExtractor, MaskRules) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    // 589 frames cover a 10 s window, so one frame lasts about 0.017 s.
    const double frame = 10.0 / 589.0;
    struct Row {
        const char* what;
        std::vector<std::vector<float>> weights;
        size_t speaker;
        double minSegment;
        bool kept;
        bool fallback;
        // Both ends are inclusive: 118 active frames from frame 10 on end at 127. They are
        // compared only for kept rows, so dropped rows just carry zeros.
        int64_t startFrame, endFrame;
    };
    const std::vector<Row> rows = {
        {"silent speaker dropped",
         window(589,
                [](size_t) {
                    return std::vector<float>{0, 0, 0};
                }),
         0, 1.0, false, false, 0, 0},
        {"only while another speaks: clean sum 0",
         window(589,
                [](size_t) {
                    return std::vector<float>{1, 1, 0};
                }),
         0, 1.0, false, false, 0, 0},
        {"117 clean frames are below a fifth of 589",
         window(589,
                [](size_t f) {
                    // The threshold is 0.2 × 589 = 117.8 frames, so 117 fail and the 118 of the
                    // next row pass.
                    return std::vector<float>{f < 117 ? 1.0f : 0.0f, 0, 0};
                }),
         0, 1.0, false, false, 0, 0},
        {"118 clean frames pass",
         window(589,
                [](size_t f) {
                    return std::vector<float>{f >= 10 && f < 128 ? 1.0f : 0.0f, 0, 0};
                }),
         0, 1.0, true, false, 10, 127},
        {"too short for the minimum: the full mask",
         window(589,
                [](size_t f) {
                    // Speaker 0 is alone in frames 150 to 299. Those 150 frames pass the one-fifth
                    // rule but last only about 2.5 s, under the 3 s minimum, so the mask with the
                    // overlap put back, frames 0 to 299, is used and flagged as fallback.
                    return std::vector<float>{f < 300 ? 1.0f : 0.0f, f < 150 ? 1.0f : 0.0f, 0};
                }),
         0, 3.0, true, true, 0, 299},
        {"overlap-free mask of 100 frames is too little even as a fallback",
         window(589,
                [](size_t f) {
                    // Speaker 0 is alone in frames 200 to 299 only. The one-fifth rule looks at
                    // these 100 clean frames and not at the 300 active ones, so it rejects the
                    // speaker before a fallback could apply.
                    return std::vector<float>{f < 300 ? 1.0f : 0.0f, f < 200 ? 1.0f : 0.0f, 0};
                }),
         0, 3.0, false, false, 0, 0},
        {"long enough overlap-free mask",
         window(589,
                [](size_t f) {
                    // The 200 clean frames last about 3.4 s, which satisfies the 1 s minimum, so
                    // the overlapped frames 0 to 99 stay out of the mask.
                    return std::vector<float>{f < 300 ? 1.0f : 0.0f, f < 100 ? 1.0f : 0.0f, 0};
                }),
         0, 1.0, true, false, 100, 299},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        config.embedding.minSegmentDurationSeconds = row.minSegment;
        const auto chosen = Extractor::chooseMask(row.weights, row.speaker, frame, config);
        ASSERT_EQ(chosen.has_value(), row.kept);
        // A dropped speaker has no mask to inspect; the assertion above has already confirmed that
        // this was expected.
        if (!chosen) continue;
        EXPECT_EQ(chosen->fallback, row.fallback);
        EXPECT_EQ(chosen->startFrame, row.startFrame);
        EXPECT_EQ(chosen->endFrame, row.endFrame);
    }
    // Without overlap exclusion the shared frames count for both speakers.
    config.embedding.excludeOverlap = false;
    // The same weights were rejected in the second row, where exclusion left no clean frame. The
    // minimum duration still in the config is the last row's 1 s, which 589 frames easily exceed.
    EXPECT_TRUE(Extractor::chooseMask(window(589, [](size_t) { return std::vector<float>{1, 1, 0}; }), 0, frame, config));
}

TEST(WeightInterpolation, HalfIntegerCentres) {
    // Output i samples the input at (i + 0.5) × 4 / 2 - 0.5, that is at 0.5 and 2.5. Each lies
    // midway between two inputs, giving (1 + 3) / 2 = 2 and (5 + 9) / 2 = 7. Aligning the end
    // points instead would return 1 and 9.
    const WeightInterpolation::InterpolationCoefficients halve(4, 2);
    EXPECT_EQ(halve.interpolate({1, 3, 5, 9}), (std::vector<float>{2, 7}));
    const WeightInterpolation::InterpolationCoefficients same(3, 3);
    EXPECT_EQ(same.interpolate({1, 2, 3}), (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(same.interpolate({}).empty());
    // With a single input the outer sampling positions fall outside the data, at -1/3 and 1/3, and
    // must be held to the only value there is.
    EXPECT_EQ(WeightInterpolation::InterpolationCoefficients(1, 3).interpolate({4}), (std::vector<float>{4, 4, 4}));
}

TEST(OfflineEmbeddingExtractor, ShapesComeFromTheModelDescriptions) {
    EXPECT_EQ(Extractor::resolveElementCount(constraint({1, 1, 160000}), 160000), 160000);
    // A dimension of 0 means an unspecified size and is left out of the product, so 1 × 2 gives 2.
    // The default count serves only when no usable shape exists, as in the next two checks.
    EXPECT_EQ(Extractor::resolveElementCount(constraint({1, 2, 0}), 160000), 2);
    EXPECT_EQ(Extractor::resolveElementCount(constraint({}), 589), 589);
    EXPECT_EQ(Extractor::resolveElementCount(std::nullopt, 589), 589);
    // Only the unspecified dimension is taken from the fallback shape; the known 1 and 2 stay.
    EXPECT_EQ(Extractor::sanitizedShape(constraint({1, 2, 0}), {1, 1, 2}), (std::vector<int64_t>{1, 2, 2}));
    EXPECT_EQ(Extractor::sanitizedShape(constraint({}), {1, 589}), (std::vector<int64_t>{1, 589}));
    // An enumerated shape takes precedence over the plain one, so {2, 7} wins over {1, 9}.
    EXPECT_EQ(Extractor::sanitizedShape(constraint({1, 9}, {{2, 7}}), {1, 1}), (std::vector<int64_t>{2, 7}));
    // With ranges alone, a positive lower bound becomes the size and a lower bound of 0 falls back
    // to the default: {0, 4} gives 3, {5, -1} gives 5. The upper bounds do not affect the result.
    EXPECT_EQ(Extractor::sanitizedShape(constraint({}, {}, {{0, 4}, {5, -1}}), {3, 3}), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(Extractor::dimensionHint(constraint({}, {}, {{0, 4}, {5, -1}})), 2);

    const auto extractor = makeExtractor(syntheticModels());
    EXPECT_EQ(extractor.audioSampleCount, 160000);
    EXPECT_EQ(extractor.fbankInputShape, (std::vector<int64_t>{1, 1, 160000}));
    EXPECT_EQ(extractor.weightFrameCount, 589);
    EXPECT_EQ(extractor.weightInputShape, (std::vector<int64_t>{1, 589}));
    auto config = OfflineDiarizerConfig::defaultConfig();
    // The configured batch size is clamped to 1...32, so zero cannot stall the batching and 100
    // cannot exceed the upper limit.
    config.embedding.batchSize = 0;
    EXPECT_EQ(makeExtractor(syntheticModels(), config).modelBatchLimit, 1);
    config.embedding.batchSize = 100;
    EXPECT_EQ(makeExtractor(syntheticModels(), config).modelBatchLimit, 32);
}

TEST(OfflineEmbeddingExtractor, RefusesModelsItCannotDrive) {
    EXPECT_EQ(failureText([] { makeExtractor(variantModels(Variant::fbankWithoutAudio)); }),
              "Processing failed: FBANK model is missing `audio` multiarray input; required for offline pipeline");
    EXPECT_EQ(failureText([] { makeExtractor(variantModels(Variant::embeddingRenamed)); }),
              "Processing failed: Embedding model missing `embedding` multiarray output");
    // An embedding of the wrong size is refused before anything reads it.
    const auto shortModels = variantModels(Variant::embeddingShort);
    // Construction succeeds here because the output exists under the right name; its element count
    // is checked only once the model has run, hence the failure in embedSpan.
    const auto extractor = makeExtractor(shortModels);
    ArrayAudioSampleSource source(synthesizeMeeting({{0, 0.0, 10.0}}, 10.0));
    EXPECT_EQ(failureText([&] { extractor.embedSpan(source, 0.0, 4.0); }),
              "Processing failed: Embedding model output embedding holds 128 float32 values; expected 256 floats");
}

// The shapes the extractor derives from the descriptions are held to the runtime's tensor
// limit before any window is embedded.
TEST(OfflineEmbeddingExtractor, RefusesInputShapesOverTheTensorLimit) {
    const auto& models = syntheticModels(); // loaded under the default limit
    // This extractor is built under the default limit just to learn the resolved shape, which
    // keeps the expected message independent of literal dimensions.
    const auto extractor = makeExtractor(models);
    const std::string fbank = "[" + [&] {
        std::string text;
        for (auto d : extractor.fbankInputShape) text += (text.empty() ? "" : ", ") + std::to_string(d);
        return text;
    }() + "]";
    std::int64_t elements = 1;
    // The tensor holds float32 values, so it needs four bytes per element. A limit one byte below
    // that is the tightest that must fail: for 160000 elements, 639999 against 640000 bytes.
    for (auto d : extractor.fbankInputShape) elements *= d;
    ::setenv("TOLVEK_ML_MAX_TENSOR_BYTES", std::to_string(elements * 4 - 1).c_str(), 1);
    // The variable is process-wide, so it is set just around this construction and removed before
    // the comparison; the extractors of other tests must not see the lowered limit.
    const std::string failure = failureText([&] { makeExtractor(models); });
    ::unsetenv("TOLVEK_ML_MAX_TENSOR_BYTES");
    EXPECT_EQ(failure, "Processing failed: FBANK model's `audio` input of shape " + fbank + " needs " + std::to_string(elements * 4) +
                           " bytes, more than the limit of " + std::to_string(elements * 4 - 1));
}

TEST(OfflineEmbeddingExtractor, ExtractsOneEmbeddingPerSpeakingLocalSpeaker) {
    const auto extractor = makeExtractor(syntheticModels());
    const auto audio = synthesizeMeeting({{0, 0.0, 5.0}, {1, 5.0, 10.0}, {0, 10.0, 30.0}}, 30.0);
    ArrayAudioSampleSource source(audio);
    // Windows at 0 s and 4 s; frames of 0.02 s: speaker 0 active in frames 10...99 of the
    // window at 4 s, speaker 1 never enough.
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numFrames = 500;
    segmentation.frameDuration = 0.02;
    // Two windows but only one offset: the second is left out on purpose, and its start has to be
    // derived from the window's index.
    segmentation.chunkOffsets = {0.0};
    segmentation.speakerWeights.push_back(window(500, [](size_t f) {
        return std::vector<float>{f < 250 ? 1.0f : 0.0f, f >= 250 ? 1.0f : 0.0f, 0};
    }));
    segmentation.speakerWeights.push_back(window(500, [](size_t f) {
        // Speaker 0 has 100 of 500 frames, exactly one fifth, which still passes; speaker 1 has 5
        // and is dropped. With both speakers of the first window that makes three embeddings.
        return std::vector<float>{f >= 10 && f < 110 ? 1.0f : 0.0f, f < 5 ? 1.0f : 0.0f, 0};
    }));
    const auto embeddings = extractor.extractEmbeddings(source, segmentation);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0].chunkIndex, 0);
    EXPECT_EQ(embeddings[1].speakerIndex, 1);
    const auto& late = embeddings[2];
    EXPECT_EQ(late.chunkIndex, 1);
    EXPECT_DOUBLE_EQ(late.startTime, 10.0 + 0.2); // a missing offset is chunk × window duration
    // The last active frame is 109, and the end time is where that frame ends, so 110 frame
    // durations are added to the window start.
    EXPECT_DOUBLE_EQ(late.endTime, 10.0 + 0.02 * 110);
    EXPECT_EQ(late.embedding256.size(), 256u);
    EXPECT_EQ(late.rho128.size(), 128u);
    EXPECT_EQ(late.frameWeights.size(), 500u);
}

TEST(OfflineEmbeddingExtractor, EachEmbeddingComesFromItsOwnWindowAndMaskWhateverTheBatch) {
    // Five windows of different voices, two local speakers in each with masks of their own.
    // A window's FBANK features and a mask's embedding depend on nothing else, so a batch of
    // every window (computed side by side) must give what one window at a time gives.
    ArrayAudioSampleSource source(
        synthesizeMeeting({{0, 0.0, 10.0}, {1, 10.0, 20.0}, {2, 20.0, 30.0}, {0, 30.0, 40.0}, {1, 40.0, 50.0}}, 50.0));
    SegmentationOutput segmentation;
    segmentation.numChunks = 5;
    segmentation.numFrames = 500;
    segmentation.frameDuration = 0.02;
    for (size_t w = 0; w < 5; ++w) {
        segmentation.chunkOffsets.push_back(10.0 * static_cast<double>(w));
        segmentation.speakerWeights.push_back(window(500, [w](size_t f) {
            // The first mask grows and the second one's start moves forward with w, so no two
            // windows share masks. From w = 3 on the two ranges would overlap, and the return
            // below gives shared frames to the first speaker only. The smallest mask, 100 of 500
            // frames at w = 0, still passes the one-fifth rule, so all ten speakers yield an
            // embedding.
            const bool first = f < 100 + 60 * w, second = f >= 350 - 40 * w;
            return std::vector<float>{first ? 1.0f : 0.0f, first ? 0.0f : second ? 1.0f : 0.0f, 0};
        }));
    }
    auto config = OfflineDiarizerConfig::defaultConfig();
    const auto together = makeExtractor(syntheticModels(), config).extractEmbeddings(source, segmentation);
    config.embedding.batchSize = 1;
    const auto alone = makeExtractor(syntheticModels(), config).extractEmbeddings(source, segmentation);
    ASSERT_EQ(together.size(), 10u);
    ASSERT_EQ(alone.size(), together.size());
    for (size_t i = 0; i < together.size(); ++i) {
        // Results come ordered by window and then by local speaker, two per window, however the
        // batches were formed.
        EXPECT_EQ(together[i].chunkIndex, static_cast<int64_t>(i / 2)) << i;
        EXPECT_EQ(together[i].speakerIndex, static_cast<int64_t>(i % 2)) << i;
        EXPECT_EQ(together[i].startFrame, alone[i].startFrame) << i;
        // The raw embeddings must match bit for bit, while rho gets a small tolerance below
        // because the projection's batching may change its rounding.
        EXPECT_EQ(together[i].embedding256, alone[i].embedding256) << i;
        ASSERT_EQ(together[i].rho128.size(), alone[i].rho128.size()) << i;
        for (size_t d = 0; d < together[i].rho128.size(); ++d) EXPECT_NEAR(together[i].rho128[d], alone[i].rho128[d], 1e-5) << i;
    }
    EXPECT_NE(together[0].embedding256, together[2].embedding256); // different windows, different embeddings
}

TEST(OfflineEmbeddingExtractor, SpanEmbeddings) {
    const auto extractor = makeExtractor(syntheticModels());
    ArrayAudioSampleSource source(synthesizeMeeting({{2, 0.0, 40.0}}, 40.0));
    const auto span = extractor.embedSpan(source, 1.0, 3.5);
    EXPECT_EQ(span.size(), 256u);
    // A span of 28 s exceeds one 10 s model window and must still come back as a single 256-value
    // vector.
    EXPECT_EQ(extractor.embedSpan(source, 2.0, 30.0).size(), 256u);
    // The audio ends at 40 s, so nothing of this span is left inside it.
    EXPECT_EQ(failureText([&] { extractor.embedSpan(source, 40.0, 41.0); }),
              "Processing failed: embedSpan: empty span [40.0s, 41.0s)");
    // A NaN bound has to be caught as an empty span, since it cannot be turned into a sample
    // position.
    EXPECT_EQ(failureText([&] { extractor.embedSpan(source, NAN, 2.0); }), "Processing failed: embedSpan: empty span [nans, 2.0s)");
}

TEST(PLDATransform, BatchesAndChecksTheProjection) {
    const auto& models = syntheticModels();
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    std::vector<std::vector<float>> embeddings;
    // 33 embeddings are one more than the 32 rows the model projects at once, which forces a
    // second, nearly empty batch. Each has its 1 in a different position, so rows that were
    // swapped or repeated would show in the comparison with single transforms.
    for (int i = 0; i < 33; ++i) {
        std::vector<float> e(256, 0.0f);
        e[static_cast<size_t>(i)] = 1.0f;
        embeddings.push_back(e);
    }
    const auto rho = plda.transform(embeddings);
    ASSERT_EQ(rho.size(), 33u);
    // The first and last rows of the full batch and the only row of the second one are where an
    // indexing slip would appear.
    for (size_t i : {0, 31, 32}) {
        const auto single = plda.transform(embeddings[i]);
        ASSERT_EQ(single.size(), 128u);
        for (size_t d = 0; d < 128; ++d) EXPECT_NEAR(rho[i][d], single[d], 1e-5) << i; // rows stay in input order
    }
    EXPECT_NEAR(plda.score(rho[3], rho[3]), 1.0, 1e-9);
    // Vectors of the wrong length score 0 even when identical, and so does a zero vector, for
    // which a normalized score would otherwise divide by zero.
    EXPECT_EQ(plda.score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    EXPECT_EQ(plda.score(rho[3], std::vector<double>(128, 0.0)), 0.0);

    EXPECT_EQ(failureText([&] { plda.transform(std::vector<std::vector<float>>{std::vector<float>(255)}); }),
              "Invalid configuration: Expected 256-dim embeddings, got 255");
    const auto renamed = variantModels(Variant::pldaRenamed);
    EXPECT_EQ(failureText([&] { PLDATransform(renamed.pldaRhoModel, renamed.pldaPsi).transform(embeddings); }),
              "Processing failed: PldaRho model did not produce rho output");
    // The 4096 floats expected are 32 rows of 128 values; this variant supplies half of them.
    const auto shortRho = variantModels(Variant::pldaShortRho);
    EXPECT_EQ(failureText([&] { PLDATransform(shortRho.pldaRhoModel, shortRho.pldaPsi).transform(embeddings); }),
              "Processing failed: PldaRho rho output holds 2048 float32 values; expected at least 4096 floats");
}

TEST(OfflineEmbeddingExtractor, NearIdenticalMasksReuseEmbeddingsWithinOneFbankBatch) {
    // Two windows with the same mask for local speaker 0 but different voices under it.
    ArrayAudioSampleSource source(synthesizeMeeting({{0, 0.0, 10.0}, {2, 10.0, 20.0}}, 20.0));
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numFrames = 500;
    segmentation.frameDuration = 0.02;
    segmentation.chunkOffsets = {0.0, 10.0};
    const auto mask = window(500, [](size_t) { return std::vector<float>{1, 0, 0}; });
    // Identical masks are as similar as masks can be, so they pass the 0.9 threshold below. The
    // audio under them differs, which makes any reuse visible in the embeddings.
    segmentation.speakerWeights = {mask, mask};

    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.skipStrategy = EmbeddingSkipStrategy::maskSimilarity(0.9f);
    const auto reused = makeExtractor(syntheticModels(), config).extractEmbeddings(source, segmentation);
    ASSERT_EQ(reused.size(), 2u);
    // Equality here shows the second window took over the first one's embedding without its own
    // voice being considered.
    EXPECT_EQ(reused[0].embedding256, reused[1].embedding256);
    EXPECT_NE(reused[0].rho128, std::vector<double>{});

    config.embedding.batchSize = 1; // every window its own FBANK batch: no reuse across them
    const auto computed = makeExtractor(syntheticModels(), config).extractEmbeddings(source, segmentation);
    EXPECT_NE(computed[0].embedding256, computed[1].embedding256);
    // Back in one batch but without the skip strategy, the second window gets its own embedding
    // again. Sharing a batch is thus not enough for reuse; the strategy has to ask for it.
    config.embedding.batchSize = 32;
    config.embedding.skipStrategy = EmbeddingSkipStrategy::none();
    EXPECT_NE(makeExtractor(syntheticModels(), config).extractEmbeddings(source, segmentation)[1].embedding256,
              reused[1].embedding256);
}
