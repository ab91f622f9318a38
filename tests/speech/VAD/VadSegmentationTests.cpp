/*
 * Checks how per-chunk speech probabilities become sample ranges, both over a finished recording
 * and chunk by chunk. The first tests hand made-up probabilities to segmentSpeech with no model;
 * later ones build audio that makes a test model report chosen probabilities, covering the path
 * from samples to segments, audio pieces or events. Streaming keeps its progress in a state value
 * that each call returns and the caller must pass to the next. Expected positions follow from
 * 4096-sample chunks at 16000 Hz and, by default, 1600 samples of padding.
 */
#include "VadTestSupport.h"

#include "speech/VAD/VadError.h"
#include "speech/VAD/VadManager.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    // The flag stays false even for a probability of 0.9, so the expected ranges have to come from
    // the probabilities alone.
    for (float p : probabilities) results.push_back(VadResult{p, false, 0.0, VadState::initial()});
    return results;
}

Ranges samplesOf(const std::vector<VadSegment>& segments) {
    Ranges ranges;
    for (const auto& s : segments) {
        // Seconds are sample positions divided by 16000; multiplying back is exact here.
        ranges.emplace_back(static_cast<std::int64_t>(s.startTime * 16000.0 + 0.5),
                            static_cast<std::int64_t>(s.endTime * 16000.0 + 0.5));
        // Adding 0.5 before the cast above would hide a small error in the seconds. Dividing the
        // recovered position again and comparing exactly exposes it.
        EXPECT_EQ(s.startTime, static_cast<double>(ranges.back().first) / 16000.0);
        EXPECT_EQ(s.endTime, static_cast<double>(ranges.back().second) / 16000.0);
    }
    return ranges;
}

VadSegmentationConfig withMaxSpeech(double seconds) {
    auto config = VadSegmentationConfig::defaultConfig();
    config.setMaxSpeechDuration(seconds);
    return config;
}

} // namespace

TEST(VadSegmentation, SpeechRangesFollowHysteresisSplitsAndPadding) {
    // End of speech is 0.5 − 0.15 = 0.35. Segmenting ready-made results needs no model, so none is
    // loaded.
    const VadManager manager(threshold(0.5f), noModel()); // onset 0.5, end of speech 0.35
    const auto defaults = VadSegmentationConfig::defaultConfig();
    auto longerSpeech = defaults;
    // 0.3 s is 4800 samples, more than one chunk, so a single loud chunk is too short to be kept.
    longerSpeech.setMinSpeechDuration(0.3);
    auto sharedGap = defaults;
    // Silence and padding are both 8000 samples. In the shared-gap case speech stops at 4096 and
    // resumes at 16384; that gap of 12288 is less than two paddings, so each side gets 6144 and
    // the ranges meet at 10240.
    sharedGap.setMinSilenceDuration(0.5);
    sharedGap.setSpeechPadding(0.5);
    auto latestSplit = withMaxSpeech(1.0);
    latestSplit.setUseMaxPossibleSilenceAtMaxSpeech(false);

    struct Case {
        const char* what;
        std::vector<float> probabilities;
        std::int64_t totalSamples;
        VadSegmentationConfig config;
        Ranges expected;
    };
    // The quiet chunk covers samples 8192 to 12288. Its 0.1 is below the split threshold of 0.3;
    // the 0.32 in the weak variant is under 0.35, hence silence, but not quiet enough to be
    // preferred.
    const std::vector<float> split{0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    const std::vector<float> weakSplit{0.9f, 0.9f, 0.32f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    // In the first case the quiet run from chunk 3 is cancelled at chunk 6. The one from chunk 8
    // (32768) has lasted 12288 samples when chunk 11 begins, past the 12000 required, so speech
    // ends at 32768 + 1600 = 34368. With a 1.0 s maximum the limit is 16000 − 4096 − 3200 = 8704
    // samples, passed at chunk 3: the cut falls at 8192 + 1600 = 9792 with a candidate, or at
    // 12288 + 1600 = 13888 without one.
    const Case cases[] = {
        {"a short silence becomes a candidate, a long one ends speech, the last chunk runs to the end",
         {0.1f, 0.9f, 0.95f, 0.2f, 0.1f, 0.1f, 0.9f, 0.9f, 0.05f, 0.05f, 0.05f, 0.05f, 0.9f},
         53248,
         defaults,
         {{2496, 34368}, {47552, 53248}}},
        {"maximum speech split at the candidate silence, then cut without one",
         split,
         32768,
         withMaxSpeech(1.0),
         {{0, 9792}, {14784, 30272}}},
        {"the longest candidate serves when none is quiet enough", weakSplit, 32768, withMaxSpeech(1.0), {{0, 9792}, {14784, 30272}}},
        {"the latest candidate when asked for", weakSplit, 32768, latestSplit, {{0, 9792}, {14784, 30272}}},
        {"no candidate at all", std::vector<float>(8, 0.9f), 32768, withMaxSpeech(1.0), {{0, 13888}, {14784, 30272}}},
        {"speech below the minimum duration", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 20480, longerSpeech, {}},
        {"a silence still short at the end stays in the range", {0.9f, 0.9f, 0.1f, 0.1f}, 16384, defaults, {{0, 16384}}},
        {"values between the thresholds keep speech going", {0.9f, 0.4f, 0.4f, 0.4f, 0.4f, 0.9f}, 24576, defaults, {{0, 24576}}},
        {"a gap below twice the padding is split in half",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.9f},
         20480,
         sharedGap,
         {{0, 10240}, {10240, 20480}}},
        {"ranges end at the audio length when the last chunk is partial", {0.1f, 0.9f, 0.9f}, 10000, defaults, {{2496, 10000}}},
        {"no results", {}, 53248, defaults, {}},
        {"no samples", {0.9f, 0.9f}, 0, defaults, {}},
        {"unlimited speech is never split",
         std::vector<float>(100, 0.9f),
         409600,
         withMaxSpeech(std::numeric_limits<double>::infinity()),
         {{0, 409600}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(c.probabilities), c.totalSamples, c.config)), c.expected) << c.what;
    }
}

