// The session driving the real player into a simulated output device, on virtual time:
// the answers to each request, and the samples the device was given.
#include "tests/engine/Playback/PlaybackTestSupport.h"
#include "platform/audio/UnavailableAudioBackend.h"
#include "tests/platform/media/OutsideFlacFiles.h"

#include <algorithm>
#include <fstream>
#include <optional>

using namespace tolvek::engine;
using namespace tolvek::engine::testing;

namespace {

// Frames per second used to turn source seconds into frame numbers: 1.5 s is frame 72000.
constexpr double rate = 48000;
constexpr std::size_t fade = 240; // 5 ms

// The largest difference between what was played from `playedFrom` on and the sum of the
// tracks from `trackFrom` on, each track times its gain, over `count` frames.
double mismatch(const std::vector<float>& played, std::size_t playedFrom, const SimMeeting& p, std::size_t trackFrom,
                std::size_t count, float micGain = 1, float systemGain = 1) {
    // A gain of 0 stands for a track that is muted or gated off. The comparison is sample by
    // sample, so it also catches a run that is shifted by a single frame.
    const auto& mic = p.track(PlaybackTrack::mic);
    const auto& system = p.track(PlaybackTrack::system);
    double worst = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double expected = micGain * mic.at(trackFrom + i) + systemGain * system.at(trackFrom + i);
        // The checked access throws when the recording is shorter than the range asked for, so a
        // device that got too little sound fails the test and does not pass unnoticed.
        worst = std::max(worst, std::fabs(played.at(playedFrom + i) - expected));
    }
    return worst;
}

} // namespace

TEST(PlaybackSession, ReadyCarriesTheDurationAndAPausedState) {
    SimPlayback p(1.5);
    p.ready();
    auto events = p.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "playback_ready");
    EXPECT_EQ(events[0]["duration_s"], 1.5);
    const Json state = events[0]["state"];
    EXPECT_EQ(state["seq"], 1);
    // Ids are positive, so 0 can only mean that no command has been taken yet.
    EXPECT_EQ(state["last_id"], 0);
    EXPECT_EQ(state["transport"], "paused");
    EXPECT_TRUE(state["preview"].is_null());
    EXPECT_EQ(state["muted"], Json({{"mic", false}, {"system", false}}));
}

TEST(PlaybackSession, PlayIsAcknowledgedAndTheDeviceGetsTheMix) {
    SimPlayback p;
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    // Six milliseconds of virtual time, just over one fade, is all a play may take to be
    // acknowledged.
    p.run(0.006);
    Json ack = p.answer(1);
    ASSERT_EQ(ack["event"], "playback_ack") << ack;
    EXPECT_EQ(ack["state"]["last_id"], 1);
    p.run(1.0);
    // Setting the rate it already has changes nothing but brings back a fresh state, so the tests
    // use it as a query.
    p.send(R"({"id":2,"op":"rate","r":1.0})"); // answered at once, with the state of now
    Json state = p.answer(2)["state"];
    EXPECT_EQ(state["transport"], "playing");
    EXPECT_EQ(state["effective_rate"], 1.0);
    // The clock reports what is heard: behind the rendered audio by the output latency.
    const double heard = state["source_s"];
    EXPECT_GT(heard, 0.95);
    EXPECT_LT(heard, 1.0);

    const auto played = p.played();
    ASSERT_GT(played.size(), 40000u);
    // From silence up within 5 ms, then the plain sum of both tracks.
    EXPECT_EQ(played[0], 0.0f);
    // Playback began at track frame 0 on a fresh device, so device frame and track frame have the
    // same number. The comparison starts after the fade-in.
    EXPECT_LT(mismatch(played, fade, p, fade, 40000), 1e-5);
}

namespace {

// Where in `played`, from `from` on, the mix of the tracks from `trackFrame` starts (after
// its fade-in); npos when nowhere within `within` frames.
std::size_t findRun(const std::vector<float>& played, std::size_t from, std::size_t within, const SimMeeting& p,
                    std::size_t trackFrame, float micGain = 1, float systemGain = 1) {
    // The first `fade` frames of a candidate are skipped because their level is still rising; the
    // 2000 after them must match. The second condition keeps mismatch inside the recording. With
    // `within` at 1 only the position `from` itself is tried, which turns the search into an exact
    // check.
    for (std::size_t k = from; k < from + within && k + fade + 2000 < played.size(); ++k) {
        if (mismatch(played, k + fade, p, trackFrame + fade, 2000, micGain, systemGain) < 1e-5) return k;
    }
    return std::string::npos;
}

double largestStep(const std::vector<float>& x, std::size_t from = 1) {
    double worst = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < x.size(); ++i)
        worst = std::max(worst, double(std::fabs(x[i] - x[i - 1])));
    return worst;
}

