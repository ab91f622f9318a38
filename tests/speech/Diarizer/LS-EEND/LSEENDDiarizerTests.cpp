#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace kelvane::testing {
namespace {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLState;

// Two "speakers": a low tone (mostly in the low mel bands, slot 0) and a high one (slot 2),
// taking turns with pauses.
std::vector<float> conversation(double seconds, double rate, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const int turn = static_cast<int>(t / 1.3) % 3;
        double v = 0;
        if (turn == 0) v = 0.5 * std::sin(2 * M_PI * 180.0 * t);
        if (turn == 1) v = 0.5 * std::sin(2 * M_PI * 5200.0 * t);
        out[i] = static_cast<float>(v) + noise(random);
    }
    return out;
}

struct Outcome {
    std::vector<float> predictions;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> segments; // slot, start, end
};

Outcome snapshotOf(const DiarizerTimeline& timeline) {
    Outcome run{timeline.finalizedPredictions(), {}};
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const DiarizerSegment& s : speaker->finalizedSegments()) run.segments.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
    std::sort(run.segments.begin(), run.segments.end());
    return run;
}

void expectSameRun(const Outcome& a, const Outcome& b, float tolerance) {
    ASSERT_EQ(a.predictions.size(), b.predictions.size());
    for (std::size_t i = 0; i < a.predictions.size(); ++i) ASSERT_NEAR(a.predictions[i], b.predictions[i], tolerance) << i;
    EXPECT_EQ(a.segments, b.segments);
}

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = writeLseendBundle(dir.path(), "lseend", lseendGeometry());
        bundle = MLModel::load(path);
    }
    std::shared_ptr<LSEENDModel> model() { return std::make_shared<LSEENDModel>(bundle); }

    // The fixture behind a script that can fail on chosen calls: it advances the state, then
    // leaves "probs" out, so the step fails after its state was written.
    std::shared_ptr<LSEENDModel> failingModel(std::function<bool(int call)> failOn) {
        auto calls = std::make_shared<int>(0);
        auto real = bundle;
        auto scripted = MLModel::scripted(bundle->modelDescription(), [=](const MLFeatureProvider& input, MLState*) -> std::shared_ptr<MLFeatureProvider> {
            const int call = (*calls)++;
            auto out = real->prediction(input);
            if (!failOn(call)) return out;
            std::map<std::string, MLFeatureValue> partial;
            for (const std::string& name : out->featureNames())
                if (name != "probs") partial.emplace(name, *out->featureValue(name));
            return std::make_shared<MLDictionaryFeatureProvider>(partial);
        });
        return std::make_shared<LSEENDModel>(scripted);
    }

    Outcome streamed(const std::vector<float>& audio, std::optional<double> rate, const std::function<std::size_t()>& piece) {
        LSEENDDiarizer diarizer(model());
        for (std::size_t at = 0; at < audio.size();) {
            const std::size_t n = std::min(audio.size() - at, std::max<std::size_t>(1, piece()));
            diarizer.process(std::span<const float>(audio.data() + at, n), rate);
            at += n;
        }
        diarizer.finalizeSession();
        return snapshotOf(*diarizer.timeline());
    }

    tolvek::testing::TempDir dir;
    std::filesystem::path path;
    std::shared_ptr<MLModel> bundle;
};

TEST(LSEENDStoredDefaults, FreshObjects) {
    LSEENDDiarizer diarizer;
    EXPECT_EQ(diarizer.logger().category(), "LSEENDDiarizer");
    EXPECT_EQ(diarizer.model(), nullptr);
    EXPECT_EQ(diarizer.session(), nullptr);
    EXPECT_FALSE(diarizer.targetSampleRate() || diarizer.modelFrameHz() || diarizer.numSpeakers());
    EXPECT_EQ(diarizer.framesFedToModel(), 0);
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.isFinalized());
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 1);
    EXPECT_EQ(diarizer.timelineConfig().frameDurationSeconds, 0.1f);

    LSEENDInput input(lseendGeometry());
    EXPECT_EQ(input.warmupFrames, 0);
    EXPECT_FALSE(input.predictionOptions().cancellationCheck);
    EXPECT_EQ(input.predictionOptions().outputBackings.size(), 7u);
    EXPECT_EQ(LSEENDFeatureProvider::log10Scale, 0.4342945f);
    EXPECT_TRUE(StreamingChunkQueue().isEmpty());
}

