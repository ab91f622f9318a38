/*
 * Tests the synthesizer, which runs the seven stages in order on token ids and two style vectors,
 * and the helpers it uses for durations and arrays. The fixture models make results predictable:
 * by default each token lasts as many frames as its id, with a minimum of one. Each model counts
 * its predictions, so the tests can tell how far a run got before an error or a cancellation
 * stopped it. Where a stage must misbehave, a scripted model takes its place.
 */
#include "platform/ml/MLModelError.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"
#include "support/KokoroFixtures.h"
#include "support/KokoroTestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::kokoroErrorOf;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// A valid style vector of the required 128 values. Because all of them are equal, its mean is
// 0.25, which the audio test looks for in the first sample.
const std::vector<float> row(128, 0.25f);

// A loaded English store over fixture bundles written once per option set.
class KokoroSynthesis : public ::testing::Test {
protected:
    std::shared_ptr<KokoroAneModelStore> loadedStore(const testing::KokoroFixtureOptions& options = {}) {
        // The counter gives each call a new folder, so stores with different fixture options in
        // one test do not share files.
        const fs::path folder = root_ / ("repo" + std::to_string(folders_++));
        testing::writeKokoroRepository(folder, KokoroAneVariant::english, options);
        auto store = std::make_shared<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::defaultUnits(),
                                                           KokoroAneVariant::english, testing::folderResources(folder));
        store->loadIfNeeded();
        return store;
    }

    // A store whose stages are the loaded ones, except `stage`, which runs the loaded model
    // through `wrap`.
    std::shared_ptr<KokoroAneModelStore> wrappedStore(KokoroAneStage stage,
                                                      std::function<MLModel::ScriptedPrediction(KokoroAneModelStore::Model)> wrap) {
        // The other stages are shared with this base store, not loaded again. The models and the
        // vocabulary are taken after its load, because before that the store would refuse to give
        // them out.
        const auto base = loadedStore();
        KokoroAneModelStore::PartialStagesForTesting loaded;
        for (KokoroAneStage s : KokoroAneStage::allCases()) loaded.models[s] = base->model(s);
        const auto real = loaded.models[stage];
        // The replacement keeps the real model's description, so it shows the same inputs and
        // outputs. The wrapper receives the real model and may call it, change its effect or
        // throw.
        loaded.models[stage] = MLModel::scripted(real->modelDescription(), wrap(real));
        loaded.vocab = base->vocabulary();
        loaded.repoDirectory = *base->repoDirectory();
        return std::make_shared<KokoroAneModelStore>(std::move(loaded), KokoroAneVariant::english, base->resources());
    }

    tolvek::testing::TempDir scratch_;
    fs::path root_{scratch_.path()};
    int folders_ = 0;
};

