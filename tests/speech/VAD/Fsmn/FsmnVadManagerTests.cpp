#include "VadTestSupport.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/VAD/Fsmn/FsmnVadManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using Segments = std::vector<FsmnVadSegment>;

namespace {

// Frames of `count` × the value.
void append(std::vector<float>& frames, std::size_t count, float silence) { frames.insert(frames.end(), count, silence); }

// Audio whose frame f (160 samples) has the level 1 − silence[f], so the stand-in models
// give that silence probability back.
std::vector<float> audioOfSilence(const std::vector<float>& silence) {
    std::vector<float> audio;
    audio.reserve(silence.size() * 160);
    // One frame of silence 0.1 becomes 160 samples of level 0.9, which is 10 ms at 16 kHz.
    for (float s : silence) audio.insert(audio.end(), 160, 1.0f - s);
    return audio;
}

// Writes both bundles into its own temporary folder and then loads them, so `models` is ready once
// the constructor returns. The variants choose a faulty preprocessor or scorer; by default both
// behave.
class FsmnModels {
public:
    FsmnModels(FsmnPreprocessorVariant pre = FsmnPreprocessorVariant::good, FsmnScorerVariant scorer = FsmnScorerVariant::good) {
        writeFsmnPreprocessor(folder() / "pre.mlmodelc", pre);
        writeFsmnScorer(folder() / "scorer.mlmodelc", scorer);
        models.preprocessor = MLModel::load(folder() / "pre.mlmodelc");
        models.scorer = MLModel::load(folder() / "scorer.mlmodelc");
    }
    fs::path folder() const { return fs::path(dir_.path()); }

    FsmnVadModels models;

private:
    tolvek::testing::TempDir dir_;
};

// A model answering like `real` but seen through `watch` first (or answering `replace`'s
// arrays when given).
std::shared_ptr<MLModel> watched(const std::shared_ptr<MLModel>& real, std::function<void(const MLFeatureProvider&)> watch,
                                 std::function<std::shared_ptr<MLFeatureProvider>(const MLFeatureProvider&)> replace = {}) {
    // The scripted model carries the real one's description, so the manager sees the same inputs
    // and outputs declared. The captures are by value because the model outlives this call; that
    // also keeps `real` alive after the caller has overwritten its own pointer with the wrapper.
    return MLModel::scripted(real->modelDescription(), [real, watch, replace](const MLFeatureProvider& input, tolvek::ml::MLState*) {
        if (watch) watch(input);
        return replace ? replace(input) : real->prediction(input);
    });
}

std::shared_ptr<MLFeatureProvider> answer(const std::string& name, const MLMultiArray& array) {
    return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::of({{name, array}}));
}

} // namespace

