/*
 * Runs LSEENDDiarizer on synthetic tones through a fixture model and checks that its result
 * depends on the audio alone, not on how it was cut, on a failed step or on an enrolment that came
 * to nothing. Audio is added in pieces, processed in blocks of 10 frames and flushed by
 * finalizeSession, after which the finalized probabilities and segments are compared between runs.
 * The model can be wrapped in a script that fails on chosen calls. The fixture's state counts the
 * steps, so a block that ran twice or was lost shows there.
 */
#include "speech/Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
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
    // The fixed seed makes the samples repeatable, so two calls with the same arguments give
    // identical input.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // Turns last 1.3 s and cycle through low tone, high tone and pause. At t = 3 s the turn is
        // 2, so the sample holds noise alone.
        const int turn = static_cast<int>(t / 1.3) % 3;
        double v = 0;
        if (turn == 0) v = 0.5 * std::sin(2 * M_PI * 180.0 * t);
        if (turn == 1) v = 0.5 * std::sin(2 * M_PI * 5200.0 * t);
        out[i] = static_cast<float>(v) + noise(random);
    }
    return out;
}

// What two runs are compared by: the finalized probabilities and the finalized segments, sorted so
// that the order of reporting plays no part.
struct Outcome {
    std::vector<float> predictions;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> segments; // slot, start, end
};

// Tentative frames and segments are left out, so a run compared as a whole has to be finalized
// first; before that this shows just the part that is settled.
Outcome snapshotOf(const DiarizerTimeline& timeline) {
    Outcome run{timeline.finalizedPredictions(), {}};
    for (const auto& [slot, speaker] : timeline.speakers())
        for (const DiarizerSegment& s : speaker->finalizedSegments())
            run.segments.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
    std::sort(run.segments.begin(), run.segments.end());
    return run;
}

// The tolerance covers the probabilities, while the segments must match exactly. The ASSERTs leave
// this helper and not the calling test.
void expectSameRun(const Outcome& a, const Outcome& b, float tolerance) {
    ASSERT_EQ(a.predictions.size(), b.predictions.size());
    for (std::size_t i = 0; i < a.predictions.size(); ++i) ASSERT_NEAR(a.predictions[i], b.predictions[i], tolerance) << i;
    EXPECT_EQ(a.segments, b.segments);
}

// Writes a fixture bundle into a temporary directory for each test and loads it. The helpers wrap
// this one loaded model in new LSEENDModel objects, so diarizers within a test share the bundle
// but not a wrapper.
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
        // The counter lives on the heap because the lambda captures by value and can't change a
        // captured int; copies of the lambda also share it.
        auto calls = std::make_shared<int>(0);
        // A local copy of the pointer, so that the lambda holds the model itself instead of
        // reaching it through the fixture.
        auto real = bundle;
        auto scripted = MLModel::scripted(bundle->modelDescription(),
                                          [=](const MLFeatureProvider& input, MLState*) -> std::shared_ptr<MLFeatureProvider> {
                                              // Calls are numbered from 0 and a failed one counts
                                              // too, so a retry has the next number.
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
            // Pieces are at least one sample, or the loop would not move on, and at most what is
            // left. A huge piece size thus means the whole recording at once.
            const std::size_t n = std::min(audio.size() - at, std::max<std::size_t>(1, piece()));
            diarizer.process(std::span<const float>(audio.data() + at, n), rate);
            at += n;
        }
        // The audio that doesn't fill a block is processed here; without this call the end of the
        // recording would be missing from the outcome.
        diarizer.finalizeSession();
        return snapshotOf(*diarizer.timeline());
    }

    // Declared before the bundle and so destroyed after it: the directory object outlives the
    // fixture's hold on the model.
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
    // Defaults that stand until a model brings its own geometry.
    EXPECT_EQ(diarizer.timelineConfig().numSpeakers, 1);
    EXPECT_EQ(diarizer.timelineConfig().frameDurationSeconds, 0.1f);

    LSEENDInput input(lseendGeometry());
    EXPECT_EQ(input.warmupFrames, 0);
    EXPECT_FALSE(input.predictionOptions().cancellationCheck);
    EXPECT_EQ(input.predictionOptions().outputBackings.size(), 7u);
    // log10(e): multiplying a natural logarithm by it gives the base 10 logarithm.
    EXPECT_EQ(LSEENDFeatureProvider::log10Scale, 0.4342945f);
    LSEENDFeatureProvider provider(lseendGeometry());
    EXPECT_TRUE(provider.isRightContextEmpty());
    // Draining and resetting a provider that has taken no audio must leave it empty.
    provider.drainRightContextWithSilence(true);
    provider.reset();
    EXPECT_TRUE(provider.isRightContextEmpty());
    EXPECT_TRUE(StreamingChunkQueue().isEmpty());
}

