/*
 * Exercises the online diarizer manager with segmentation and embedding fixtures that count their
 * calls and record their input. OnlineRig supplies a ready manager, while createTimedSegments is
 * tested on a manager without models. Audio is cut into chunks, each padded to the segmentation
 * window; the frames become per-speaker masks for the embeddings, which decide the speaker ids,
 * and runs of active frames become timed segments. The tests follow that path from argument checks
 * to a recording of two voices that spans several chunks.
 */
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/Offline/DiarizerError.h"

#include "OnlineFixtures.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

// The fixtures are declared before the manager, so they are built first and destroyed last. The
// 0.25 is the compile time that the debug timings report.
struct OnlineRig {
    OnlineSegmentationFixture segmentation;
    OnlineEmbeddingFixture embedding;
    DiarizerManager manager;

    explicit OnlineRig(DiarizerConfig config = DiarizerConfig::defaultConfig()) : manager(config) {
        manager.initialize({segmentation.model, embedding.model, 0.25});
    }
};

DiarizerConfig configWith(std::function<void(DiarizerConfig&)> edit) {
    DiarizerConfig config = DiarizerConfig::defaultConfig();
    edit(config);
    return config;
}

// Frames of one speaker active in [from, to) of 589.
std::vector<std::vector<float>> framesOf(size_t speaker, size_t from, size_t to) {
    // When from equals to, every frame stays silent; to must not exceed kOnlineFrames.
    std::vector<std::vector<float>> frames(kOnlineFrames, std::vector<float>(3, 0.0f));
    for (size_t f = from; f < to; ++f) frames[f][speaker] = 1.0f;
    return frames;
}

// One identical vector per speaker slot, for tests where only the times matter.
const std::vector<std::vector<float>> kEmbeddings(3, levelProjection(0.1));

} // namespace

TEST(DiarizerManager, RefusesChunkingThatCannotAdvanceOrOverrunsTheWindow) {
    struct Case {
        const char* name;
        float duration, overlap;
        int64_t sampleRate;
        std::string message;
    };
    // Durations and overlaps are rounded to whole seconds first: 0.4 becomes 0, 9.6 becomes 10,
    // and 10.5 becomes 11, or 176000 samples against a window of 160000.
    const std::vector<Case> cases = {
        {"duration rounds to zero", 0.4f, 0.0f, 16000, "chunk duration 0 s, overlap 0 s"},
        {"overlap equals duration", 10.0f, 9.6f, 16000, "chunk duration 10 s, overlap 10 s"},
        {"overlap beyond duration", 5.0f, 7.0f, 16000, "chunk duration 5 s, overlap 7 s"},
        {"10.5 rounds to 11 s", 10.5f, 0.0f, 16000, "exceeds the segmentation window of 160000 samples"},
        // Other rates are refused whatever the chunk (48 kHz was refused only for its
        // chunk size, and 8 kHz ran with segment times read as 16 kHz ones).
        {"48 kHz audio", 10.0f, 0.0f, 48000, "sample rate 48000 Hz: the online diarizer takes 16000 Hz audio"},
        {"8 kHz audio", 10.0f, 0.0f, 8000, "sample rate 8000 Hz: the online diarizer takes 16000 Hz audio"},
        {"a gap between chunks", 5.0f, -2.0f, 16000, "chunk overlap must not be negative: chunk duration 5 s, overlap -2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnlineRig rig(configWith([&](DiarizerConfig& config) {
            config.chunkDuration = c.duration;
            config.chunkOverlap = c.overlap;
        }));
        try {
            rig.manager.performCompleteDiarization(std::vector<float>(32000, 0.1f), c.sampleRate);
            ADD_FAILURE() << "accepted";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
        // Settings are refused before the segmentation model runs at all.
        EXPECT_EQ(rig.segmentation.calls, 0);
    }
}

TEST(DiarizerManager, NeedsModels) {
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.performCompleteDiarization(std::vector<float>(16000)), DiarizerError);
    EXPECT_THROW(manager.extractSpeakerEmbedding(std::vector<float>(16000)), DiarizerError);
    OnlineRig rig;
    EXPECT_TRUE(rig.manager.isAvailable());
    // Cleanup takes the manager back to the state without models.
    rig.manager.cleanup();
    EXPECT_FALSE(rig.manager.isAvailable());
    EXPECT_EQ(rig.manager.segmentationModel(), nullptr);
}