// A sine of amplitude 0.3 has this much power at its frequency.
constexpr double tonePowerAt03 = 0.3 * 0.3 / 4;

} // namespace

// The test runs in two halves. The first pins the order of a pause: fade, answer, silence, device
// stop. The second uses the position given in that answer to predict the very first frame after
// the resume.
TEST(PlaybackSession, PauseFadesOutStopsTheDeviceAndResumesFromWhatWasHeard) {
    SimPlayback p;
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    p.run(0.5);
    p.send(R"({"id":2,"op":"pause"})");
    // At 4 ms the 5 ms fade is still under way; the 2 ms added below take it past its end.
    p.run(0.004);
    EXPECT_TRUE(p.answer(2).is_null()) << "a pause is answered once its fade-out is done";
    p.run(0.002);
    const Json ack = p.answer(2);
    ASSERT_EQ(ack["event"], "playback_ack") << ack;
    EXPECT_EQ(ack["state"]["transport"], "paused");
    EXPECT_EQ(ack["state"]["effective_rate"], 0);
    const double heard = ack["state"]["source_s"];
    // Half a second was played, yet the position is a little lower because it counts what has been
    // heard and not what has been rendered.
    EXPECT_NEAR(heard, 0.48, 0.02);

    p.run(0.3);
    EXPECT_EQ(p.sim->runningIOProcCount(), 0u) << "the device stops once the silence has drained";
    auto played = p.played();
    // The device has stopped, so nothing is added to the recording until the next play, whose
    // first sample then lands at exactly this index.
    const std::size_t pausedAt = played.size();
    EXPECT_LT(largestStep(played), 0.08) << "no click: the sound faded out";
    // The last 480 frames, 10 ms, must be pure silence, so the device was not cut off in the
    // middle of the fade.
    for (std::size_t i = pausedAt - 480; i < pausedAt; ++i) ASSERT_EQ(played[i], 0.0f);

    p.send(R"({"id":3,"op":"play"})");
    p.run(0.3);
    EXPECT_EQ(p.answer(3)["event"], "playback_ack");
    played = p.played();
    // For example, a heard position of 0.48 s gives track frame 23040. Resuming from the rendered
    // position instead would skip sound that nobody had heard.
    const auto resumedFrom = static_cast<std::size_t>(std::llround(heard * rate));
    EXPECT_EQ(findRun(played, pausedAt, 1, p, resumedFrom), pausedAt) << "plays on from the position heard";
}

TEST(PlaybackSession, SeekWhilePlayingIsAcknowledgedAtItsTargetAndPlaysFromThere) {
    SimPlayback p;
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    p.run(0.3);
    // Marks how much the device had been given when the seek was sent, so the search below cannot
    // match sound from before it.
    const std::size_t before = p.played().size();
    p.send(R"({"id":2,"op":"seek","s":1.5,"play":true})");
    p.run(0.02);
    const Json ack = p.answer(2);
    ASSERT_EQ(ack["event"], "playback_ack") << ack;
    EXPECT_NEAR(double(ack["state"]["source_s"]), 1.5, 0.001);
    EXPECT_TRUE(ack["state"]["preview"].is_null());
    p.run(0.2);
    const auto played = p.played();
    // The target of 1.5 s is track frame 72000, and its run must begin within 4000 frames, about
    // 83 ms, of the seek.
    EXPECT_NE(findRun(played, before, 4000, p, 72000), std::string::npos);
    EXPECT_LT(largestStep(played), 0.08);
}