TEST_F(LSEENDDiarizerTest, TakesTheModelsGeometryAndNeedsAModel) {
    // The four slots of 0.08 s don't fit the model, which has three of 0.1 s; initialize replaces
    // them, as the checks after it show.
    LSEENDDiarizer empty(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    EXPECT_FALSE(empty.isAvailable());
    // Adding no samples is allowed without a model, while ten samples are refused.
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
    // 1000 samples at 16 kHz are 62.5 ms, less than one frame of 0.1 s.
    EXPECT_FALSE(empty.process(std::vector<float>(1000, 0.1f), std::nullopt).has_value()) << "not one block yet";

    // The first block reports chunkSize - convDelay frames, later ones chunkSize.
    const auto first = empty.process(conversation(1.0, 16000, 1), std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 8);
    const auto second = empty.process(conversation(1.0, 16000, 2), std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 10);
    // Two blocks of 10 frames went in though 8 + 10 = 18 came out; the 2 frames of delay count as
    // fed.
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
    // Up to 9000 samples, a little over half a second at 16 kHz, so pieces fall short of a
    // one-second block and don't line up with it.
    std::uniform_int_distribution<std::size_t> sizes(1, 9000);
    const auto whole = [] { return std::size_t{1} << 40; };
    const auto single = [] { return std::size_t{1}; };
    const auto randomPieces = [&] { return sizes(random); };

    const Outcome reference = streamed(audio16, std::nullopt, whole);
    // 5.3 s are 53 frames. They fill five blocks, and the drain completes the sixth, hence 60.
    EXPECT_EQ(reference.predictions.size(), 3u * (60 - 2)) << "6 blocks after the drain, less the warm-up";
    EXPECT_FALSE(reference.segments.empty());
    // The rate 16000.0 equals the model's own, so naming it or leaving it out must give equal
    // results down to the bit.
    expectSameRun(reference, streamed(audio16, 16000.0, single), 0.0f);
    expectSameRun(reference, streamed(audio16, std::nullopt, randomPieces), 0.0f);

    const auto audio48 = conversation(5.3, 48000, 4);
    const Outcome reference48 = streamed(audio48, 48000.0, whole);
    EXPECT_FALSE(reference48.segments.empty());
    // 48 kHz audio has to be resampled for the model, where the cutting may shift the last digits.
    // The tolerance allows for that in the probabilities but not in the segments.
    expectSameRun(reference48, streamed(audio48, 48000.0, single), 1e-6f);
    expectSameRun(reference48, streamed(audio48, 48000.0, randomPieces), 1e-6f);

    // A whole recording equals streaming and finalizing; a reset diarizer equals a fresh one.
    LSEENDDiarizer diarizer(model());
    // Unrelated audio goes in first, so that anything processComplete carried over from the
    // earlier session would show.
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
    // Outside the try, so a second failure leaves this function and fails the test. A call that
    // succeeds at once has already returned above.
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
        // The audio is added once, outside the retries, so a failed process() must keep its block
        // for the next attempt.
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

// Adds a live session at 48 kHz to the fixture and a clip at 16 kHz, so an enrolment meets another
// sample rate than the stream. before() leaves audio waiting and after() finishes the stream;
// running both with or without an enrolment between them gives the outcomes to compare.
class LSEENDEnrolmentTest : public LSEENDDiarizerTest {
protected:
    // Exact silence normalises to 0, that is probability 0.5: thresholds above it keep
    // silence out of the segments.
    DiarizerTimelineConfig config = DiarizerTimelineConfig(3, 0.1f, 0.6f, 0.6f);
    std::vector<float> first = conversation(2.7, 48000, 6), second = conversation(3.1, 48000, 7);
    // Added but not processed before the enrolment, so that the live session's drain runs
    // several blocks.
    std::vector<float> pending = conversation(2.2, 48000, 9);
    std::vector<float> voice = conversation(1.2, 16000, 8); // the low tone alone

    // The live session up to the enrolment, and what follows it.
    void before(LSEENDDiarizer& diarizer) {
        // The full blocks of this audio go through the model, while the pending audio is just
        // queued, so an enrolment has to deal with both.
        diarizer.process(first, 48000.0);
        diarizer.addAudio(pending, 48000.0);
    }
    void after(LSEENDDiarizer& diarizer) {
        diarizer.process(second, 48000.0);
        diarizer.finalizeSession();
    }
    // Copies the memory as floats, so the value taken before an enrolment stays fixed while the
    // session goes on.
    static std::vector<float> stateOf(const LSEENDDiarizer& diarizer) {
        return diarizer.session()->input().state().decRetKv.toFloats();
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
    // The count starts from 0 with the new timeline, although 2.7 s of live audio were processed
    // before.
    EXPECT_EQ(diarizer.framesFedToModel(), 0);

    // A second named enrolment never takes Ann's slot without overwriting.
    auto other = diarizer.enrollSpeaker(voice, 16000.0, "Bob", false);
    // These are pointers to speaker objects, so this tells that Bob got a different object; the
    // name check shows that Ann's was left alone.
    EXPECT_NE(other, speaker);
    EXPECT_EQ(speaker->name(), "Ann");
}

TEST(LSEENDEnrolmentSlot, AFreeSlotFirstThenTheLargerMass) {
    struct Case {
        const char* name;
        std::map<int64_t, double> mass; // slots the clip was heard in
        std::set<int64_t> occupied;
        std::optional<int64_t> chosen;
    };
    // A free slot wins whatever its mass, even 0.0 against 3.0. Masses are compared among free
    // slots, or among occupied ones when no heard slot is free. Slots missing from the map weren't
    // heard and can't be chosen.
    const std::vector<Case> cases = {
        {"nothing heard", {}, {}, std::nullopt},
        {"all free: the larger mass", {{0, 2.0}, {1, 5.0}, {2, 3.0}}, {}, 1},
        {"a free slot beats a larger occupied one", {{0, 9.0}, {1, 0.5}}, {0}, 1},
        {"a free slot beats a larger occupied one after it", {{0, 0.5}, {2, 9.0}}, {2}, 0},
        {"a free slot without mass beats an occupied one", {{0, 0.0}, {1, 3.0}}, {1}, 0},
        {"among the free slots the larger mass", {{0, 9.0}, {1, 2.0}, {2, 3.0}}, {0}, 2},
        {"all occupied: the larger mass", {{0, 1.0}, {1, 4.0}, {2, 2.0}}, {0, 1, 2}, 1},
        {"occupied slots not heard do not count", {{2, 1.0}}, {0, 1}, 2},
        {"equal masses: the lower slot", {{1, 2.0}, {2, 2.0}}, {}, 1},
        {"equal masses on the occupied side: the lower slot", {{0, 2.0}, {1, 2.0}, {2, 1.0}}, {0, 1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LSEENDDiarizer::chooseEnrolmentSlot(c.mass, c.occupied), c.chosen);
    }
}

TEST_F(LSEENDEnrolmentTest, TakenSlotsFollowTheNamesAndTheOverwriteFlag) {
    // The session's speakers, named "S<slot>" where `named` says so.
    const auto session = [&](const std::function<bool(int64_t)>& named) {
        auto diarizer = std::make_unique<LSEENDDiarizer>(model(), config);
        before(*diarizer);
        // Naming a slot through the timeline also makes a speaker object where the audio produced
        // none, so the chosen slots are taken whether they spoke or not.
        for (int64_t slot = 0; slot < 3; ++slot)
            if (named(slot)) diarizer->timeline()->upsertSpeaker("S" + std::to_string(slot), slot);
        return diarizer;
    };
    // Finds the slot by the object's identity, since a name may be missing. -1 stands for an
    // object that is not in the timeline.
    const auto slotOf = [](const LSEENDDiarizer& diarizer, const std::shared_ptr<DiarizerSpeaker>& speaker) {
        for (const auto& [slot, kept] : diarizer.timeline()->speakers())
            if (kept == speaker) return slot;
        return int64_t{-1};
    };
    // With every slot taken, mass alone decides: the clip's loudest slot.
    int64_t loudest = -1;
    {
        auto diarizer = session([](int64_t) { return true; });
        // No name is given here, and the enrolment goes through although the slots are named and
        // overwriting is off. The same with the name Zed is refused in the first case below.
        auto speaker = diarizer->enrollSpeaker(voice, 16000.0, std::nullopt, false);
        ASSERT_NE(speaker, nullptr);
        EXPECT_FALSE(speaker->name().has_value()) << "an enrolment without a name clears the slot's name";
        loudest = slotOf(*diarizer, speaker);
    }
    ASSERT_GE(loudest, 0);

    struct Case {
        const char* name;
        bool allNamed; // every slot named before, or only the loudest one
        bool overwriting;
        enum { refused, intoLoudest, elsewhere } expected;
    };
    const std::vector<Case> cases = {
        {"every slot named, no overwrite: refused", true, false, Case::refused},
        {"every slot named, overwrite: the loudest is renamed", true, true, Case::intoLoudest},
        {"the loudest named: a free slot the clip was heard in", false, false, Case::elsewhere},
        {"the loudest named, overwrite: still a free slot first", false, true, Case::elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loudest slot is named in both kinds of session, so the other two are without names
        // just when allNamed is false.
        auto diarizer = session([&](int64_t slot) { return c.allNamed || slot == loudest; });
        const Outcome held = snapshotOf(*diarizer->timeline());
        const int64_t fed = diarizer->framesFedToModel();
        auto speaker = diarizer->enrollSpeaker(voice, 16000.0, "Zed", c.overwriting);
        // A refusal must leave the frame count, the timeline and the names as they were before the
        // call.
        if (c.expected == Case::refused) {
            EXPECT_EQ(speaker, nullptr);
            EXPECT_EQ(diarizer->framesFedToModel(), fed);
            expectSameRun(held, snapshotOf(*diarizer->timeline()), 0.0f);
            for (const auto& [slot, kept] : diarizer->timeline()->speakers()) EXPECT_EQ(kept->name(), "S" + std::to_string(slot));
            continue;
        }
        ASSERT_NE(speaker, nullptr);
        EXPECT_EQ(speaker->name(), "Zed");
        const int64_t slot = slotOf(*diarizer, speaker);
        if (c.expected == Case::intoLoudest) {
            EXPECT_EQ(slot, loudest);
        } else {
            EXPECT_NE(slot, loudest);
            // Rules out the -1 of slotOf, which also differs from the loudest slot.
            EXPECT_GE(slot, 0);
            EXPECT_EQ(diarizer->timeline()->speakers().at(loudest)->name(), "S" + std::to_string(loudest));
        }
    }
}

TEST_F(LSEENDEnrolmentTest, SilenceOrAnErrorLeavesTheLiveSessionUntouched) {
    LSEENDDiarizer reference(model(), config);
    // The stream without an enrolment. The cases below must end with the same outcome and the same
    // model state.
    before(reference);
    after(reference);
    const Outcome undisturbed = snapshotOf(*reference.timeline());
    ASSERT_FALSE(undisturbed.segments.empty());

    // The steps of a successful enrolment: first the live session's drain (recording steps,
    // which count frames), then the clip's (which do not).
    std::vector<int64_t> fedAtStep;
    int drainSteps = 0, clipSteps = 0;
    {
        // The model's script needs the diarizer, which is built from that model. The pointer
        // breaks the circle and is set before the first block runs.
        LSEENDDiarizer* watched = nullptr;
        LSEENDDiarizer probe(failingModel([&](int) {
                                 fedAtStep.push_back(watched->framesFedToModel());
                                 return false;
                             }),
                             config);
        watched = &probe;
        before(probe);
        const int64_t fed = probe.framesFedToModel();
        // Forgets the steps of before(), so the list holds those of the enrolment alone.
        fedAtStep.clear();
        ASSERT_NE(probe.enrollSpeaker(voice, 16000.0, std::nullopt, false), nullptr);
        ASSERT_FALSE(fedAtStep.empty());
        // Each entry is the frame count as a step begins. Drain steps raise it by a block and clip
        // steps leave it, so the last entry tells the drain's share: with readings of 20, 30, 40,
        // 40 the drain took (40 - 20) / 10 = 2 steps and the clip the other 2.
        drainSteps = static_cast<int>((fedAtStep.back() - fed) / lseendGeometry().chunkSize);
        clipSteps = static_cast<int>(fedAtStep.size()) - drainSteps;
    }
    ASSERT_GE(drainSteps, 2) << "a drain failure after a committed drain block";
    ASSERT_GE(clipSteps, 2);

    struct Case {
        std::string name;
        int failStep; // step of the enrolment that fails (-1: none)
        std::vector<float> clip;
        double clipRate;
        bool throws;
    };
    std::vector<Case> cases = {
        {"silence", -1, std::vector<float>(16000, 0.0f), 16000.0, false},
        {"the clip cannot be resampled", -1, voice, -1.0, true},
    };
    // One case per model call of a successful enrolment, so a failure is tried at each point where
    // state may already have changed.
    for (int step = 0; step < drainSteps + clipSteps; ++step) {
        const bool inDrain = step < drainSteps;
        cases.push_back({inDrain ? "the drain fails at its block " + std::to_string(step)
                                 : "the clip's flush fails at its block " + std::to_string(step - drainSteps),
                         step, voice, 16000.0, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0, armedAt = -1;
        LSEENDDiarizer diarizer(failingModel([&](int) {
                                    // armedAt is -1 while the live audio runs, so those blocks
                                    // succeed. With armedAt 5 and failStep 2, calls 5 and 6 pass
                                    // and call 7 fails, which leaves calls at 8 and a difference
                                    // of 3, that is failStep + 1.
                                    const int call = calls++;
                                    return armedAt >= 0 && c.failStep >= 0 && call == armedAt + c.failStep;
                                }),
                                config);
        before(diarizer);
        const Outcome held = snapshotOf(*diarizer.timeline());
        const int64_t fed = diarizer.framesFedToModel();
        const std::vector<float> state = stateOf(diarizer);
        armedAt = calls;
        if (c.throws) {
            // The type of error may differ between a bad rate and a failed block, so any exception
            // will do.
            EXPECT_ANY_THROW(diarizer.enrollSpeaker(c.clip, c.clipRate, "Ann", false));
        } else {
            EXPECT_EQ(diarizer.enrollSpeaker(c.clip, c.clipRate, "Ann", false), nullptr);
        }
        if (c.failStep >= 0) {
            EXPECT_EQ(calls - armedAt, c.failStep + 1) << "the enrolment stops at the failed block";
        }
        expectSameRun(held, snapshotOf(*diarizer.timeline()), 0.0f);
        EXPECT_EQ(diarizer.framesFedToModel(), fed);
        EXPECT_EQ(stateOf(diarizer), state) << "the model's memories are those before the enrolment";
        // The name Ann must not be left on a speaker, since the enrolment did not take place.
        for (const auto& [slot, kept] : diarizer.timeline()->speakers()) EXPECT_FALSE(kept->name().has_value());
        // The same audio follows as in the reference. The pending samples are not added again, so
        // they must still be queued.
        after(diarizer);
        // Zero tolerance: the session must go on from the very state it had, not from a close one.
        expectSameRun(undisturbed, snapshotOf(*diarizer.timeline()), 0.0f);
        EXPECT_EQ(stateOf(diarizer), stateOf(reference)) << "no block of the live stream ran twice or was lost";
    }
}

} // namespace
} // namespace kelvane::testing