TEST(FsmnVadDecision, WindowOfTwentyFramesTurnsProbabilitiesIntoSegments) {
    std::vector<float> twoSegments;
    append(twoSegments, 30, 0.1f);
    append(twoSegments, 100, 0.9f);
    append(twoSegments, 20, 0.1f);
    append(twoSegments, 10, 0.9f);
    // Each round of 20 frames has 15 speech and 5 silent ones, so a full window of 20 holds the
    // same 15 wherever it lies. 50 rounds make 1000 frames, hence the expected end at 10000 ms.
    std::vector<float> fifteenOfTwenty; // the window holds exactly 15 speech frames from frame 14 on
    for (int k = 0; k < 50; ++k) {
        append(fifteenOfTwenty, 15, 0.1f);
        append(fifteenOfTwenty, 5, 0.9f);
    }
    std::vector<float> nanFrames(40, std::numeric_limits<float>::quiet_NaN());
    struct Case {
        const char* what;
        std::vector<float> silence;
        Segments expected;
    };
    // Times are frame numbers times 10 ms. In the first case the second speech starts at frame
    // 130, its 15th frame is 144, and the segment starts 35 frames before that, at 109, or 1090
    // ms; the first segment would start below zero and is held at 0. Speech that stops at frame 30
    // ends its segment at frame 43. The second speech stops at 150, so its end would fall past the
    // 160 frames given and becomes 1600 ms. In the long case each full segment spans 6000 frames,
    // 60000 ms.
    const Case cases[] = {
        {"two segments, the second closed by the end of input", twoSegments, {{0, 430}, {1090, 1600}}},
        {"long speech is cut at 6000 frames with 35 frames of overlap",
         std::vector<float>(13000, 0.1f),
         {{0, 60000}, {59660, 119660}, {119320, 130000}}},
        {"a window at exactly 15 alternates and never ends the segment", fifteenOfTwenty, {{0, 10000}}},
        {"a probability of exactly 0.2 is speech", std::vector<float>(20, 0.2f), {{0, 200}}},
        {"just above 0.2 is not", std::vector<float>(20, std::nextafter(0.2f, 1.0f)), {}},
        {"NaN is not speech", nanFrames, {}},
        {"fourteen speech frames start nothing", std::vector<float>(14, 0.1f), {}},
        {"no frames", {}, {}},
    };
    // decide() is called without a manager or a model, so a failure here lies in the window logic
    // alone.
    for (const Case& c : cases) EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected) << c.what;
}

TEST(FsmnVadManager, DetectsSegmentsInMillisecondsThroughTheModels) {
    FsmnModels fixture;
    FsmnVadManager manager(fixture.models);
    // The same frames as the first decision case, so both tests must give the same segments; a
    // difference points at the models or the framing.
    std::vector<float> silence;
    append(silence, 30, 0.1f);
    append(silence, 100, 0.9f);
    append(silence, 20, 0.1f);
    append(silence, 10, 0.9f);
    EXPECT_EQ(manager.detect(audioOfSilence(silence)), (Segments{{0, 430}, {1090, 1600}}));

    // From a file: the same audio, read back at 16 kHz.
    tolvek::testing::TempDir dir;
    const fs::path file = dir.file("speech.wav");
    // Storing the samples in a file may round them slightly, but silences of 0.1 and 0.9 lie too
    // far from the 0.2 limit for that to change a frame's class.
    const auto bytes = AudioWAV::data(audioOfSilence(silence), 16000, false);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(manager.detect(file), (Segments{{0, 430}, {1090, 1600}}));

    // Empty audio must return before the preprocessor is reached, which the unchanged prediction
    // count shows.
    const auto before = fixture.models.preprocessor->predictionCount();
    EXPECT_TRUE(manager.detect(std::span<const float>()).empty());
    EXPECT_EQ(fixture.models.preprocessor->predictionCount(), before);
}

TEST(FsmnVadManager, LongAudioRunsInPiecesOverlappingByTwoFrames) {
    FsmnModels fixture;
    FsmnVadManager manager(fixture.models);
    // Speech that starts just before the end of the first run (frame 3052) and just after
    // the start of the third (frame 6100): a frame lost or repeated at a seam moves them.
    std::vector<float> silence(6250, 0.9f);
    // The first speech reaches its 15th frame at 3054, already inside the second run, while its
    // first 12 frames end the first run. The decision therefore has to be made over the joined
    // probabilities and not run by run.
    for (std::size_t f = 3040; f < 3300; ++f) silence[f] = 0.1f;
    for (std::size_t f = 6104; f < 6250; ++f) silence[f] = 0.1f;
    const std::vector<float> audio = audioOfSilence(silence); // 1,000,000 samples
    ASSERT_EQ(audio.size(), 1000000u);
    struct Case {
        std::size_t samples;
        std::uint64_t runs;
    };
    // One run takes at most 488320 samples, 3052 frames of 160. The next run starts two frames
    // before the end of the last, at frame 3050 or sample 488000, and the third at sample 976000.
    // One sample over the limit thus costs a second run, and 1000000 samples need three.
    for (const Case c : {Case{488320, 1}, Case{488321, 2}, Case{1000000, 3}}) {
        const auto before = fixture.models.preprocessor->predictionCount();
        const auto segments = manager.detect(std::span<const float>(audio).first(c.samples));
        EXPECT_EQ(fixture.models.preprocessor->predictionCount() - before, c.runs) << c.samples;
        // 488,321 samples: the second run holds 321 samples, two frames, both overlap.
        const std::size_t frames = std::min<std::size_t>(c.samples / 160, silence.size());
        // In the first two cases only 12 speech frames, 3040 to 3051, are in range, so both sides
        // are empty; the third case compares real segments.
        EXPECT_EQ(segments, FsmnVadManager::decide(std::span<const float>(silence).first(frames))) << c.samples;
    }
    // Traced by hand: frame 3054 less 35 is 3019, or 30190 ms, and speech stopping at 3300 ends at
    // 3313. The second speech has its 15th frame at 6118, which gives 6083, and runs to the last
    // frame, 6250.
    EXPECT_EQ(manager.detect(audio), (Segments{{30190, 33130}, {60830, 62500}}));
}

