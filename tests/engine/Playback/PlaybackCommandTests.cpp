// The command around the session, on virtual time: lines held during start-up, the
// start-up deadline, quit before ready, and the exit statuses.
#include "engine/Playback/PlaybackCommand.h"
#include "tests/engine/Playback/PlaybackTestSupport.h"

using namespace tolvek::engine;
using namespace tolvek::engine::testing;

namespace {

// A player whose item never becomes ready.
class StuckPlayer final : public Player {
public:
    void replaceCurrentItem(const PlaybackComposition*) override {}
    // The constant unknown status keeps start-up open: with neither ready nor a failure reported,
    // only the deadline or a quit can end it.
    PlayerItemStatus itemStatus() const override { return PlayerItemStatus::unknown; }
    std::optional<std::string> itemError() const override { return std::nullopt; }
    TimeControlStatus timeControlStatus() const override { return TimeControlStatus::paused; }
    double rate() const override { return 0; }
    double currentTime() const override { return 0; }
    void playImmediately(double) override {}
    void pause() override {}
    void seek(std::int64_t, std::function<void(bool)>) override {}
    void cancelPendingSeeks() override {}
    void setForwardPlaybackEndTime(std::int64_t) override {}
    void setAudioMix(const PlaybackMix&) override {}
    // The observer is dropped, so no status change is ever reported from this player either.
    void setObserver(PlayerObserver) override {}
};

// A command wired to one simulated queue, recording what it emits and its exit status. The
// environment's functions capture this object's address, so it must stay where it was built. The
// meeting is declared first because they use its queue, and members are destroyed in reverse, the
// command before the meeting.
struct CommandRun {
    SimMeeting meeting{1.0};
    std::vector<Json> events;
    std::optional<int> exitCode;
    std::shared_ptr<PlaybackCommand> command;

    explicit CommandRun(bool stuck = false) {
        PlaybackCommand::Environment env;
        env.main = &meeting.queue;
        // Background work shares the main queue, so nothing runs in parallel and queued work waits
        // until a test runs the meeting.
        env.background = [this](tolvek::dispatch::Task task) { meeting.queue.async(std::move(task)); };
        env.makePlayer = [this, stuck]() -> std::shared_ptr<Player> {
            if (stuck) return std::make_shared<StuckPlayer>();
            return DevicePlayer::create(meeting.queue, meeting.queue, meeting.clock);
        };
        // Each event is serialised and parsed back, so the tests check the text a client would
        // read and not the struct.
        env.emit = [this](const PlaybackEvent& e) { events.push_back(Json::parse(line(e))); };
        env.exit = [this](int code) {
            // Unlike a real exit this one returns, so whatever the command does afterwards still
            // runs and a second call is caught here.
            EXPECT_FALSE(exitCode.has_value()) << "the process ends once";
            exitCode = code;
        };
        command = PlaybackCommand::make(std::move(env));
    }

    // Shortens each event to one string: its name, its id if it has one, and the message for
    // errors only. An error with id 3 becomes "playback_error 3 Playback closed during startup".
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string name = e["event"];
            if (e.contains("id")) name += " " + std::to_string(int(e["id"]));
            if (e["event"] == "playback_error") name += " " + std::string(e["message"]);
            out.push_back(name);
        }
        return out;
    }
};

} // namespace

TEST(PlaybackCommand, LinesSentBeforeReadyAreAnsweredAfterItInOrder) {
    CommandRun run;
    run.command->run(run.meeting.mic, run.meeting.system);
    run.command->receive(R"({"id":1,"op":"mute","track":"mic","on":true})");
    run.command->receive("not json");
    run.command->receive(R"({"id":2,"op":"rate","r":1.5})");
    EXPECT_TRUE(run.events.empty()) << "nothing is answered before ready";
    run.meeting.run(0.1);
    ASSERT_TRUE(run.command->isReady());
    // The sequence is exact and differs from the order of sending: the malformed line is answered
    // first, and the rate change (2) is acknowledged before the mute (1). A change in when an
    // operation is acknowledged shows up here.
    EXPECT_EQ(run.names(),
              (std::vector<std::string>{"playback_ready", "playback_error Malformed command", "playback_ack 2", "playback_ack 1"}));
    // After ready the deadline has nothing left to do.
    run.meeting.run(10.5);
    // By now 10.6 virtual seconds have passed, beyond the deadline that the time-out test places
    // between 9.9 and 10.1 s.
    EXPECT_FALSE(run.exitCode.has_value());
}