TEST(DiarizerManager, WalksChunksAndReportsProgress) {
    struct Case {
        const char* name;
        float duration;
        size_t samples;
        std::vector<double> progress;
        int chunks;
    };
    // 400000 samples make two full chunks of 160000 and one of 80000, so progress is 0.4, 0.8 and
    // 1.0, followed by a closing 1.0. Empty audio reports only the closing one.
    const std::vector<Case> cases = {
        {"25 s in 10 s chunks", 10.0f, 400000, {0.4, 0.8, 1.0, 1.0}, 3},
        {"10.4 behaves as 10", 10.4f, 400000, {0.4, 0.8, 1.0, 1.0}, 3},
        {"no samples", 10.0f, 0, {1.0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnlineRig rig(configWith([&](DiarizerConfig& config) { config.chunkDuration = c.duration; }));
        std::vector<float> audio(c.samples, 0.3f);
        std::vector<double> progress;
        const auto result = rig.manager.performCompleteDiarization(audio, 16000, 0.0, [&](double p) { progress.push_back(p); });
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(rig.segmentation.calls, c.chunks);
        if (c.chunks == 3) {
            // The last chunk: 80000 samples, then zeros.
            for (size_t i = 0; i < 160000; ++i) ASSERT_EQ(rig.segmentation.lastAudio[i], i < 80000 ? 0.3f : 0.0f) << i;
        } else {
            EXPECT_TRUE(result.segments.empty());
        }
    }
}

TEST(DiarizerManager, TimesSegmentsOnTheFrameGrid) {
    // ids and activities are indexed by speaker slot, and expected holds start and end in seconds.
    struct Case {
        const char* name;
        std::vector<std::vector<float>> frames;
        std::vector<float> activities; // empty: computed from the frames
        std::vector<std::string> ids;
        std::vector<std::pair<float, float>> expected;
    };
    // Speaker 0 stays at 0.2 for 100 frames, but from frame 70 on nobody louder is beside it, so
    // both runs end 70 x 0.016875 = 1.18125 s into the chunk.
    auto fractional = framesOf(0, 0, 0);
    for (size_t f = 0; f < 100; ++f) {
        fractional[f][0] = 0.2f;                 // active only beside a loud speaker 1
        fractional[f][1] = f < 70 ? 0.9f : 0.0f; // loud for 70 frames
    }
    // Times are the chunk offset plus frame x 0.016875 s, so frames 100 and 400 give 41.6875 and
    // 46.75. A run's end is the first inactive frame. 60 frames last 1.0125 s and 59 last 0.995625
    // s, so the default minimum length lies between them.
    const std::vector<Case> cases = {
        {"frames 100 to 399 of the chunk at 40 s", framesOf(0, 100, 400), {}, {"1", "", ""}, {{41.6875f, 46.75f}}},
        {"a run of 60 frames is kept", framesOf(0, 0, 60), {}, {"1", "", ""}, {{40.0f, 40.0f + 60 * 0.016875f}}},
        {"a run of 59 frames is not", framesOf(0, 0, 59), {}, {"1", "", ""}, {}},
        {"activity below the minimum is skipped", framesOf(0, 0, 100), {9.5f, 0, 0}, {"1", "", ""}, {}},
        {"no id, no segment", framesOf(0, 0, 100), {}, {"", "", ""}, {}},
        {"0.2 counts beside a 0.9, not alone",
         fractional,
         {100.0f, 70.0f, 0},
         {"1", "2", ""},
         {{40.0f, 40.0f + 70 * 0.016875f}, {40.0f, 40.0f + 70 * 0.016875f}}},
        {"a run open at the end closes at F",
         framesOf(2, 500, 589),
         {},
         {"", "", "3"},
         {{40.0f + 500 * 0.016875f, 40.0f + 589 * 0.016875f}}},
    };
    // No models are needed, since frames, embeddings and ids are all passed in.
    DiarizerManager manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto activities = c.activities.empty() ? DiarizerManager::calculateSpeakerActivities(c.frames) : c.activities;
        const auto segments = manager.createTimedSegments(c.frames, kEmbeddings, c.ids, activities, 30.0 + 10.0);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_FLOAT_EQ(segments[i].startTimeSeconds, c.expected[i].first);
            EXPECT_FLOAT_EQ(segments[i].endTimeSeconds, c.expected[i].second);
        }
    }
}

TEST(DiarizerManager, QualityScoreFollowsActivityAndEmbeddingNorm) {
    DiarizerManager manager;
    std::vector<std::vector<float>> small(3, std::vector<float>(256, 0.0f));
    small[0][0] = 5.0f; // norm 5 → factor 0.5
    // Speaker 0 is active in all 100 frames of its run, so the norm alone lowers the score to 0.5.
    const auto segments = manager.createTimedSegments(framesOf(0, 0, 100), small, {"1", "", ""}, {100.0f, 0, 0}, 0.0);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 0.5f);
}

TEST(DiarizerManager, OverlappedFramesLeaveTheMasksButCountAsActivity) {
    OnlineRig rig;
    // Speaker 0 alone in frames 0..299, speakers 0 and 1 together in 300..399.
    rig.segmentation.classOverride = [](int64_t f) -> int64_t { return f < 300 ? 1 : f < 400 ? 4 : 0; };
    std::vector<float> buffer;
    const auto chunk = rig.manager.processChunkWithSpeakerTracking(std::vector<float>(160000, 0.1f), 0.0, 160000, buffer);
    // Speaker 1 is active only in overlap: its mask is empty, so no embedding is asked for.
    ASSERT_EQ(rig.embedding.masks.size(), 1u);
    for (size_t f = 0; f < kOnlineFrames; ++f) ASSERT_EQ(rig.embedding.masks[0][f], f < 300 ? 1.0f : 0.0f) << f;
    // Speaker 0's segment still covers the overlapped frames.
    ASSERT_EQ(chunk.segments.size(), 1u);
    // The end is 400 x 0.016875 = 6.75 s, not the 5.0625 s where the mask stops.
    EXPECT_FLOAT_EQ(chunk.segments[0].endTimeSeconds, 400 * 0.016875f);
}