TEST(FsmnVadManager, FeaturesArePaddedWithZerosToTheScorersBucket) {
    FsmnModels fixture;
    std::vector<std::pair<std::int64_t, bool>> seen; // (bucket, padding all zero)
    std::int64_t frames = 0;
    FsmnVadModels models = fixture.models;
    // The wrapper only looks: without a replacement the real scorer still answers. It reads
    // `frames` and fills `seen` by reference, so both must outlive the manager's calls.
    models.scorer = watched(fixture.models.scorer, [&](const MLFeatureProvider& input) {
        const MLMultiArray feats = *input.featureValue("feats")->multiArrayValue();
        bool zero = true;
        // The features lie flat as [1, bucket, 400], so everything from value frames × 400 on is
        // padding. For one frame in a bucket of 512 that is values 400 to 204799. A full bucket
        // has no padding and passes trivially.
        for (std::int64_t i = frames * 400; i < feats.count() && zero; ++i) zero = feats[i] == 0.0;
        seen.emplace_back(feats.shape()[1], zero);
    });
    FsmnVadManager manager(models);
    struct Case {
        std::int64_t frames;
        std::int64_t bucket;
    };
    // The pairs sit on both sides of each bucket's limit: 512 frames still fit the bucket of 512,
    // and 513 move up to 1024. 3052 is the longest single run, so it is the largest count that
    // still gives exactly one scorer call.
    for (const Case c : {Case{1, 512}, Case{512, 512}, Case{513, 1024}, Case{1024, 1024}, Case{1025, 2048}, Case{2048, 2048},
                         Case{2049, 3072}, Case{3052, 3072}}) {
        // Set before detect(), because the watching lambda compares against this count while the
        // scorer is being called.
        frames = c.frames;
        seen.clear();
        manager.detect(audioOfSilence(std::vector<float>(static_cast<std::size_t>(c.frames), 0.5f)));
        ASSERT_EQ(seen.size(), 1u) << c.frames;
        EXPECT_EQ(seen[0].first, c.bucket) << c.frames;
        EXPECT_TRUE(seen[0].second) << c.frames;
    }
}

