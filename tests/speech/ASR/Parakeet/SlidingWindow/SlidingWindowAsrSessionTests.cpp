/*
 * Tests how a session hands out one recognizer and one engine per audio source over a single
 * shared model set. The engine factory and model loader passed to the session count their calls,
 * and log lines are compared with what the session should write. Some tests call from two threads
 * at once, so a slow first load has to serve both callers. Others make the loader throw, let the
 * default loader find its folder, or run cleanup while an engine refuses to reset. Where
 * recognized text is checked, a scripted word sequence is streamed and has to come back unchanged.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"

#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kelvane {
namespace {

using namespace slidingtest;

// A streaming engine that records what the session asks of it.
class FakeEngine final : public StreamingAsrManager {
public:
    explicit FakeEngine(bool failReset = false) : failReset_(failReset) {}
    std::string displayName() const override { return "Fake"; }
    void loadModels() override { ++loads; }
    void appendAudio(const AudioPCMBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return ""; }
    void reset() override {
        // Counted and logged before the throw, so a failing reset still leaves a count and a line
        // that the cleanup test can check.
        ++resets;
        logger_.info("fake engine reset");
        if (failReset_) throw std::runtime_error("reset failed");
    }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(TranscriptCallback) override {}
    std::string getPartialTranscript() const override { return ""; }

    // Atomic because sessions are called from several threads in these tests.
    std::atomic<int> loads = 0;
    std::atomic<int> resets = 0;

private:
    // The category is what LogLines filters on, so a test must list "FakeEngine" to see the reset
    // line.
    AppLogger logger_{"FakeEngine"};
    bool failReset_;
};

// A session over the oracle models, counting how often it loads them.
struct Fixture {
    // The counters and the hook are declared before the session, so they exist before its lambdas
    // can run and are destroyed after it.
    std::atomic<int> modelLoads = 0;
    std::atomic<int> enginesMade = 0;
    // Runs on the loading thread before the models are returned. It starts as a no-op so the
    // loader can call it unchecked; a test replaces it before its first createStream.
    std::function<void()> duringLoad = [] {};
    // Both lambdas capture this, so a Fixture has to stay where it was built.
    SlidingWindowAsrSession session{[this](StreamingModelVariant) {
                                        ++enginesMade;
                                        return std::make_shared<FakeEngine>();
                                    },
                                    [this] {
                                        ++modelLoads;
                                        duringLoad();
                                        return oracleModels();
                                    }};
};

TEST(SlidingWindowAsrSession, OneRecognizerPerSourceOverOneModelSet) {
    LogLines log({"SlidingWindowSession"});
    Fixture fixture;
    const auto microphone = fixture.session.createStream(AudioSource::microphone);
    // The source alone decides: another configuration for a taken source neither fails nor makes a
    // second recognizer, and the first one comes back.
    const auto again = fixture.session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(again, microphone);
    EXPECT_EQ(log.startingWith("Stream already exists for source: microphone. Returning existing stream.").size(), 1u);
    EXPECT_EQ(microphone->config().confirmationThreshold, 0.85);

    const auto system = fixture.session.createStream(AudioSource::system);
    EXPECT_NE(system, microphone);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(fixture.modelLoads, 1);
    fixture.session.loadModels();
    EXPECT_EQ(fixture.modelLoads, 1);
    // The log covers the whole test so far, so the two createStream calls and the explicit
    // loadModels may together write this line only once.
    EXPECT_EQ(log.startingWith("Models already loaded, skipping initialization").size(), 1u);
    EXPECT_EQ(fixture.session.activeStreams().size(), 2u);

    // The recognizers are streaming already.
    const auto script = oracle::wordScript(6, AsrModelVersion::v3, 4);
    streamAll(*system, oracle::render(script));
    EXPECT_EQ(system->finish(), scriptText(script));

    // An invalid configuration surfaces here, and nothing is registered.
    fixture.session.removeStream(AudioSource::microphone);
    EXPECT_THROW(fixture.session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(12, 0.9)),
                 SlidingWindowAsrError);
    EXPECT_EQ(fixture.session.getStream(AudioSource::microphone), nullptr);
    EXPECT_EQ(fixture.session.activeStreams().size(), 1u);

    // Removing forgets without stopping; removing nothing logs nothing.
    fixture.session.removeStream(AudioSource::system);
    fixture.session.removeStream(AudioSource::system);
    // Two lines from three removals: one for the microphone, one for the first system removal,
    // none for the second.
    EXPECT_EQ(log.startingWith("Removed stream for source: ").size(), 2u);
    EXPECT_EQ(fixture.session.getStream(AudioSource::system), nullptr);
}

TEST(SlidingWindowAsrSession, OverlappingCallsForOneSourceShareOneRecognizerAndOneLoad) {
    // Thread timing differs from run to run, so the race is tried five times, each time on a fresh
    // session with nothing loaded.
    for (int round = 0; round < 5; ++round) {
        Fixture fixture;
        std::atomic<int> started = 0;
        // The first load waits until both callers have started, so they overlap.
        fixture.duringLoad = [&] {
            // The wait is bounded at 2000 sleeps of 1 ms, roughly two seconds, so a caller that
            // does not start in time makes the test slow but cannot hang it.
            for (int spin = 0; spin < 2000 && started < 2; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A caller raises started just before it enters createStream, so this pause gives the
            // second one time to get inside the call while the load is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        std::shared_ptr<SlidingWindowAsrManager> results[2];
        std::thread callers[2];
        for (int k = 0; k < 2; ++k) {
            callers[k] = std::thread([&, k] {
                ++started;
                results[k] = fixture.session.createStream(AudioSource::microphone);
            });
        }
        for (auto& caller : callers) caller.join();
        // Checked first because two null results would also compare equal below.
        ASSERT_NE(results[0], nullptr);
        EXPECT_EQ(results[0], results[1]) << round;
        EXPECT_EQ(fixture.modelLoads, 1) << round;
        EXPECT_EQ(fixture.session.getStream(AudioSource::microphone), results[0]);

        // Engines likewise.
        std::shared_ptr<StreamingAsrManager> engines[2];
        // The thread objects can be reused only because both were joined above; assigning to a
        // thread that is still joinable terminates the program. No hook delays these callers, so
        // they may overlap or run in turn, and the expectations are the same either way.
        for (int k = 0; k < 2; ++k) {
            callers[k] = std::thread(
                [&, k] { engines[k] = fixture.session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system); });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(engines[0], engines[1]) << round;
        EXPECT_EQ(fixture.enginesMade, 1) << round;
        // The cast holds because the fixture's factory makes nothing but FakeEngine. One load for
        // two callers shows that the second got the engine without loading it again.
        EXPECT_EQ(std::static_pointer_cast<FakeEngine>(engines[0])->loads, 1);
        fixture.session.cleanup();
    }
}

TEST(SlidingWindowAsrSession, ConcurrentFirstCallsForTwoSourcesLoadOnce) {
    Fixture fixture;
    // Keeps the first load busy for 50 ms so the other source's call is likely to arrive during
    // it. Unlike the test above, the callers want different recognizers but must still share the
    // load.
    fixture.duringLoad = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    std::shared_ptr<SlidingWindowAsrManager> microphone, system;
    std::thread first([&] { microphone = fixture.session.createStream(AudioSource::microphone); });
    std::thread second([&] { system = fixture.session.createStream(AudioSource::system); });
    first.join();
    second.join();
    EXPECT_NE(microphone, system);
    EXPECT_EQ(fixture.modelLoads, 1);
}

TEST(SlidingWindowAsrSession, FailedLoadsRegisterNothing) {
    int attempts = 0;
    // The return type is spelled out because the body only throws: it would otherwise be deduced
    // as void, which cannot stand in for a loader of models.
    SlidingWindowAsrSession session(nullptr, [&]() -> AsrModels {
        ++attempts;
        throw std::runtime_error("no models");
    });
    EXPECT_THROW(session.createStream(AudioSource::microphone), std::runtime_error);
    EXPECT_THROW(session.createStream(AudioSource::microphone), std::runtime_error) << "tried again, not stuck on the failure";
    // One attempt per call: the first failure is not remembered as a finished load.
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.loadedModels(), std::nullopt);
}

TEST(SlidingWindowAsrSession, TheDefaultLoaderTakesTheModelsFromTheirDefaultFolder) {
    tolvek::testing::TempDir home;
    // Set before defaultCacheDirectory is asked for the folder below. The temporary folder is
    // declared earlier still, so it outlives both this scope and the session.
    testing::EnvironmentScope xdg("XDG_DATA_HOME", home.path().c_str());
    testing::OfflineScope offline(true);
    oracle::writeModelSet(AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
    // No loader is passed, so the session has to find the model set just written by itself.
    SlidingWindowAsrSession session(nullptr);
    const auto recognizer = session.createStream(AudioSource::microphone);
    ASSERT_TRUE(session.loadedModels().has_value());
    const auto script = oracle::wordScript(5, AsrModelVersion::v3, 9);
    streamAll(*recognizer, oracle::render(script));
    EXPECT_EQ(recognizer->finish(), scriptText(script));
}

TEST(SlidingWindowAsrSession, CleanupCancelsStreamsResetsEnginesInLogOrder) {
    LogLines log({"SlidingWindowSession", "SlidingWindowASR", "FakeEngine"});
    std::shared_ptr<FakeEngine> engine;
    // The factory also stores the engine in the test's own pointer, so its reset count can be read
    // after the session has let go of it.
    SlidingWindowAsrSession session(
        [&](StreamingModelVariant) {
            engine = std::make_shared<FakeEngine>(true);
            return engine;
        },
        [] { return oracleModels(); });
    const auto recognizer = session.createStream(AudioSource::microphone);
    const auto updates = recognizer->transcriptionUpdates();
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system), engine);
    // A different variant for the same source still yields the first engine, since engines are
    // looked up by source and not by variant.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system), engine);
    EXPECT_EQ(log.startingWith("Engine already exists for source: system. Returning existing engine.").size(), 1u);
    EXPECT_EQ(log.startingWith("Creating " + StreamingModelVariant(StreamingModelVariant::nemotron560ms).displayName() +
                               " engine for source: system")
                  .size(),
              1u);

    // The log keeps growing from the start of the test, so this count marks where cleanup's own
    // lines begin.
    const auto before = log.lines().size();
    session.cleanup(); // the engine's reset fails: ignored
    // The session's lines, the engine's, and the recognizer's own line about cancelling (its
    // task writes lines of its own whenever it gets to run).
    std::vector<std::string> tail;
    // One copy is held for the loop because lines() returns a new vector on each call, and begin
    // and end must come from the same one.
    const auto lines = log.lines();
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(before); line != lines.end(); ++line)
        if (line->category != "SlidingWindowASR" || line->text == "SlidingWindowAsrManager cancelled") tail.push_back(line->text);
    // Streams are cancelled before engines are reset, and "Reset engine" is written even though
    // the reset threw, so one failing engine does not stop the rest of the cleanup.
    EXPECT_EQ(tail, (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...", "SlidingWindowAsrManager cancelled",
                                              "Cancelled stream for source: microphone", "fake engine reset",
                                              "Reset engine for source: system", "SlidingWindowAsrSession cleanup complete"}));
    EXPECT_EQ(engine->resets, 1);
    EXPECT_EQ(updates->next(), std::nullopt) << "the recognizer's update stream ended";
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    EXPECT_EQ(session.loadedModels(), std::nullopt);

    // Usable again: models load anew.
    EXPECT_NE(session.createStream(AudioSource::system), nullptr);
    ASSERT_TRUE(session.loadedModels().has_value());
    session.removeEngine(AudioSource::system); // none: nothing logged
    EXPECT_TRUE(log.startingWith("Removed engine for source: ").empty());
}

} // namespace
} // namespace kelvane