// A predicted duration is rounded, then held between 1 and 2000 frames. For example, 0.4 rounds to
// 0 and is raised to 1, and 2000.5 rounds to 2001 and is lowered to 2000.
TEST(KokoroAneDurations, RoundHalfAwayFromZeroWithinOneAndTwoThousand) {
    struct Case {
        std::vector<float> values;
        std::vector<std::int32_t> frames;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The value 2.5 must give 3, which rules out rounding to even. Values such as 1e20 do not fit
    // a 32-bit integer, so they have to be bounded while still floating point; converting them
    // first would be undefined.
    const std::vector<Case> cases = {
        {{0.4f, 0.5f, 1.5f, 2.5f, -3.0f, 2500.2f}, {1, 1, 2, 3, 1, 2000}},
        {{1e20f, -1e20f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}, {2000, 1, 2000, 1}},
        {{1.49f, 1999.5f, 2000.49f, 2000.5f, 0.0f, -0.0f}, {1, 2000, 2000, 2000, 1, 1}},
        {{7.5f, 12.0f}, {8, 12}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroAneSynthesizer::predictedDurations(c.values), c.frames);

    // The bad value sits between two good ones, so a single one anywhere must fail the whole list.
    // Infinity counts as an error here, unlike a huge finite number, which is just bounded.
    for (const float bad : {std::nanf(""), inf, -inf}) {
        const auto error = kokoroErrorOf([&] { KokoroAneSynthesizer::predictedDurations({2.0f, bad, 3.0f}); });
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::nonFiniteModelOutput);
        EXPECT_EQ(error.errorDescription(), KokoroAneError::nonFiniteModelOutput("postAlbert", "duration").errorDescription());
    }
}

// Contiguous means that the elements lie next to each other in row order, so a plain block copy
// would read them correctly. A dimension of size 1 is never stepped along, so its stride cannot
// matter.
TEST(KokoroAneArrays, ContiguityIgnoresTheStridesOfSizeOneDimensions) {
    // Large enough for the farthest element in the table: shape 3 by 5 with strides 16 and 1 ends
    // at 2 * 16 + 4 = 36.
    std::vector<float> storage(256, 0.0f);
    struct Case {
        std::vector<std::int64_t> shape, strides;
        bool contiguous;
    };
    // For shape 2, 1, 4 the second row should start at element 4. A leading stride of 4 does that,
    // while 8 leaves a gap of four elements. An array without elements counts as contiguous.
    const std::vector<Case> cases = {
        {{3, 5}, {5, 1}, true},         {{3, 5}, {16, 1}, false}, // padded rows
        {{3, 5}, {1, 3}, false},                                  // transposed
        {{1, 5}, {99, 1}, true},                                  // a size-1 dimension may have any stride
        {{3, 1}, {1, 42}, true},        {{1, 1, 4}, {7, 9, 1}, true},
        {{2, 1, 4}, {4, 100, 1}, true}, {{2, 1, 4}, {8, 4, 1}, false}, // the leading stride skips a row
        {{0, 4}, {4, 1}, true},         {{4}, {2}, false},
    };
    for (const auto& c : cases) {
        const MLMultiArray array(storage.data(), c.shape, MLMultiArrayDataType::float32, c.strides, {});
        EXPECT_EQ(KokoroAneArrays::isContiguous(array), c.contiguous)
            << tolvek::ml::shapeText(c.shape) << tolvek::ml::shapeText(c.strides);
    }
}

TEST(KokoroAneArrays, ConvertsStridedAndTypedSourcesByValue) {
    // [2, 3] held in padded rows of 4: the element path must honour the strides.
    std::vector<float> padded = {1, 2, 3, -1, 4, 5, 6, -1};
    // The -1 values fill the unused fourth column. If a conversion ignored the strides, the fourth
    // result would be -1 instead of 4.
    const MLMultiArray strided(padded.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1}, {});
    const std::vector<float> expected = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float16Array({2, 3}, strided)), expected);
    EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float32Array({2, 3}, strided)), expected);
    EXPECT_EQ(KokoroAneArrays::readFloats(strided), expected);

    // Contiguous f16 → f32 and f32 → f16 keep values exactly representable in both.
    const auto half = KokoroAneArrays::float16Array({6}, expected);
    // The type is checked first, because reading back equal values would also succeed if the array
    // had stayed 32-bit.
    EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float32Array({6}, half)), expected);
    // Integer and double sources go element by element.
    const auto ints = KokoroAneArrays::int32Array({2, 3}, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float16Array({2, 3}, ints)), expected);
    MLMultiArray doubles({3}, MLMultiArrayDataType::float64);
    // Gives 0, 0.5 and 1, which a 32-bit float holds exactly, so the comparison below needs no
    // tolerance.
    for (int i = 0; i < 3; ++i) doubles.set(i, 0.5 * i);
    EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float32Array({3}, doubles)), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    // A shape with a zero dimension has no elements, and reading it gives an empty list, not an
    // error.
    EXPECT_TRUE(KokoroAneArrays::readFloats(MLMultiArray({0, 4}, MLMultiArrayDataType::float16)).empty());
}

// Follows one full run and checks that ids, durations, frames and samples agree with each other.
TEST_F(KokoroSynthesis, GivesAudioOfTheLengthTheDurationsImply) {
    const auto store = loadedStore();
    const std::vector<std::int32_t> ids = {0, 6, 7, 1, 3, 0};
    const auto result = KokoroAneSynthesizer::synthesize(ids, row, row, 1.0f, *store);
    // Both zeros are raised to one frame and the other ids keep their value: 1 + 6 + 7 + 1 + 3 + 1
    // = 19 frames.
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 6, 7, 1, 3, 1}));
    EXPECT_EQ(result.acousticFrames, 19);
    EXPECT_EQ(result.samples.size(), 19u * testing::fixtureSamplesPerFrame);
    EXPECT_EQ(result.encoderTokens, 6);
    EXPECT_EQ(result.inputIds, ids);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 19.0 * testing::fixtureSamplesPerFrame / 24000.0);
    // Each stage must have run exactly once and left a time above zero. This has to come before
    // the second run below, which uses the same store and raises the counts.
    for (KokoroAneStage stage : KokoroAneStage::allCases()) {
        EXPECT_GT(KokoroAneStageTimings(result.timings).forStage(stage), 0.0) << stage.rawValue();
        EXPECT_EQ(store->model(stage)->predictionCount(), 1u) << stage.rawValue();
    }
    // The first frame is the start id's: its features are zero, so the audio there is the
    // timbre's mean (0.25), through 16-bit floats.
    EXPECT_NEAR(result.samples.front(), 0.25f, 1e-3f);
    // Speed goes to the model only: at 2 every duration halves there.
    const auto fast = KokoroAneSynthesizer::synthesize({0, 6, 8, 0}, row, row, 2.0f, *store);
    // Halving gives 3 for id 6 and 4 for id 8, while the zeros still get the minimum of one frame.
    EXPECT_EQ(fast.predictedDurations, (std::vector<std::int32_t>{1, 3, 4, 1}));
}