TEST(FsmnVadManager, OutputsOutsideTheContractAreRefusedWithoutReadingPastThem) {
    // 600000 samples are more than the 488320 of one run, so the manager has to work out where a
    // second run starts. The short audio, 100 frames, fits in one run and reaches the later
    // checks.
    const std::vector<float> longAudio(600000, 0.5f);
    const std::vector<float> shortAudio(16000, 0.5f);
    FsmnModels good;
    // The models returned outlive the fixture that wrote them, so they have to keep working after
    // its temporary folder object is destroyed.
    const auto withPreprocessor = [&](FsmnPreprocessorVariant variant) {
        FsmnModels fixture(variant);
        return fixture.models;
    };
    // Works on a copy of the model pair and swaps one pointer in it, so `good` keeps its own
    // models for the other cases.
    const auto replacing = [&](bool preprocessor,
                               std::function<std::shared_ptr<MLFeatureProvider>(const MLFeatureProvider&)> replace) {
        FsmnVadModels models = good.models;
        auto& slot = preprocessor ? models.preprocessor : models.scorer;
        slot = watched(slot, {}, std::move(replace));
        return models;
    };
    const auto array = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        return MLMultiArray(shape, type);
    };
    struct Case {
        const char* what;
        FsmnVadModels models;
        std::vector<float> audio;
        std::string expected;
    };
    // Errors are compared as whole texts, since the numbers in them show which check refused the
    // output. The next run starts at the frames received less two, times 160: one frame gives -160
    // and two give 0, and neither moves forward, so without the check the loop would not end.
    const Case cases[] = {
        {"one frame per run", withPreprocessor(FsmnPreprocessorVariant::oneFrame), longAudio,
         "ASR processing failed: FSMN-VAD run did not advance: 1 frames for the run at sample 0 put the next run at sample -160"},
        {"fewer frames than the run holds, twice the same start",
         replacing(true,
                   [&](const MLFeatureProvider&) {
                       return answer("features", array({1, 2, 400}));
                   }),
         longAudio,
         "ASR processing failed: FSMN-VAD run did not advance: 2 frames for the run at sample 0 put the next run at sample 0"},
        {"more frames than the largest bucket", withPreprocessor(FsmnPreprocessorVariant::tooManyFrames), shortAudio,
         "ASR processing failed: FSMN-VAD preprocessor produced 3073 feature frames; the scorer takes at most 3072"},
        {"features shorter than their frames say",
         replacing(true,
                   [&](const MLFeatureProvider&) {
                       // The shape announces 100 frames but holds only 1 × 100 × 4 = 400 values;
                       // trusting the frame count would read up to value 40000.
                       return answer("features", array({1, 100, 4}));
                   }),
         shortAudio, "ASR processing failed: FSMN-VAD preprocessor output `features` holds 400 values; 100 frames of 400 need 40000"},
        {"features of one dimension", replacing(true, [&](const MLFeatureProvider&) { return answer("features", array({400})); }),
         shortAudio, "ASR processing failed: FSMN-VAD preprocessor output `features` has shape [400]; [1, E, 400] expected"},
        {"no features", withPreprocessor(FsmnPreprocessorVariant::withoutFeatures), shortAudio,
         "ASR processing failed: FSMN-VAD preprocessor produced no `features`"},
        {"no scores", FsmnModels(FsmnPreprocessorVariant::good, FsmnScorerVariant::withoutScores).models, shortAudio,
         "ASR processing failed: FSMN-VAD scorer produced no `scores`"},
        {"scores for fewer frames",
         replacing(false,
                   [&](const MLFeatureProvider&) {
                       // 10 × 2 gives 20 scores for 100 frames of audio, so reading would run past
                       // the end after the tenth frame.
                       return answer("scores", array({1, 10, 2}));
                   }),
         shortAudio, "ASR processing failed: FSMN-VAD scorer output `scores` holds 20 values; 100 frames of 2 need 200"},
        {"scores without columns",
         replacing(false,
                   [&](const MLFeatureProvider&) {
                       // With a width of 0 the 100 frames need 0 values, so a check of the count
                       // alone would pass; the shape itself has to be refused.
                       return answer("scores", array({1, 512, 0}));
                   }),
         shortAudio, "ASR processing failed: FSMN-VAD scorer output `scores` has shape [1, 512, 0]; [1, T, W] expected"},
    };
    for (const Case& c : cases) {
        FsmnVadManager manager(c.models);
        EXPECT_EQ(asrFailure([&] { manager.detect(c.audio); }), c.expected) << c.what;
    }
}