TEST_F(LSEENDDiarizerTest, TakesTheModelsGeometryAndNeedsAModel) {
    LSEENDDiarizer empty(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_NO_THROW(empty.addAudio({}, std::nullopt));
    const std::vector<float> some(10, 0.1f);
    EXPECT_THROW(empty.addAudio(some, std::nullopt), LSEENDError);
    EXPECT_THROW(empty.process(), LSEENDError);
    EXPECT_THROW(empty.finalizeSession(), LSEENDError);

    empty.initialize(model());
    EXPECT_TRUE(empty.isAvailable());
    EXPECT_EQ(empty.timeline()->config().numSpeakers, 3);
    EXPECT_EQ(empty.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(empty.targetSampleRate(), 16000);
    EXPECT_EQ(empty.numSpeakers(), 3);
    EXPECT_NEAR(*empty.modelFrameHz(), 10.0, 1e-6);
    EXPECT_FALSE(empty.process(std::vector<float>(1000, 0.1f), std::nullopt).has_value()) << "not one block yet";

    // The first block reports chunkSize - convDelay frames, later ones chunkSize.
    const auto first = empty.process(conversation(1.0, 16000, 1), std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 8);
    const auto second = empty.process(conversation(1.0, 16000, 2), std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 10);
    EXPECT_EQ(empty.framesFedToModel(), 20);
    EXPECT_TRUE(empty.finalizeSession().has_value());
    EXPECT_FALSE(empty.finalizeSession().has_value()) << "a second finalize reports nothing";

    empty.cleanup();
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_THROW(empty.addAudio(some, std::nullopt), LSEENDError);
}

TEST_F(LSEENDDiarizerTest, HowTheAudioIsCutDoesNotMatter) {
    const auto audio16 = conversation(5.3, 16000, 3);
    std::mt19937 random(21);
    std::uniform_int_distribution<std::size_t> sizes(1, 9000);
    const auto whole = [] { return std::size_t{1} << 40; };
    const auto single = [] { return std::size_t{1}; };
    const auto randomPieces = [&] { return sizes(random); };

    const Outcome reference = streamed(audio16, std::nullopt, whole);
    EXPECT_EQ(reference.predictions.size(), 3u * (60 - 2)) << "6 blocks after the drain, less the warm-up";
    EXPECT_FALSE(reference.segments.empty());
    expectSameRun(reference, streamed(audio16, 16000.0, single), 0.0f);
    expectSameRun(reference, streamed(audio16, std::nullopt, randomPieces), 0.0f);

    const auto audio48 = conversation(5.3, 48000, 4);
    const Outcome reference48 = streamed(audio48, 48000.0, whole);
    EXPECT_FALSE(reference48.segments.empty());
    expectSameRun(reference48, streamed(audio48, 48000.0, single), 1e-6f);
    expectSameRun(reference48, streamed(audio48, 48000.0, randomPieces), 1e-6f);

    // A whole recording equals streaming and finalizing; a reset diarizer equals a fresh one.
    LSEENDDiarizer diarizer(model());
    diarizer.process(conversation(2.0, 16000, 9), std::nullopt);
    expectSameRun(reference, snapshotOf(*diarizer.processComplete(audio16, std::nullopt, std::nullopt, true, {})), 0.0f);
    diarizer.reset();
    diarizer.process(audio16, std::nullopt);
    diarizer.finalizeSession();
    expectSameRun(reference, snapshotOf(*diarizer.timeline()), 0.0f);
}

// Runs `call` until it stops throwing (at most twice), expecting the first failure.
template <typename Call>
auto retried(Call&& call) {
    try {
        return call();
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::inferenceFailed);
    }
    return call();
}

TEST_F(LSEENDDiarizerTest, AFailedBlockIsRetriedExactly) {
    const auto audio = conversation(5.3, 16000, 5);
    const Outcome reference = streamed(audio, std::nullopt, [] { return std::size_t{1} << 40; });
    for (int failAt : {0, 2, 4, 5}) { // blocks 0-4 run in process(), block 5 in the drain
        SCOPED_TRACE(failAt);
        int calls = 0;
        LSEENDDiarizer diarizer(failingModel([&](int call) {
            ++calls;
            return call == failAt;
        }));
        diarizer.addAudio(audio, std::nullopt);
        retried([&] { return diarizer.process(); });
        retried([&] { return diarizer.finalizeSession(); });
        expectSameRun(reference, snapshotOf(*diarizer.timeline()), 0.0f);
        EXPECT_EQ(calls, 7) << "six blocks and the failed try";
        EXPECT_EQ(diarizer.framesFedToModel(), 60);
        // Every step adds 1 to the state: six, so no block's state advanced twice.
        for (float v : diarizer.session()->input().state().decRetKv.toFloats()) ASSERT_EQ(v, 6.0f);
    }
}

class LSEENDEnrolmentTest : public LSEENDDiarizerTest {
protected:
    // Exact silence normalises to 0, that is probability 0.5: thresholds above it keep
    // silence out of the segments.
    DiarizerTimelineConfig config = DiarizerTimelineConfig(3, 0.1f, 0.6f, 0.6f);
    std::vector<float> first = conversation(2.7, 48000, 6), second = conversation(3.1, 48000, 7);
    std::vector<float> voice = conversation(1.2, 16000, 8); // the low tone alone

    Outcome withoutEnrolment() {
        LSEENDDiarizer diarizer(model(), config);
        diarizer.process(first, 48000.0);
        diarizer.process(second, 48000.0);
        diarizer.finalizeSession();
        return snapshotOf(*diarizer.timeline());
    }
};

TEST_F(LSEENDEnrolmentTest, EnrolsIntoAFreeSlotAndKeepsTheSpeaker) {
    LSEENDDiarizer diarizer(model(), config);
    diarizer.process(first, 48000.0);
    auto speaker = diarizer.enrollSpeaker(voice, 16000.0, "Ann", false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->name(), "Ann");
    // The live session's speakers stay (without segments); one of them is named.
    int namedSpeakers = 0;
    for (const auto& [slot, kept] : diarizer.timeline()->speakers()) {
        namedSpeakers += kept->name() ? 1 : 0;
        EXPECT_TRUE(kept->finalizedSegments().empty());
    }
    EXPECT_EQ(namedSpeakers, 1);
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 0) << "the timeline starts over";
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_EQ(diarizer.framesFedToModel(), 0);

    // A second named enrolment never takes Ann's slot without overwriting.
    auto other = diarizer.enrollSpeaker(voice, 16000.0, "Bob", false);
    EXPECT_NE(other, speaker);
    EXPECT_EQ(speaker->name(), "Ann");
}