TEST(PlaybackSession, RateTwoKeepsThePitchAndMovesTwiceAsFast) {
    // Six seconds leave room: about 1.5 s at double rate uses up 3 s of the track, and the end
    // must not come before the rate is changed back.
    SimPlayback p(6.0);
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    p.send(R"({"id":2,"op":"rate","r":2.0})");
    // No virtual time has passed since the send, so the answer must have been made inside it.
    const Json ack = p.answer(2);
    ASSERT_EQ(ack["event"], "playback_ack") << "a rate is answered at once";
    EXPECT_EQ(ack["state"]["requested_rate"], 2.0);
    p.run(0.5);
    p.send(R"({"id":3,"op":"rate","r":2.0})");
    const double early = p.answer(3)["state"]["source_s"];
    EXPECT_EQ(p.answer(3)["state"]["effective_rate"], 2.0);
    p.run(1.0);
    p.send(R"({"id":4,"op":"rate","r":2.0})");
    const double later = p.answer(4)["state"]["source_s"];
    // One second of virtual time has to move the source by two. Taking the difference of two
    // readings cancels the output latency and the start-up.
    EXPECT_NEAR(later - early, 2.0, 0.03);

    const auto played = p.played();
    ASSERT_GT(played.size(), 48000u);
    // The last 24000 frames are half a second, which holds whole numbers of cycles of each tone
    // measured: 220 of 440 Hz and 500 of 1000 Hz.
    const std::size_t from = played.size() - 24000;
    EXPECT_NEAR(tonePower(played, from, 24000, 440, rate), tonePowerAt03, tonePowerAt03 / 4);
    EXPECT_NEAR(tonePower(played, from, 24000, 1000, rate), tonePowerAt03, tonePowerAt03 / 4);
    // Speeding up by plain resampling would move the tones to 880 and 2000 Hz. Those must stay
    // below a hundredth of the full power.
    EXPECT_LT(tonePower(played, from, 24000, 880, rate), tonePowerAt03 / 100);
    EXPECT_LT(tonePower(played, from, 24000, 2000, rate), tonePowerAt03 / 100);

    // Back to 1.0 while playing: the sound goes on without a click.
    const std::size_t changedAt = p.played().size();
    p.send(R"({"id":5,"op":"rate","r":1.0})");
    p.run(0.3);
    // The check starts 4800 frames, 100 ms, before the change, so the join between the stretched
    // and the plain sound lies inside it.
    EXPECT_LT(largestStep(p.played(), changedAt - 4800), 0.08);
}

TEST(PlaybackSession, MutingATrackLeavesTheOtherAlone) {
    SimPlayback p;
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    p.run(0.3);
    // Playback has run unbroken from frame 0 at rate 1, so this count is also the track frame
    // rendered next. That is why the same offset serves for both sides of the comparison below.
    const std::size_t before = p.played().size();
    p.send(R"({"id":2,"op":"mute","track":"system","on":true})");
    p.run(0.006);
    const Json ack = p.answer(2);
    ASSERT_EQ(ack["event"], "playback_ack") << ack;
    EXPECT_EQ(ack["state"]["muted"], Json({{"mic", false}, {"system", true}}));
    p.run(0.3);
    const auto played = p.played();
    // The change reaches the frames rendered after it, within 5 ms, and then holds.
    EXPECT_LT(mismatch(played, before + 1000, p, before + 1000, 10000, 1, 0), 1e-5);
    EXPECT_LT(largestStep(played), 0.08);
}

TEST(PlaybackSession, TheGateLetsTheMicrophoneThroughOnlyInsideItsWindows) {
    SimPlayback p;
    p.ready();
    // Sent before the play, so the gate already holds for the first frame rendered.
    p.send(R"({"id":1,"op":"gate","windows":[{"start":0.2,"end":0.4}]})");
    p.send(R"({"id":2,"op":"play"})");
    p.run(0.7);
    EXPECT_EQ(p.answer(1)["event"], "playback_ack");
    const auto played = p.played();
    // In frames the window runs from 9600 to 19200. The three ranges checked are 1000 to 8999,
    // 11100 to 17099 and 21000 to 28999, so they stay clear of both edges, where the microphone's
    // level is moving. The system track must pass at full level in all three.
    EXPECT_LT(mismatch(played, 1000, p, 1000, 8000, 0, 1), 1e-5);   // before the window
    EXPECT_LT(mismatch(played, 11100, p, 11100, 6000, 1, 1), 1e-5); // inside, after its rise
    EXPECT_LT(mismatch(played, 21000, p, 21000, 8000, 0, 1), 1e-5); // after it
    EXPECT_LT(largestStep(played), 0.08);
}

TEST(PlaybackSession, TheEndIsReportedOnceHeardEvenWhenTheOutputLagsFarBehind) {
    // 100 ms cycles: the last frames are rendered 200 ms before anyone hears them.
    SimPlayback p(1.0, outputScenario(48000, 2, "float32", 4800));
    p.ready();
    // Starting at 0.5 s leaves half a second of sound, and the run of 1.5 s gives the late output
    // ample time to drain.
    p.send(R"({"id":1,"op":"seek","s":0.5,"play":true})");
    p.run(1.5);
    std::vector<Json> states;
    for (const auto& e : p.events) {
        if (e["event"] == "playback_state") states.push_back(e);
    }
    auto ended = std::find_if(states.begin(), states.end(), [](const Json& s) { return s["transport"] == "ended"; });
    ASSERT_NE(ended, states.end()) << "the end must register";
    EXPECT_EQ((*ended)["source_s"], 1.0);
    // No state before the end may already show the full duration: that would report the rendered
    // position and not the heard one.
    for (auto it = states.begin(); it != ended; ++it) EXPECT_LT(double((*it)["source_s"]), 1.0);
    // Nothing is wanted any more: the publications stop.
    const std::size_t count = p.events.size();
    p.run(0.5);
    EXPECT_EQ(p.events.size(), count);
    EXPECT_EQ(p.lastState()["transport"], "ended");
}