// The limit here is on the total, apart from the one on a single token. Both tokens are well below
// 2000 frames on their own, so only their sum can cause the refusal.
TEST_F(KokoroSynthesis, AllowsTwoThousandFramesAndRefusesMore) {
    const auto store = loadedStore();
    const auto atCap = KokoroAneSynthesizer::synthesize({1000, 1000}, row, row, 1.0f, *store);
    EXPECT_EQ(atCap.acousticFrames, 2000);
    EXPECT_EQ(atCap.samples.size(), 2000u * testing::fixtureSamplesPerFrame);

    // 1000 + 1001 = 2001 frames, one over the cap. The run is stopped once the durations are
    // known, before the alignment stage gets to work with them.
    const auto error = kokoroErrorOf([&] { KokoroAneSynthesizer::synthesize({1000, 1001}, row, row, 1.0f, *store); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(error.errorDescription(), KokoroAneError::acousticFramesExceedCap(2001, 2000).errorDescription());
    EXPECT_EQ(store->model(KokoroAneStage::alignment)->predictionCount(), 1u); // only the first call got there
}

// Shows through the whole synthesizer that a huge but finite duration is bounded, while one that
// is not a number ends the run with an error naming the stage and the value.
TEST_F(KokoroSynthesis, NonFiniteDurationsFailAndHugeOnesAreBounded) {
    testing::KokoroFixtureOptions options;
    options.postAlbert = testing::PostAlbertKind::nonFinite;
    const auto store = loadedStore(options);
    // id 7 gives 1e20: bounded to 2000 frames, at the cap.
    EXPECT_EQ(KokoroAneSynthesizer::synthesize({7}, row, row, 1.0f, *store).predictedDurations, (std::vector<std::int32_t>{2000}));
    // id 0 gives 0 / 0.
    const auto error = kokoroErrorOf([&] { KokoroAneSynthesizer::synthesize({7, 0}, row, row, 1.0f, *store); });
    EXPECT_EQ(error.errorDescription(), KokoroAneError::nonFiniteModelOutput("postAlbert", "duration").errorDescription());
}

// Wrong lengths are caught before the first model runs. In the first call both vectors are wrong
// and the error is about style_s, so that one is checked first.
TEST_F(KokoroSynthesis, ChecksStyleLengthsBeforeAnyStage) {
    const auto store = loadedStore();
    const std::vector<float> short127(127, 0.0f), long129(129, 0.0f);
    EXPECT_EQ(kokoroErrorOf([&] {
                  KokoroAneSynthesizer::synthesize({0, 0}, short127, long129, 1.0f, *store);
              }).errorDescription(),
              KokoroAneError::invalidVoicePack("style_s must be length 128, got 127").errorDescription());
    EXPECT_EQ(kokoroErrorOf([&] {
                  KokoroAneSynthesizer::synthesize({0, 0}, row, long129, 1.0f, *store);
              }).errorDescription(),
              KokoroAneError::invalidVoicePack("style_timbre must be length 128, got 129").errorDescription());
    EXPECT_EQ(store->model(KokoroAneStage::albert)->predictionCount(), 0u);
}

TEST_F(KokoroSynthesis, MissingModelsAndOutputsNameTheStage) {
    // A store without the Tail model runs six stages, then stops.
    const auto base = loadedStore();
    KokoroAneModelStore::PartialStagesForTesting six;
    // Copies all stages but the last into a store that was never complete, which is why isLoaded()
    // is false below.
    for (KokoroAneStage s : KokoroAneStage::allCases())
        if (s != KokoroAneStage::tail) six.models[s] = base->model(s);
    six.vocab = base->vocabulary();
    six.repoDirectory = *base->repoDirectory();
    const KokoroAneModelStore partial(std::move(six), KokoroAneVariant::english, base->resources());
    EXPECT_FALSE(partial.isLoaded());
    EXPECT_EQ(kokoroErrorOf([&] {
                  KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, partial);
              }).errorDescription(),
              KokoroAneError::modelNotLoaded("KokoroTail.mlmodelc").errorDescription());
    // The partial store shares its models with base, so base's counter shows that the vocoder ran
    // before the missing tail was noticed.
    EXPECT_EQ(base->model(KokoroAneStage::vocoder)->predictionCount(), 1u);

    testing::KokoroFixtureOptions withoutN;
    // This fixture's prosody model leaves out its output N. The error must come up when that
    // stage's results are read, before the noise stage is called.
    withoutN.prosodyWithoutN = true;
    const auto store = loadedStore(withoutN);
    EXPECT_EQ(kokoroErrorOf([&] {
                  KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, *store);
              }).errorDescription(),
              KokoroAneError::unexpectedOutputShape("prosody", "MLMultiArray for 'N'", "nil").errorDescription());
    EXPECT_EQ(store->model(KokoroAneStage::noise)->predictionCount(), 0u);
}