TEST(VadSegmentation, TheLatestCandidateIsTakenWhenLongestIsNotAsked) {
    const VadManager manager(threshold(0.5f), noModel());
    // Two candidate silences, the first longer: chunks 1-2 and 4. Maximum speech 1.8 s is
    // 16000 × 1.8 − 4096 − 3200 = 21504 samples, passed at chunk 6.
    const std::vector<float> probabilities{0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f};
    auto longest = withMaxSpeech(1.8);
    // No probability is below 0, so the quiet-enough preference drops out and only length or
    // recency decides.
    longest.setSilenceThresholdForSplit(0.0f); // neither silence is preferred
    auto latest = longest;
    latest.setUseMaxPossibleSilenceAtMaxSpeech(false);
    // Longest: split at 4096 (silence 4096...12288); latest: split at 16384.
    EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(probabilities), 32768, longest)), (Ranges{{0, 5696}, {10688, 32768}}));
    // Here the first range ends at 16384 + 1600 = 17984 and the next begins at 20480 − 1600 =
    // 18880. With the longest candidate they are 4096 + 1600 = 5696 and 12288 − 1600 = 10688.
    EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(probabilities), 32768, latest)), (Ranges{{0, 17984}, {18880, 32768}}));
}

TEST(VadSegmentation, OnsetFollowsAnExplicitNegativeThreshold) {
    const VadManager manager(threshold(0.95f), noModel());
    auto config = VadSegmentationConfig::defaultConfig();
    config.setNegativeThreshold(0.3f); // onset 0.45, end of speech 0.3
    const std::vector<float> probabilities{0.5f, 0.5f, 0.31f, 0.31f, 0.31f, 0.2f, 0.2f, 0.2f, 0.2f};
    // 0.31 is still above 0.3, so silence begins only at chunk 5, sample 20480, and the padded end
    // is 22080.
    EXPECT_EQ(samplesOf(manager.segmentSpeech(resultsOf(probabilities), 36864, config)), (Ranges{{0, 22080}}));
    // Without the explicit threshold the onset is 0.95 again, which 0.5 does not reach.
    EXPECT_TRUE(manager.segmentSpeech(resultsOf(probabilities), 36864, VadSegmentationConfig::defaultConfig()).empty());
}