TEST(PlaybackSession, ACancelledSeekAnswersThePlayWaitingForIt) {
    SimPlayback p;
    p.ready();
    std::function<void(bool)> complete;
    // The hook takes the place of the real seek and only keeps its completion, so the test decides
    // when and how the seek ends.
    p.session->performSeek = [&](std::int64_t, std::function<void(bool)> completion) { complete = completion; };
    p.send(R"({"id":1,"op":"seek","s":0.5,"play":false})");
    // The play cannot finish while the seek is pending, so its outcome hangs on the same
    // completion.
    p.send(R"({"id":2,"op":"play"})");
    ASSERT_TRUE(complete);
    // False reports the seek as cancelled. Both commands must then be answered, each under its own
    // id, and neither error is fatal.
    complete(false);
    p.run(0.01);
    for (std::int64_t id : {1, 2}) {
        const Json answer = p.answer(id);
        EXPECT_EQ(answer["event"], "playback_error") << id;
        EXPECT_EQ(answer["message"], "Seek was cancelled") << id;
        EXPECT_EQ(answer["kind"], "protocol") << id;
        EXPECT_EQ(answer["fatal"], false) << id;
    }
    EXPECT_EQ(p.lastState()["transport"], "paused");
    // Longer than the ten seconds or so after which the next test sees an unanswered command close
    // the player. Staying open proves that both commands were taken off the waiting list.
    p.run(11);
    EXPECT_FALSE(p.didClose) << "no command is left to time out";
    // With the hook gone, a later play must go through, so the cancelled seek left nothing that
    // blocks the transport.
    p.session->performSeek = nullptr;
    p.send(R"({"id":3,"op":"play"})");
    p.run(0.01);
    EXPECT_EQ(p.answer(3)["event"], "playback_ack");
}

TEST(PlaybackSession, ACommandNeverAnsweredTimesOutAndClosesThePlayer) {
    SimPlayback p;
    p.ready();
    // The completion is dropped without being called, which leaves the seek outstanding for good.
    p.session->performSeek = [](std::int64_t, std::function<void(bool)>) {}; // never completes
    p.send(R"({"id":1,"op":"seek","s":0.5,"play":true})");
    // The two runs bracket the limit: still open at 9.9 s, closed by 10.1 s.
    p.run(9.9);
    EXPECT_FALSE(p.didClose);
    p.run(0.2);
    ASSERT_TRUE(p.didClose);
    const auto& last = p.events;
    ASSERT_GE(last.size(), 2u);
    // The whole object is compared, so an extra field fails too. The error names the command that
    // timed out, is fatal, and comes directly before the close.
    EXPECT_EQ(last[last.size() - 2], Json::parse(R"({"event":"playback_error","id":1,"kind":"playback",)"
                                                 R"("message":"Command timed out","fatal":true})"));
    EXPECT_EQ(last.back(), Json::parse(R"({"event":"playback_closed"})"));
}

