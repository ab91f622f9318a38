/*
 * Runs the offline diarizer on synthetic audio from configuration to result, with synthetic models
 * installed through initialize() before process(). The first test matches the returned segments
 * against a list of known turns, and the second expects a minute of zeros to end in an error
 * instead of an empty result.
 */
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <gtest/gtest.h>

#include <map>

using namespace kelvane;
using namespace kelvane::testing;

// A minute of two voices taking turns, with one short interjection of the other.
TEST(OfflineDiarizationEndToEnd, SixtySecondsOfTwoVoices) {
    const std::vector<Turn> truth = {{0, 0.0, 7.5},   {1, 8.0, 17.0},  {0, 17.5, 26.0}, {1, 26.5, 33.0},
                                     {0, 33.5, 41.0}, {1, 41.5, 50.0}, {0, 50.5, 60.0}};
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(syntheticModels());
    const auto result = manager.process(synthesizeMeeting(truth, 60.0));

    // Speaker ids are arbitrary, so each is tied to a voice by segment midpoint. emplace keeps the
    // first voice found, and a later segment of the other voice then fails the per-turn check.
    std::map<std::string, int> voiceOf;
    for (const auto& segment : result.segments) {
        const double middle = (segment.startTimeSeconds + segment.endTimeSeconds) / 2.0;
        for (const auto& turn : truth) {
            if (middle >= turn.start && middle < turn.end) voiceOf.emplace(segment.speakerId, turn.voice);
        }
    }
    // Must stop the test here, because the next line dereferences the second map entry.
    ASSERT_EQ(voiceOf.size(), 2u) << "speakers found";
    EXPECT_NE(voiceOf.begin()->second, std::next(voiceOf.begin())->second);

    ASSERT_EQ(result.segments.size(), truth.size());
    for (size_t i = 0; i < truth.size(); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_EQ(voiceOf.at(segment.speakerId), truth[i].voice) << "turn " << i;
        EXPECT_NEAR(segment.startTimeSeconds, truth[i].start, 0.5) << "turn " << i;
        EXPECT_NEAR(segment.endTimeSeconds, truth[i].end, 0.5) << "turn " << i;
    }
}

TEST(OfflineDiarizationEndToEnd, SilenceHasNoSpeech) {
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(syntheticModels());
    try {
        manager.process(std::vector<float>(60 * kSampleRate, 0.0f));
        // FAIL() returns from the test without throwing, so the handler below doesn't catch it.
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
    }
}