TEST(VadSegmentation, SegmentsAndTheirAudioComeFromTheDetector) {
    VadManager manager(threshold(0.5f), loadSileroModel());
    const std::vector<float> audio =
        audioWithProbabilities({0.1f, 0.9f, 0.95f, 0.2f, 0.1f, 0.1f, 0.9f, 0.9f, 0.05f, 0.05f, 0.05f, 0.05f, 0.9f});
    // This overload takes audio, so the probabilities come from the model; the ranges must match
    // the first case of the table above.
    const auto segments = manager.segmentSpeech(audio, VadSegmentationConfig::defaultConfig());
    EXPECT_EQ(samplesOf(segments), (Ranges{{2496, 34368}, {47552, 53248}}));
    const auto pieces = manager.segmentSpeechAudio(audio, VadSegmentationConfig::defaultConfig());
    ASSERT_EQ(pieces.size(), 2u);
    // Pieces are half-open slices of the input, padding included: sample 34368 itself is left out.
    EXPECT_EQ(pieces[0], std::vector<float>(audio.begin() + 2496, audio.begin() + 34368));
    EXPECT_EQ(pieces[1], std::vector<float>(audio.begin() + 47552, audio.end()));
}

TEST(VadStreaming, EventsCarrySampleIndicesAndRoundedSeconds) {
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel()); // onset 0.85, end 0.70000005
    using Kind = VadStreamEvent::Kind;
    // An empty kind means that the chunk must produce no event; index is then not looked at.
    struct Step {
        float probability;
        std::optional<Kind> kind;
        std::int64_t index = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // A silence is timed from the end of its first quiet chunk, so 12000 samples take four chunks
    // in total. The reported end is the start of that chunk plus padding: in the first case 8192 +
    // 1600 = 9792. Chunks between the thresholds count towards that time, while one at 0.85
    // discards it, so in the fourth case the silence restarts at 12288 and ends at 13888.
    const Case cases[] = {
        {"start at 0, end after 12288 samples of silence",
         {{0.9f, Kind::speechStart, 0}, {0.9f, {}}, {0.1f, {}}, {0.1f, {}}, {0.1f, {}}, {0.1f, Kind::speechEnd, 9792}}},
        {"a start after 8192 samples is moved back by the padding", {{0.1f, {}}, {0.1f, {}}, {0.9f, Kind::speechStart, 6592}}},
        {"between the thresholds a pending silence neither ends nor is cancelled",
         {{0.9f, Kind::speechStart, 0}, {0.1f, {}}, {0.75f, {}}, {0.75f, {}}, {0.1f, Kind::speechEnd, 5696}}},
        {"the onset itself cancels a pending silence without an event",
         {{0.9f, Kind::speechStart, 0}, {0.1f, {}}, {0.85f, {}}, {0.1f, {}}, {0.1f, {}}, {0.1f, {}}, {0.1f, Kind::speechEnd, 13888}}},
        {"exactly 0.7 is below the end-of-speech threshold",
         {{0.9f, Kind::speechStart, 0}, {0.7f, {}}, {0.7f, {}}, {0.7f, {}}, {0.7f, Kind::speechEnd, 5696}}},
        {"speech while triggered and silence while not report nothing", {{0.1f, {}}, {0.9f, Kind::speechStart, 2496}, {0.95f, {}}}},
    };
    for (const Case& c : cases) {
        VadStreamState state = manager.makeStreamState();
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            const auto result = manager.processStreamingChunk(audioWithProbabilities({step.probability}), state);
            EXPECT_EQ(result.probability, step.probability);
            EXPECT_EQ(result.state.processedSamples, static_cast<std::int64_t>((k + 1) * 4096));
            // This must stop the test on a mismatch, since the lines below dereference the event.
            ASSERT_EQ(result.event.has_value(), step.kind.has_value()) << c.what << ", chunk " << k;
            if (step.kind) {
                EXPECT_EQ(result.event->kind, *step.kind) << c.what;
                EXPECT_EQ(result.event->sampleIndex, step.index) << c.what;
                // Seconds are filled in only on request, and this call does not ask for them.
                EXPECT_FALSE(result.event->time);
            }
            // Carrying the state forward is the caller's job; without it each chunk would be
            // judged as the first of a stream.
            state = result.state;
        }
    }
}

