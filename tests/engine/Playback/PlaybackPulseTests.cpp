// The real program on a real sound server: a 5 s meeting played into a private
// PulseAudio server's null sink comes back from the sink's monitor as the mix of its two
// tracks, and the end is reported once it has been played.
#include "tests/engine/Playback/PlaybackProcess.h"
#include "tests/engine/Playback/PlaybackTestSupport.h"
#include "tests/support/PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace tolvek::engine;
using namespace tolvek::engine::testing;

namespace {

// Records a source of the server as raw 48 kHz float frames into a file: stereo, or the
// positions of `channelMap`, each kept apart.
class Recording {
public:
    Recording(const std::string& source, const std::string& path, const std::string& channelMap = "front-left,front-right")
        : path_(path), channels_(static_cast<std::size_t>(std::count(channelMap.begin(), channelMap.end(), ',')) + 1) {
        const std::string program = tolvek::testing::findProgram("parecord");
        if (program.empty()) throw std::runtime_error("parecord is not installed");
        std::vector<std::string> args{program,
                                      "--raw",
                                      "--format=float32le",
                                      "--rate=48000",
                                      "--channels=" + std::to_string(channels_),
                                      "--channel-map=" + channelMap,
                                      "--latency-msec=10",
                                      "--device=" + source};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fd);
    }
    ~Recording() { stop(); }

    // Channel 0 of what was recorded.
    std::vector<float> stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return channel(0);
    }

    // One channel of what was recorded, once stopped.
    std::vector<float> channel(std::size_t index) const {
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<float> samples;
        const std::size_t frame = 4 * channels_;
        for (std::size_t i = 0; i + frame <= bytes.size(); i += frame) {
            float v;
            std::memcpy(&v, bytes.data() + i + 4 * index, 4);
            samples.push_back(v);
        }
        return samples;
    }

private:
    std::string path_;
    std::size_t channels_;
    pid_t pid_ = -1;
};

} // namespace