// Requests whose answers depend only on their order: each row sends its lines at once and
// lists the answers, in order, as "<id> ack" or "<id> <error message>".
TEST(PlaybackSession, NewerCommandsSupersedeOlderOnesInFlight) {
    struct Row {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> answers;
    };
    // In the first row the mute is sent first but acknowledged last, since it waits for the
    // device, while rates and refusals are answered at once. Id 5 is refused when repeated and 4
    // because it is lower. In the third row the new play ends the pause with an error, yet the
    // older play is still acknowledged, just before the new one. In the last row quit is
    // acknowledged first; the pause is then superseded, and the mute, which no transport command
    // replaces, fails with the close.
    const std::vector<Row> rows = {
        {"ids must increase",
         {R"({"id":1,"op":"mute","track":"mic","on":true})", R"({"id":2,"op":"rate","r":1.5})", R"({"id":5,"op":"rate","r":1.2})",
          R"({"id":5,"op":"rate","r":1.0})", R"({"id":4,"op":"rate","r":1.0})"},
         {"2 ack", "5 ack", "5 Command ids must increase", "4 Command ids must increase", "1 ack"}},
        {"a second seek supersedes the first",
         {R"({"id":1,"op":"seek","s":0.5,"play":false})", R"({"id":2,"op":"seek","s":1.0,"play":false})"},
         {"1 Seek superseded by a newer source command", "2 ack"}},
        {"play right after pause",
         {R"({"id":1,"op":"play"})", R"({"id":2,"op":"pause"})", R"({"id":3,"op":"play"})"},
         {"2 Transport superseded by a newer command", "1 ack", "3 ack"}},
        {"pause before the seek a play waits for",
         {R"({"id":1,"op":"seek","s":0.5,"play":false})", R"({"id":2,"op":"play"})", R"({"id":3,"op":"pause"})"},
         {"2 Transport superseded by a newer command", "1 ack", "3 ack"}},
        {"quit answers what is outstanding",
         {R"({"id":1,"op":"mute","track":"mic","on":true})", R"({"id":2,"op":"pause"})", R"({"id":3,"op":"quit"})"},
         {"3 ack", "2 Transport superseded by a newer command", "1 Playback closed before command completed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimPlayback p;
        p.ready();
        // Drops the events of the preparation, so only answers to the row's own lines are
        // collected.
        p.take();
        for (const auto& l : row.lines) p.send(l);
        p.run(0.05);
        std::vector<std::string> answers;
        for (const Json& e : p.take()) {
            // State publications are left out, because their number depends on timing and not on
            // the commands.
            if (e["event"] == "playback_ack") answers.push_back(std::to_string(int(e["id"])) + " ack");
            if (e["event"] == "playback_error") answers.push_back(std::to_string(int(e["id"])) + " " + std::string(e["message"]));
        }
        EXPECT_EQ(answers, row.answers);
    }
}

TEST(PlaybackSession, QuitIsAcknowledgedBeforeTheClose) {
    SimPlayback p;
    p.ready();
    p.take();
    p.send(R"({"id":7,"op":"quit"})");
    // Taken without running the clock: the acknowledgement and the close must both be out by the
    // time send returns.
    auto events = p.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "playback_ack");
    EXPECT_EQ(events[0]["id"], 7);
    EXPECT_EQ(events[1], Json::parse(R"({"event":"playback_closed"})"));
    EXPECT_TRUE(p.didClose);
    // A valid command with a higher id, so only the close can be the reason that it gets no
    // answer, not even an error.
    p.send(R"({"id":8,"op":"play"})");
    p.run(0.5);
    EXPECT_TRUE(p.take().empty()) << "nothing after the close";
}

TEST(PlaybackSession, APreviewEndsAtItsEndAndPlayDropsIt) {
    SimPlayback p;
    p.ready();
    // The end lies well inside the track, so the stop below comes from the preview and not from
    // the sound running out.
    p.send(R"({"id":1,"op":"preview","from_s":0.5,"until_s":0.8})");
    p.run(0.01);
    const Json ack = p.answer(1);
    ASSERT_EQ(ack["event"], "playback_ack") << ack;
    EXPECT_EQ(ack["state"]["preview"], Json({{"start", 0.5}, {"end", 0.8}}));
    p.run(0.6);
    Json state = p.lastState();
    EXPECT_EQ(state["transport"], "ended");
    // The position is the exact end of the preview, although the sound falls silent a little
    // earlier.
    EXPECT_EQ(state["source_s"], 0.8);
    EXPECT_EQ(state["preview"], Json({{"start", 0.5}, {"end", 0.8}}));
    // Silent from 30 ms before the preview's end.
    const auto played = p.played();
    // findRun gives the device frame where track frame 24000, or 0.5 s, starts. The preview lasts
    // 0.3 s, 14400 frames, and 1440 frames are the 30 ms of silence before its end. With a start
    // at 0, silence is due from frame 12960.
    const std::size_t cut = findRun(played, 0, 2000, p, 24000) + 14400 - 1440;
    // Two frames of slack allow for rounding of the cut.
    for (std::size_t i = cut + 2; i < cut + 2000; ++i) ASSERT_EQ(played[i], 0.0f) << i - cut;

    p.send(R"({"id":2,"op":"play"})");
    p.run(0.3);
    state = p.answer(2)["state"];
    EXPECT_TRUE(state["preview"].is_null());
    // The play goes on from the preview's end at 0.8 s, so 0.3 s later the source would be at 1.1
    // s, less the output latency.
    EXPECT_NEAR(double(p.lastState()["source_s"]), 1.05, 0.1);

    // A span that ends before it starts is an empty preview at its start, paused.
    p.send(R"({"id":3,"op":"preview","from_s":1.5,"until_s":1.2})");
    p.run(0.05);
    state = p.answer(3)["state"];
    // The end is raised to the start, so 1.5 to 1.2 becomes 1.5 to 1.5 and the state never shows a
    // negative span.
    EXPECT_EQ(state["preview"], Json({{"start", 1.5}, {"end", 1.5}}));
    EXPECT_EQ(state["source_s"], 1.5);
    EXPECT_EQ(state["transport"], "paused");
}

TEST(PlaybackSession, PlayAtTheEndStartsOver) {
    SimPlayback p(0.5);
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    // Longer than the half second of sound, so that the end has been heard and reported before the
    // second play.
    p.run(0.8);
    ASSERT_EQ(p.lastState()["transport"], "ended");
    p.send(R"({"id":2,"op":"play"})");
    p.run(0.01);
    const Json ack = p.answer(2);
    ASSERT_EQ(ack["event"], "playback_ack") << ack;
    // Only 10 ms have run since the command, so a position this low shows that the play went back
    // to 0 and did not stay at 0.5 s.
    EXPECT_LT(double(ack["state"]["source_s"]), 0.01);
    EXPECT_NE(ack["state"]["transport"], "ended");
}

TEST(PlaybackSession, EveryStateCarriesTheNextSeqAndPlayingPublishesTenTimesASecond) {
    SimPlayback p;
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    p.run(1.0);
    std::int64_t seq = 0;
    int published = 0;
    for (const Json& e : p.events) {
        // Ready and acknowledgement events carry the state inside them, while a playback_state
        // event is itself the state. Both kinds draw on one counter.
        const Json state = e.contains("state") ? e["state"] : e;
        if (!state.contains("seq")) continue;
        // The counter is raised before it is compared, so the first state must be 1 and each later
        // one exactly one higher, with no gap or repeat between kinds of event.
        EXPECT_EQ(state["seq"], ++seq);
        if (e["event"] == "playback_state") ++published;
    }
    EXPECT_GE(published, 10);
    EXPECT_LE(published, 13); // the timer plus the changes of transport
}

// No way out (no sound server, no output device, a device that will not play) is the
// player's failure, "playback"; only a track that cannot be read is a "decode" failure.
TEST(PlaybackSession, OutputDeviceFailuresEndPreparationOrThePlayer) {
    // `before` runs once the tracks are written and before prepare, which lets a row damage its
    // files. An empty message means that only the kind is checked.
    struct Row {
        std::string name, scenario, kind, message;
        std::function<void(SimPlayback&)> before = {};
    };
    // An OSStatus given as four characters is their bytes read as one big-endian number: 'nope' is
    // 0x6E6F7065, which is 1852797029, and 'stop' is 0x73746F70, which is 1937010544.
    const std::vector<Row> rows = {
        {"no output device", R"({"devices":[]})", "playback", "No audio output device"},
        {"the device refuses an I/O procedure",
         outputScenario(48000, 2, "float32", 480, true, R"([{"op":"ioProcCreate","device":"speakers","status":"nope"}])"), "playback",
         "create output I/O procedure failed with OSStatus 1852797029 ('nope')"},
        {"no sound server", outputScenario(), "playback",
         "read default output device failed with OSStatus 1937010544 ('stop'): cannot connect to the sound server"},
        {"a track no longer readable", outputScenario(), "decode", "",
         [](SimPlayback& p) { std::ofstream(p.mic, std::ios::trunc) << "no audio any more"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimPlayback p(1.0, row.scenario);
        // Declared after the player, so it is destroyed first at the end of the row and cannot
        // affect the next one. That row's scenario has a working device, so its failure can only
        // come from this backend.
        std::optional<tolvek::audio::ScopedAudioBackend> noServer;
        if (row.name == "no sound server") {
            noServer.emplace(std::make_shared<tolvek::audio::UnavailableAudioBackend>("cannot connect to the sound server"));
        }
        if (row.before) row.before(p);
        std::exception_ptr failure;
        p.session->prepare([&](std::exception_ptr f) { failure = f; });
        p.run(0.05);
        // Rethrowing a null exception pointer is undefined, so the test must stop here if
        // preparation succeeded or has not yet reported.
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const PlaybackFailure& f) {
            EXPECT_EQ(f.error().kind, row.kind);
            if (!row.message.empty()) {
                EXPECT_EQ(f.error().message, row.message);
            }
            EXPECT_TRUE(f.error().fatal);
        }
    }
    {
        SCOPED_TRACE("the device does not start");
        // Here preparation succeeds and the failure comes only when play starts the device. It is
        // therefore reported through the events and not through the completion of prepare.
        SimPlayback p(1.0, outputScenario(48000, 2, "float32", 480, true, R"([{"op":"deviceStart","device":"speakers"}])"));
        p.ready();
        p.send(R"({"id":1,"op":"play"})");
        p.run(0.05);
        ASSERT_TRUE(p.didClose);
        const auto n = p.events.size();
        // The last three events have a fixed order: the player's own error, which has no id
        // because no command caused it, then the error that answers the outstanding play, then the
        // close.
        EXPECT_EQ(p.events[n - 3],
                  Json::parse(R"({"event":"playback_error","kind":"playback","message":"Player failed","fatal":true})"));
        EXPECT_EQ(p.events[n - 2]["id"], 1);
        EXPECT_EQ(p.events[n - 2]["message"], "Playback closed before command completed");
        EXPECT_EQ(p.events.back()["event"], "playback_closed");
    }
}

TEST(PlaybackSession, PlayingFollowsTheDefaultOutputWhenItsDeviceGoes) {
    Json scenario = Json::parse(outputScenario());
    // A copy of the first device under a new uid, so both have the same rate and layout and their
    // recordings can be compared frame by frame.
    Json headphones = scenario["devices"][0];
    headphones["uid"] = "headphones";
    headphones["name"] = "Headphones";
    scenario["devices"].push_back(headphones);
    SimPlayback p(scenario.dump(), [](SimMeeting& q) {
        writeTone(q.mic, 2.0, 440, 0.3);
        writeTone(q.system, 2.0, 1000, 0.3);
    });
    p.ready();
    p.send(R"({"id":1,"op":"play"})");
    p.run(0.3);
    p.sim->unplug("speakers");
    // No time has passed since the unplugging, so this is all the old device ever got. As playback
    // started at frame 0, it is also the next track frame to render.
    const std::size_t given = p.played().size();
    p.run(0.3);
    // Losing one device while another is left must not surface as an error at all.
    for (const Json& e : p.events) EXPECT_NE(e["event"], "playback_error") << e;
    EXPECT_EQ(p.lastState()["transport"], "playing");
    // The new device goes on from what had been heard on the old one: what the old one was
    // given but had not yet played (at most its output latency) is played again.
    const auto moved = p.played(0, "headphones");
    ASSERT_GT(moved.size(), 9600u);
    std::size_t resumedAt = std::string::npos;
    // Tries each track frame from 2400, or 50 ms, before that point up to the point itself. A
    // later start would mean a gap in what is heard, an earlier one too much repeated.
    for (std::size_t f = given - 2400; f <= given && resumedAt == std::string::npos; ++f) {
        // The comparison begins at the new device's first frame with no fade skipped, so the sound
        // must be there at full level from the start.
        if (mismatch(moved, 0, p, f, 9600) < 1e-5) resumedAt = f;
    }
    EXPECT_NE(resumedAt, std::string::npos) << "the mix goes on where it was heard";

    // With no output device left the player fails, and the session closes.
    p.sim->unplug("headphones");
    p.run(0.05);
    ASSERT_TRUE(p.didClose);
    const auto n = p.events.size();
    EXPECT_EQ(p.events[n - 2], Json::parse(R"({"event":"playback_error","kind":"playback","message":"Player failed","fatal":true})"));
    EXPECT_EQ(p.events.back()["event"], "playback_closed");
}

// Any device layout and rate, any track rate: the tones come out at their own pitch and
// level, the left side on channel 0, the right on channel 1, both on a mono device.
TEST(PlaybackSession, PlaysThroughAnyOutputLayoutAndRate) {
    struct Row {
        std::string name;
        double deviceRate;
        unsigned channels;
        std::string sample;
        bool interleaved;
        unsigned trackRate;
        unsigned trackChannels;
    };
    const std::vector<Row> rows = {
        {"48 kHz float stereo, 16 kHz stereo tracks", 48000, 2, "float32", true, 16000, 2},
        {"44.1 kHz 16-bit mono", 44100, 1, "int16", true, 48000, 1},
        {"48 kHz float, one buffer per channel, 4 channels", 48000, 4, "float32", false, 48000, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cycle of 441 frames applies to each row, whatever the device rate.
        SimPlayback p(outputScenario(row.deviceRate, row.channels, row.sample, 441, row.interleaved), [&](SimMeeting& q) {
            writeTone(q.mic, 1.0, 440, 0.3, row.trackRate, row.trackChannels);
            writeTone(q.system, 1.0, 1000, 0.3, row.trackRate, row.trackChannels);
        });
        p.ready();
        p.send(R"({"id":1,"op":"play"})");
        p.run(0.6);
        const auto left = p.played(0);
        ASSERT_GT(left.size(), std::size_t(row.deviceRate / 2));
        // The start leaves out the fade-in. A quarter of a second holds whole cycles of each tone
        // measured, 110 of 440 Hz and 250 of 1000 Hz, at both device rates.
        const std::size_t from = 2000, count = std::size_t(row.deviceRate / 4);
        EXPECT_NEAR(tonePower(left, from, count, 440, row.deviceRate), tonePowerAt03, tonePowerAt03 / 10);
        EXPECT_NEAR(tonePower(left, from, count, 1000, row.deviceRate), tonePowerAt03, tonePowerAt03 / 10);
        if (row.channels > 1) {
            const auto right = p.played(1);
            // The two-channel tracks carry 880 Hz on their right side in place of 440. A swap of
            // the sides, or a mix to mono, would therefore show on channel 1.
            const double rightTone = row.trackChannels == 2 ? 880 : 440;
            EXPECT_NEAR(tonePower(right, from, count, rightTone, row.deviceRate), tonePowerAt03, tonePowerAt03 / 10);
        }
        if (row.channels > 2) {
            const auto third = p.played(2);
            // Stereo sound is not spread to the extra channels of a device.
            EXPECT_EQ(*std::max_element(third.begin(), third.end()), 0.0f);
        }
    }
}

// A track of more channels than two, as ffmpeg and sox write them, is mixed down to the
// two sides: a centre channel sounds on both, a side channel on its own side, and none is
// dropped (a voice in the centre of a 5.1 file would otherwise be silence).
TEST(PlaybackSession, ATrackOfMoreChannelsIsMixedDownToBothSides) {
    using tolvek::testing::runTool;
    // `make` turns the mono tone file into the track under test, with the tool and the channel
    // layout of its row.
    struct Row {
        std::string name;
        std::function<void(const std::string& mono, const std::string& track)> make;
        bool left, right; // where the tone must sound
    };
    // In sox's remix, 0 makes a silent channel and 1 copies the first input channel, so "0 0 1"
    // puts the tone in the third of three channels. FLAC's channel order makes that the centre,
    // and the eighth of eight the right side.
    const std::vector<Row> rows = {
        {"5.1 from ffmpeg, the tone in the centre",
         [](const std::string& mono, const std::string& track) {
             runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", mono, "-ac", "6", "-c:a", "flac", track});
         },
         true, true},
        {"3 channels from sox, the tone in the centre",
         [](const std::string& mono, const std::string& track) {
             runTool("sox", {mono, "-c", "3", track, "remix", "0", "0", "1"});
         },
         true, true},
        {"8 channels from sox, the tone in the right side channel",
         [](const std::string& mono, const std::string& track) {
             runTool("sox", {mono, "-c", "8", track, "remix", "0", "0", "0", "0", "0", "0", "0", "1"});
         },
         false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimPlayback p(outputScenario(), [&](SimMeeting& q) {
            const std::string mono = q.dir.file("tone.wav");
            runTool("sox", {"-R", "-D", "-n", "-r", "48000", "-b", "16", "-c", "1", mono, "synth", "1", "sine", "440", "vol", "0.3"});
            row.make(mono, q.mic);
            // Volume 0 keeps the system track silent, so whatever is measured comes from the
            // mixed-down microphone track.
            writeTone(q.system, 1.0, 1000, 0.0);
        });
        p.ready();
        p.send(R"({"id":1,"op":"play"})");
        p.run(0.6);
        const std::size_t from = 2000, count = 12000;
        const std::vector<float> sides[] = {p.played(0), p.played(1)};
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side == 0 ? "left" : "right");
            ASSERT_GT(sides[side].size(), from + count);
            const double power = tonePower(sides[side], from, count, 440, 48000);
            // A fifth of the tone's amplitude at least where it belongs; nothing elsewhere.
            if (side == 0 ? row.left : row.right) {
                // Power goes with the square of the amplitude, so a fifth of the amplitude is a
                // twenty-fifth of the power.
                EXPECT_GT(power, tonePowerAt03 / 25);
            } else {
                // A millionth of the power is a thousandth of the amplitude, which leaves room for
                // rounding but not for leakage from the other side.
                EXPECT_LT(power, tonePowerAt03 / 1e6);
            }
            // Folding several channels into one must not make the sound louder than the tone that
            // went in.
            EXPECT_LE(*std::max_element(sides[side].begin(), sides[side].end()), 0.3f);
        }
        if (row.left && row.right) {
            // A centre channel has to reach both sides with the same weight, so the two recordings
            // are equal to the last bit and not merely close.
            EXPECT_EQ(sides[0], sides[1]);
        }
    }
}