TEST_F(LSEENDEnrolmentTest, SilenceOrAnErrorLeavesTheLiveSessionUntouched) {
    const Outcome undisturbed = withoutEnrolment();
    ASSERT_FALSE(undisturbed.segments.empty());

    // How many steps a successful enrolment runs, to fail its last one (in the clip's flush).
    int probeCalls = 0;
    {
        LSEENDDiarizer probe(failingModel([&](int) { ++probeCalls; return false; }), config);
        probe.process(first, 48000.0);
        const int before = probeCalls;
        ASSERT_NE(probe.enrollSpeaker(voice, 16000.0, std::nullopt, false), nullptr);
        probeCalls -= before;
    }
    ASSERT_GE(probeCalls, 2);

    struct Case {
        const char* name;
        int failStep; // step of the enrolment that fails (-1: none)
        std::vector<float> clip;
        double clipRate;
        bool throws;
    };
    const std::vector<Case> cases = {
        {"silence", -1, std::vector<float>(16000, 0.0f), 16000.0, false},
        {"the live flush fails", 0, voice, 16000.0, true},
        {"the clip's flush fails", probeCalls - 1, voice, 16000.0, true},
        {"the clip cannot be resampled", -1, voice, -1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0, armedAt = -1;
        LSEENDDiarizer diarizer(failingModel([&](int) {
            const int call = calls++;
            return armedAt >= 0 && c.failStep >= 0 && call == armedAt + c.failStep;
        }), config);
        diarizer.process(first, 48000.0);
        const Outcome before = snapshotOf(*diarizer.timeline());
        const int64_t fed = diarizer.framesFedToModel();
        armedAt = calls;
        if (c.throws) {
            EXPECT_ANY_THROW(diarizer.enrollSpeaker(c.clip, c.clipRate, "Ann", false));
        } else {
            EXPECT_EQ(diarizer.enrollSpeaker(c.clip, c.clipRate, "Ann", false), nullptr);
        }
        expectSameRun(before, snapshotOf(*diarizer.timeline()), 0.0f);
        EXPECT_EQ(diarizer.framesFedToModel(), fed);
        for (const auto& [slot, kept] : diarizer.timeline()->speakers()) EXPECT_FALSE(kept->name().has_value());
        diarizer.process(second, 48000.0);
        diarizer.finalizeSession();
        expectSameRun(undisturbed, snapshotOf(*diarizer.timeline()), 0.0f);
    }
}

} // namespace
} // namespace kelvane::testing