TEST(FsmnVadManager, OtherElementTypesAndZeroFramesAreRead) {
    FsmnModels good;
    FsmnVadModels models = good.models;
    // Half-precision features and double scores: read value by value.
    models.preprocessor = watched(good.models.preprocessor, {}, [&](const MLFeatureProvider& input) {
        // The good model still computes the features; only their element type changes, so the
        // segments must stay what they would be with float32.
        const MLMultiArray features = *good.models.preprocessor->prediction(input)->featureValue("features")->multiArrayValue();
        MLMultiArray half(features.shape(), MLMultiArrayDataType::float16);
        for (std::int64_t i = 0; i < features.count(); ++i) half.set(i, features[i]);
        return answer("features", half);
    });
    models.scorer = watched(good.models.scorer, {}, [&](const MLFeatureProvider& input) {
        const MLMultiArray scores = *good.models.scorer->prediction(input)->featureValue("scores")->multiArrayValue();
        MLMultiArray wide(scores.shape(), MLMultiArrayDataType::float64);
        for (std::int64_t i = 0; i < scores.count(); ++i) wide.set(i, scores[i]);
        return answer("scores", wide);
    });
    std::vector<float> silence;
    // 0.125 and 0.875 are exact in half precision and in double, so the conversions lose nothing.
    append(silence, 30, 0.125f);
    append(silence, 100, 0.875f);
    EXPECT_EQ(FsmnVadManager(models).detect(audioOfSilence(silence)), (Segments{{0, 430}}));

    // A run without frames gives no segment and never reaches the scorer.
    FsmnVadModels empty = good.models;
    int scored = 0;
    // Here the preprocessor answers with a valid shape that has zero frames. Unlike empty audio,
    // this gets past the first model and must stop before the scorer.
    empty.preprocessor = watched(good.models.preprocessor, {}, [](const MLFeatureProvider&) {
        return answer("features", MLMultiArray({1, 0, 400}, MLMultiArrayDataType::float32));
    });
    empty.scorer = watched(good.models.scorer, [&](const MLFeatureProvider&) { ++scored; });
    EXPECT_TRUE(FsmnVadManager(empty).detect(std::vector<float>(16000, 0.5f)).empty());
    EXPECT_EQ(scored, 0);
}

TEST(FsmnVadModels, LoadsCompiledModelsOrCompilesAPackage) {
    tolvek::testing::TempDir dir;
    const fs::path folder(dir.path());
    writeFsmnPreprocessor(folder / "FsmnVadPreprocessor.mlmodelc");
    // The preprocessor is in place, so the error has to name the scorer; the last check of this
    // test removes the preprocessor and expects the other name.
    EXPECT_EQ(asrFailure([&] { FsmnVadModels::load(folder); }), "ASR processing failed: FSMN-VAD model not found: FsmnVad");
    writeFsmnScorerPackage(folder / "FsmnVad.mlpackage");
    // A package alone does not count as present, although load() accepts it: modelsExist turns
    // true only once the compiled scorer is written below.
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder));

    MessageLog log;
    const FsmnVadModels models = FsmnVadModels::load(folder);
    EXPECT_TRUE(log.contains("info FsmnVadModels: Loaded FSMN-VAD models"));
    // The two models are loaded for different units: the preprocessor stays on the CPU, while the
    // scorer may also use the Neural Engine.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.scorer->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuAndNeuralEngine);
    std::vector<float> silence;
    append(silence, 30, 0.1f);
    append(silence, 100, 0.9f);
    EXPECT_EQ(FsmnVadManager(models).detect(audioOfSilence(silence)), (Segments{{0, 430}}));

    writeFsmnScorer(folder / "FsmnVad.mlmodelc");
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    fs::remove_all(folder / "FsmnVadPreprocessor.mlmodelc");
    EXPECT_EQ(asrFailure([&] { FsmnVadModels::load(folder); }),
              "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
}