TEST(PlaybackOnPulseAudio, AFiveSecondMeetingComesOutOfTheSinkAsTheMix) {
    tolvek::testing::PulseServer server;
    // Noise on both tracks: the mix never repeats, so each stretch of the recording has one
    // place in it. Only the files are used: the program plays through the server.
    SimMeeting meeting(outputScenario(), [](SimMeeting& m) {
        writeNoise(m.mic, 5.0, 0.25, 1);
        writeNoise(m.system, 5.0, 0.25, 2);
    });
    Recording recording("test_sink.monitor", meeting.dir.file("monitor.raw"));
    ::usleep(300'000); // the recorder's stream is up before the first sound

    PlaybackProcess p({"--mic", meeting.mic, "--system", meeting.system}, {{"TOLVEK_AUDIO_BACKEND", "pulse"}});
    ASSERT_EQ(p.next(10)["event"], "playback_ready");
    const auto started = std::chrono::steady_clock::now();
    p.send(R"({"id":1,"op":"play"})");
    ASSERT_EQ(p.until("playback_ack", 1)["event"], "playback_ack");
    Json ended;
    for (Json e = p.next(8); !e.is_null(); e = p.next(8)) {
        if (e["event"] == "playback_state" && e["transport"] == "ended") {
            ended = e;
            break;
        }
    }
    const double endedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(ended.is_null()) << "the end must register";
    EXPECT_EQ(ended["source_s"], 5.0);
    // Reported once heard: not before the 5 s have been played.
    EXPECT_GE(endedAfter, 5.0);
    RecordProperty("ended_after_s", std::to_string(endedAfter));
    p.send(R"({"id":2,"op":"quit"})");
    EXPECT_EQ(p.finish(), 0);
    ::usleep(200'000);
    const auto recorded = recording.stop();

    // The mix after its 5 ms fade-in, in blocks of 20 ms, each found in the recording at
    // the offset of the block before it. A starved process or server makes the sink play a
    // gap, and the audio goes on after it, later: the block that straddles the gap matches
    // nowhere and the next one is found further on. Audio lost or played twice would never
    // line up again, so every block must be found but for a few (at most 60 ms) before a gap.
    const auto& mic = meeting.track(PlaybackTrack::mic);
    const auto& system = meeting.track(PlaybackTrack::system);
    const std::size_t fade = 240, block = 960, blocks = (5 * 48000 - 2 * fade) / block;
    auto matches = [&](std::size_t at, std::size_t from) {
        if (at + block > recorded.size()) return false;
        for (std::size_t i = 0; i < block; ++i) {
            if (std::fabs(recorded[at + i] - (mic[from + i] + system[from + i])) > 2e-4) return false;
        }
        return true;
    };
    auto find = [&](std::size_t from, std::size_t low, std::size_t high) -> std::optional<std::size_t> {
        for (std::size_t at = low; at < high && at < recorded.size(); ++at) {
            if (matches(at, from)) return at;
        }
        return std::nullopt;
    };
    std::optional<std::size_t> offset; // recording index minus track index
    std::size_t firstOffset = 0;
    int gaps = 0;
    int missed = 0; // blocks in a row found nowhere
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = fade + b * block;
        if (offset && matches(*offset + from, from)) {
            missed = 0;
            continue;
        }
        const auto at = offset ? find(from, *offset + from, *offset + from + 2 * 48000) : find(from, 0, recorded.size());
        if (at) {
            gaps += offset.has_value();
            if (!offset) firstOffset = *at - from;
            offset = *at - from;
            missed = 0;
            continue;
        }
        ASSERT_LT(++missed, 4) << "audio at " << from / 48000.0 << " s is missing from the recording";
    }
    ASSERT_TRUE(offset.has_value()) << "the mix is nowhere in the recording";
    EXPECT_EQ(missed, 0) << "the last block is missing";
    RecordProperty("gaps", gaps);
    // Nor long after: each gap the server plays on a loaded machine delays the end by its
    // length, which the recording shows as the mix starting later after it.
    const double gapSeconds = static_cast<double>(*offset - firstOffset) / 48000.0;
    EXPECT_LT(endedAfter, 6.5 + gapSeconds) << "gaps " << gapSeconds << " s";
    // A loaded machine starves the server now and then; a player that cannot keep up at all
    // leaves a gap every few blocks.
    EXPECT_LT(gaps, 25) << "the player keeps the server fed";
}

// An output that lists its centre or LFE before its front pair plays the meeting from its
// front left and right, in any sample format and at any rate, and nothing from the others
// (the subwoofer would all but lose a voice).
TEST(PlaybackOnPulseAudio, AMeetingComesOutOfTheFrontPairWhereverTheOutputListsIt) {
    struct Case {
        std::string sink;
        std::string format;
        int rate; // Hz
        std::string map;
    };
    const Case cases[] = {
        {"centre_first", "s24le", 44100, "front-center,lfe,front-left,front-right,rear-left,rear-right"},
        {"lfe_first", "s16be", 22050, "lfe,front-right,front-left"},
        {"stereo", "float32le", 48000, "front-left,front-right"},
    };
    tolvek::testing::PulseServer server;
    SimMeeting meeting(outputScenario(), [](SimMeeting& m) {
        writeTone(m.mic, 2.0, 1000, 0.3);
        writeTrack(m.system, 2.0, 48000, 1, [](std::size_t, unsigned) { return 0.0; });
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink + " " + c.map);
        const int channels = static_cast<int>(std::count(c.map.begin(), c.map.end(), ',')) + 1;
        server.loadModule("module-null-sink", {"sink_name=" + c.sink, "format=" + c.format, "rate=" + std::to_string(c.rate),
                                               "channels=" + std::to_string(channels), "channel_map=" + c.map, "norewinds=1"});
        server.pactl({"set-default-sink", c.sink});
        Recording recording(c.sink + ".monitor", meeting.dir.file(c.sink + ".raw"), c.map);
        ::usleep(300'000); // the recorder's stream is up before the first sound

        PlaybackProcess p({"--mic", meeting.mic, "--system", meeting.system}, {{"TOLVEK_AUDIO_BACKEND", "pulse"}});
        ASSERT_EQ(p.next(30)["event"], "playback_ready");
        p.send(R"({"id":1,"op":"play"})");
        bool ended = false;
        for (Json e = p.next(30); !e.is_null() && !ended; e = p.next(30)) {
            ended = e["event"] == "playback_state" && e["transport"] == "ended";
        }
        ASSERT_TRUE(ended) << "the end must register";
        p.send(R"({"id":2,"op":"quit"})");
        EXPECT_EQ(p.finish(), 0);
        recording.stop();

        std::istringstream positions(c.map);
        std::string name;
        for (std::size_t at = 0; std::getline(positions, name, ','); ++at) {
            const std::vector<float> heard = recording.channel(at);
            // The loudest half second: the tone lasts 2 s, wherever it landed in the recording.
            double loudest = 0;
            for (std::size_t from = 0; from + 24000 <= heard.size(); from += 4800) {
                loudest = std::max(loudest, tonePower(heard, from, 24000, 1000, 48000));
            }
            const double db = 10 * std::log10(loudest + 1e-30);
            if (name == "front-left" || name == "front-right") {
                EXPECT_GT(db, -30.0) << name << " is silent";
            } else {
                EXPECT_LT(db, -80.0) << name << " plays the meeting";
            }
        }
    }
}