TEST(VadStreaming, PendingSilenceAndTimesFollowTheState) {
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel());
    VadStreamState state = manager.makeStreamState();
    for (float p : {0.9f, 0.9f, 0.1f}) state = manager.processStreamingChunk(audioWithProbabilities({p}), state).state;
    EXPECT_TRUE(state.triggered);
    EXPECT_EQ(state.tempEndSample, 12288); // the end of the first silent chunk
    // Three chunks passed through the chain leave 3 in every element, which shows that the model
    // state travels along with the stream state.
    EXPECT_EQ(state.modelState.hiddenState, std::vector<float>(128, 3.0f));

    // The end at 9792 (0.612 s) rounded to one and to three decimal places.
    for (const auto& [resolution, seconds] : std::vector<std::pair<int, double>>{{1, 0.6}, {3, 0.612}, {0, 1.0}}) {
        // Each resolution starts from a copy of the same pending silence, so one run cannot end
        // the speech for the next. Zero decimal places gives whole seconds, 0.612 becoming 1.0.
        VadStreamState pending = state;
        std::optional<VadStreamEvent> event;
        // Three more quiet chunks bring the position to 24576, 12288 past the pending mark. The
        // event is overwritten on each pass, so the end must come on the last one.
        for (int k = 0; k < 3; ++k) {
            const auto result = manager.processStreamingChunk(audioWithProbabilities({0.1f}), pending,
                                                              VadSegmentationConfig::defaultConfig(), true, resolution);
            pending = result.state;
            event = result.event;
        }
        ASSERT_TRUE(event);
        EXPECT_EQ(event->sampleIndex, 9792);
        EXPECT_EQ(event->time, seconds) << resolution;
        EXPECT_FALSE(pending.triggered);
        EXPECT_FALSE(pending.tempEndSample);
    }

    // The sample count is what the caller passed, before padding.
    const auto shortChunk = manager.processStreamingChunk(std::vector<float>(100, 0.9f), manager.makeStreamState());
    EXPECT_EQ(shortChunk.state.processedSamples, 100);
    // Moving the start back by 1600 samples from so early a position would go below zero; it is
    // held at 0.
    EXPECT_EQ(shortChunk.event->sampleIndex, 0);
}

TEST(VadStreaming, AnExplicitNegativeThresholdSetsTheOnset) {
    VadManager manager(threshold(0.99f), loadSileroModel());
    auto config = VadSegmentationConfig::defaultConfig();
    config.setNegativeThreshold(0.3f); // onset 0.3 + 0.15 whatever the default threshold is
    const auto below = manager.processStreamingChunk(audioWithProbabilities({0.44f}), manager.makeStreamState(), config);
    EXPECT_FALSE(below.event);
    // The sum is written out because 0.45f is the float just below 0.3f + 0.15f and would miss the
    // onset. Equality is enough to start speech, at 4096 − 1600 = 2496.
    const auto at = manager.processStreamingChunk(audioWithProbabilities({0.3f + 0.15f}), below.state, config);
    ASSERT_TRUE(at.event);
    EXPECT_TRUE(at.event->isStart());
    EXPECT_EQ(at.event->sampleIndex, 2496);
}

TEST(VadStreaming, AFailingModelLeavesTheCallersStateAlone) {
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel(SileroVariant::withoutCellState));
    VadStreamState state = manager.makeStreamState();
    // Values unlike the initial ones make a reset visible as well as a partial update.
    state.triggered = true;
    state.processedSamples = 8192;
    const VadStreamState before = state;
    EXPECT_THROW(manager.processStreamingChunk(audioWithProbabilities({0.1f}), state), VadError);
    EXPECT_EQ(state, before);
}