// An ordinary exception from a model comes out as a predictionFailed error whose text holds both
// the stage name and the original message, so the cause is not lost.
TEST_F(KokoroSynthesis, ModelFailuresAreWrappedWithTheStageName) {
    const auto store = wrappedStore(KokoroAneStage::vocoder, [](KokoroAneModelStore::Model) -> MLModel::ScriptedPrediction {
        return [](const tolvek::ml::MLFeatureProvider&, tolvek::ml::MLState*) -> std::shared_ptr<tolvek::ml::MLFeatureProvider> {
            throw std::runtime_error("vocoder broke");
        };
    });
    const auto error = kokoroErrorOf([&] { KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, *store); });
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::predictionFailed);
    EXPECT_NE(error.errorDescription().find("'vocoder'"), std::string::npos);
    EXPECT_NE(error.errorDescription().find("vocoder broke"), std::string::npos);
}

// Cancellation is tried at three points: before the run, right after each stage in turn, and
// inside a model call. In all three it has to surface as CancellationError and not as a Kokoro
// error.
TEST_F(KokoroSynthesis, StopsWhenCancelledBeforeBetweenOrInsideStages) {
    {
        const auto store = loadedStore();
        TaskCancellation::Token token;
        token.cancel();
        // Makes the token the current one for this block. The synthesizer gets no token as an
        // argument and finds it through the scope.
        TaskCancellation::Scope scope(token);
        EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, *store), CancellationError);
        EXPECT_EQ(store->model(KokoroAneStage::albert)->predictionCount(), 0u);
    }
    // Cancelled while a stage runs, after the model answered: the next stage never starts,
    // except after Tail, where the result is complete.
    for (KokoroAneStage stage : KokoroAneStage::allCases()) {
        TaskCancellation::Token token;
        // The lambdas hold copies of the token. Cancelling a copy has to reach the token in the
        // scope below, so all copies share one state.
        const auto store = wrappedStore(stage, [token](KokoroAneModelStore::Model real) -> MLModel::ScriptedPrediction {
            return [real, token](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) mutable {
                // The real output is computed before cancelling, so the stage itself succeeds and
                // only the check that follows it can stop the run.
                auto output = real->prediction(input);
                token.cancel();
                return output;
            };
        });
        TaskCancellation::Scope scope(token);
        if (stage == KokoroAneStage::tail) {
            EXPECT_NO_THROW(KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, *store));
            continue;
        }
        EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, *store), CancellationError) << stage.rawValue();
        // The list is in running order, so the next entry is the next stage. Adding one stays in
        // range because tail, the last entry, has already left the loop body through continue.
        const KokoroAneStage next = KokoroAneStage::allCases()[static_cast<std::size_t>(stage.value()) + 1];
        EXPECT_EQ(store->model(next)->predictionCount(), 0u) << stage.rawValue();
    }
    // Cancelled inside a model call: the runtime's cancellation comes out as is, not as a
    // failed prediction.
    {
        TaskCancellation::Token token;
        const auto store =
            wrappedStore(KokoroAneStage::prosody, [token](KokoroAneModelStore::Model real) -> MLModel::ScriptedPrediction {
                return [real, token](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) mutable {
                    // Cancels before the real model is called, so the check passed in the options
                    // is already true when the runtime asks it. The cancellation then starts
                    // inside the prediction and not between two stages.
                    token.cancel();
                    tolvek::ml::MLPredictionOptions options;
                    options.cancellationCheck = [token] { return token.isCancelled(); };
                    return real->prediction(input, options);
                };
            });
        TaskCancellation::Scope scope(token);
        EXPECT_THROW(KokoroAneSynthesizer::synthesize({0, 6, 0}, row, row, 1.0f, *store), CancellationError);
    }
}

} // namespace
} // namespace kelvane