TEST(PlaybackCommand, QuitBeforeReadyAnswersEveryHeldLineAndExitsZero) {
    CommandRun run(/*stuck=*/true);
    run.command->run(run.meeting.mic, run.meeting.system);
    run.command->receive(R"({"id":1,"op":"play"})");
    run.command->receive("{}");
    run.command->receive(R"({"id":3,"op":"quit"})");
    // The queue has not run since the quit, so the close and the exit must happen inside receive
    // itself.
    EXPECT_EQ(run.exitCode, 0);
    // The quit is answered first, then the held lines in their order, and the close comes last.
    // The line "{}" has no id to answer to, so it gets its own parse error in place of the
    // start-up message.
    EXPECT_EQ(run.names(), (std::vector<std::string>{
                               "playback_error 3 Playback closed during startup",
                               "playback_error 1 Playback closed during startup",
                               "playback_error Expected a positive integer id",
                               "playback_closed",
                           }));
    run.command->receive(R"({"id":4,"op":"play"})");
    // Eleven seconds carry the clock past the start-up deadline, which must neither report a
    // time-out nor exit a second time after the close.
    run.meeting.run(11);
    EXPECT_EQ(run.events.size(), 4u) << "nothing after the close";
}

TEST(PlaybackCommand, AStartupThatNeverGetsReadyTimesOutWithStatusOne) {
    CommandRun run(/*stuck=*/true);
    run.command->run(run.meeting.mic, run.meeting.system);
    run.command->receive(R"({"id":1,"op":"play"})");
    // 9.9 s must leave the command waiting and 10.1 s must have ended it, which brackets the
    // deadline without depending on its exact tick.
    run.meeting.run(9.9);
    EXPECT_FALSE(run.exitCode.has_value());
    run.meeting.run(0.2);
    EXPECT_EQ(run.exitCode, 1);
    // The time-out itself comes first and has no id, as it answers no request. The held play is
    // then refused, and the close is last.
    EXPECT_EQ(run.names(), (std::vector<std::string>{"playback_error Playback startup timed out",
                                                     "playback_error 1 Playback closed during startup", "playback_closed"}));
    EXPECT_EQ(run.events[0]["fatal"], true);
    EXPECT_EQ(run.events[0]["kind"], "playback");
}

TEST(PlaybackCommand, AMissingTrackFailsTheStartupWithStatusOne) {
    CommandRun run;
    run.command->run(run.meeting.dir.file("gone.flac"), run.meeting.system);
    // A hundredth of a second is far short of the deadline, so status 1 can only come from the
    // failed load.
    run.meeting.run(0.01);
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.events.size(), 2u);
    // The whole object is compared, so an extra field, such as an id, would fail the test as well.
    EXPECT_EQ(run.events[0],
              Json({{"event", "playback_error"},
                    {"fatal", true},
                    {"kind", "missing"},
                    {"message", "Missing mic audio: " + run.meeting.dir.file("gone.flac") + ": No such file or directory"}}));
    EXPECT_EQ(run.events[1], Json::parse(R"({"event":"playback_closed"})"));
}

TEST(PlaybackCommand, TheSessionsOwnCloseEndsTheProcessWithStatusZero) {
    CommandRun run;
    run.command->run(run.meeting.mic, run.meeting.system);
    // The command becomes ready first, so the quit is handled by a running session and not by the
    // start-up path.
    run.meeting.run(0.1);
    run.command->receive(R"({"id":1,"op":"quit"})");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.names().back(), "playback_closed");
    // The status differs from the first on purpose: a repeated close must not replace 0 with 1,
    // nor call exit again.
    run.command->close(1);
    EXPECT_EQ(run.exitCode, 0) << "a second close does nothing";
}

TEST(PlaybackCommand, PathsMustBeTwoAbsolutePairsInEitherOrder) {
    using Args = std::vector<std::string>;
    // The result is the microphone path, then the system path, whichever flag came first.
    EXPECT_EQ(PlaybackCommand::paths({"--mic", "/a", "--system", "/b"}), std::make_pair(std::string("/a"), std::string("/b")));
    EXPECT_EQ(PlaybackCommand::paths({"--system", "/b", "--mic", "/a"}), std::make_pair(std::string("/a"), std::string("/b")));
    // In turn: a relative path, one flag given twice, a flag without its value, a fifth argument,
    // an unknown flag, an empty path and no arguments. The doubled flag has the right number of
    // arguments, so counting them is not enough.
    for (const Args& args : std::vector<Args>{{"--mic", "a", "--system", "/b"},
                                              {"--mic", "/a", "--mic", "/b"},
                                              {"--mic", "/a", "--system"},
                                              {"--mic", "/a", "--system", "/b", "/c"},
                                              {"--mic", "/a", "--speakers", "/b"},
                                              {"--mic", "", "--system", "/b"},
                                              {}}) {
        EXPECT_FALSE(PlaybackCommand::paths(args).has_value());
    }
}