TEST(DiarizerManager, AssignsOnlySpeakersAboveTheMinimumActivity) {
    // Ten active frames are not enough and eleven are: the limit is strict.
    for (const auto& [frames, speakers] : std::vector<std::pair<int64_t, size_t>>{{10, 0}, {11, 1}}) {
        SCOPED_TRACE(frames);
        // 11 frames last about 0.186 s, so the minimum duration is lowered to 0.1 s; otherwise the
        // segment would be dropped for its length.
        OnlineRig rig(configWith([](DiarizerConfig& config) { config.minSpeechDuration = 0.1f; }));
        // The init-capture copies the structured binding, which a C++17 lambda can't capture by
        // name.
        rig.segmentation.classOverride = [frames = frames](int64_t f) -> int64_t { return f < frames ? 1 : 0; };
        std::vector<float> buffer;
        const auto chunk = rig.manager.processChunkWithSpeakerTracking(synthesizeTurns({{0, 0, 10}}, 10), 0.0, 160000, buffer);
        // With ten frames the embedding is still computed, although the speaker is then turned
        // away.
        EXPECT_EQ(rig.embedding.calls, 1);
        EXPECT_EQ(rig.manager.speakerManager().getSpeakerList().size(), speakers);
        EXPECT_EQ(chunk.segments.size(), speakers);
    }
}

TEST(DiarizerManager, DebugModeAddsTheDatabaseAndTimings) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        OnlineRig rig(configWith([&](DiarizerConfig& config) { config.debugMode = debug; }));
        // A known speaker whose embedding is unlike the voice in the audio, so the database ends
        // with two entries.
        Speaker seeded(std::string("7"), std::string("Seeded"), levelProjection(0.45), 3.0f);
        rig.manager.initializeKnownSpeakers({seeded});
        const auto audio = synthesizeTurns({{0, 0.0, 5.0}}, 5.0);
        const auto result = rig.manager.performCompleteDiarization(audio);
        ASSERT_FALSE(result.segments.empty());
        EXPECT_FALSE(result.chunkEmbeddings.has_value());
        if (!debug) {
            EXPECT_FALSE(result.speakerDatabase.has_value());
            EXPECT_FALSE(result.timings.has_value());
            // The remaining checks need the database and timings, which are filled in debug mode
            // only.
            continue;
        }
        ASSERT_TRUE(result.speakerDatabase.has_value());
        EXPECT_EQ(result.speakerDatabase->size(), 2u);
        EXPECT_TRUE(result.speakerDatabase->count("7"));
        ASSERT_TRUE(result.timings.has_value());
        EXPECT_DOUBLE_EQ(result.timings->modelCompilationSeconds, 0.25);
        EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
        EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    }
}

TEST(DiarizerManager, ExtractsOneEmbeddingOverTheDeclaredFrames) {
    OnlineRig rig;
    const auto embedding = rig.manager.extractSpeakerEmbedding(synthesizeTurns({{1, 0.0, 3.0}}, 3.0));
    ASSERT_EQ(rig.embedding.masks.size(), 1u);
    // The mask is all ones, so the frames past the 3 s of speech are included as well.
    EXPECT_EQ(rig.embedding.masks[0], std::vector<float>(kOnlineFrames, 1.0f));
    EXPECT_EQ(embedding.size(), 256u);

    // A segmentation model that declares no frame count.
    tolvek::ml::MLModelDescription bare;
    bare.inputDescriptionsByName["audio"] = onlineFeature("audio", {1, 1, 160000});
    // A one-dimensional shape leaves no frame count to read, and the scripted model returns no
    // outputs either, so the call must fail with the message below.
    bare.outputDescriptionsByName["segments"] = onlineFeature("segments", {7});
    DiarizerManager manager;
    manager.initialize({tolvek::ml::MLModel::scripted(bare,
                                                      [](const tolvek::ml::MLFeatureProvider&, tolvek::ml::MLState*) {
                                                          return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>();
                                                      }),
                        rig.embedding.model, 0.0});
    try {
        manager.extractSpeakerEmbedding(std::vector<float>(16000, 0.1f));
        ADD_FAILURE() << "accepted";
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.message(), "Cannot determine segmentation frame count from model output shape");
    }
}

TEST(DiarizerManager, TellsTwoVoicesApartAcrossChunks) {
    // The recording outlasts the 10 s window, so it takes at least three chunks, and each voice,
    // returning after a gap, has to be given the id it had before.
    const std::vector<Turn> truth = {{0, 0.0, 6.0}, {1, 7.0, 12.5}, {0, 13.5, 19.0}, {1, 19.5, 25.0}};
    OnlineRig rig;
    const auto result = rig.manager.performCompleteDiarization(synthesizeTurns(truth, 25.0));
    EXPECT_EQ(rig.manager.speakerManager().getSpeakerList().size(), 2u);
    expectTurnsMatch(result.segments, truth);
}
