#pragma once

// Fixtures of the playback tests: generated track files, a session on a simulated output
// device in virtual time, and readings of what the device was given.

#include "engine/Playback/DevicePlayer.h"
#include "engine/Playback/PlaybackSession.h"
#include "engine/Protocol/EventCoding.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/sim/SimAudioBackend.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/media/FlacReader.h"
#include "platform/media/FlacWriter.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace tolvek::engine::testing {

using Json = nlohmann::json;

// A 16-bit FLAC file of `seconds` whose sample at frame i of channel c is sample(i, c).
inline void writeTrack(const std::string& path, double seconds, unsigned rate, unsigned channels,
                       const std::function<double(std::size_t, unsigned)>& sample) {
    media::FlacWriter writer(path, {rate, channels, 16, 5});
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<std::int32_t> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c)
            samples[i * channels + c] = static_cast<std::int32_t>(std::lrint(sample(i, c) * 32767));
    }
    if (frames > 0) writer.write(samples.data(), frames);
    writer.finish();
}

// A sine tone; channel c of a multi-channel file carries the frequency times (c + 1).
inline void writeTone(const std::string& path, double seconds, double frequency, double amplitude, unsigned rate = 48000,
                      unsigned channels = 1) {
    writeTrack(path, seconds, rate, channels,
               [&](std::size_t i, unsigned c) { return amplitude * std::sin(2 * std::numbers::pi * frequency * (c + 1) * i / rate); });
}

// White noise of `amplitude` from a fixed seed: no stretch of it repeats, so any shift or
// gap shows.
inline void writeNoise(const std::string& path, double seconds, double amplitude, std::uint32_t seed) {
    std::uint32_t state = seed;
    writeTrack(path, seconds, 48000, 1, [&](std::size_t, unsigned) {
        state = state * 1664525u + 1013904223u;
        return amplitude * (static_cast<double>(state >> 8) / (1u << 24) * 2 - 1);
    });
}

// The first channel of a FLAC file as floats.
inline std::vector<float> decode(const std::string& path) {
    media::FlacReader reader(path);
    media::PcmBuffer buffer(reader.info().sampleRate, reader.info().channels, 4096);
    std::vector<float> out;
    while (std::size_t n = reader.read(buffer)) out.insert(out.end(), buffer.channel(0), buffer.channel(0) + n);
    return out;
}

// Power of one frequency in a span of samples (Goertzel), normalised by the length.
inline double tonePower(const std::vector<float>& x, std::size_t from, std::size_t count, double frequency, double rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i) {
        const double s = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (static_cast<double>(count) * count);
}

// One output device, "speakers", the default; `failures` is a scenario's failure list.
inline std::string outputScenario(double rate = 48000, unsigned channels = 2, const std::string& sample = "float32",
                                  unsigned ioFrames = 480, bool interleaved = true, const std::string& failures = "[]") {
    Json device = {{"uid", "speakers"},
                   {"name", "Speakers"},
                   {"output", {{"rate", rate}, {"channels", channels}, {"sample", sample}, {"interleaved", interleaved}}},
                   {"ioFrames", ioFrames}};
    return Json{{"devices", Json::array({device})}, {"defaultOutput", "speakers"}, {"failures", Json::parse(failures)}}.dump();
}

inline std::string line(const PlaybackEvent& event) {
    return std::visit([](const auto& record) { return protocol::EventCoding::line(record); }, event);
}

// A meeting of two tone tracks (440 Hz on the microphone, 1000 Hz on the system track,
// both at 0.3) beside a simulated output device, "speakers"; both clocks move only when
// the test says.
struct SimMeeting {
    tolvek::testing::TempDir dir;
    std::string mic = dir.file("mic.flac");
    std::string system = dir.file("system.flac");
    dispatch::ManualQueue queue;
    std::shared_ptr<audio::ManualAudioClock> clock = std::make_shared<audio::ManualAudioClock>();
    std::shared_ptr<audio::sim::SimAudioBackend> sim;
    std::unique_ptr<audio::ScopedAudioBackend> scope;

    explicit SimMeeting(double seconds = 2.0, const std::string& scenario = outputScenario())
        : SimMeeting(scenario, [seconds](SimMeeting& m) {
              writeTone(m.mic, seconds, 440, 0.3);
              writeTone(m.system, seconds, 1000, 0.3);
          }) {}
    SimMeeting(const std::string& scenario, const std::function<void(SimMeeting&)>& writeTracks) {
        writeTracks(*this);
        sim = audio::sim::SimAudioBackend::create(audio::sim::SimScenario::parse(scenario), clock);
        scope = std::make_unique<audio::ScopedAudioBackend>(sim);
    }

    // Moves both clocks in 1 ms steps.
    void run(double seconds) {
        const int steps = static_cast<int>(std::llround(seconds * 1000));
        for (int i = 0; i < steps; ++i) {
            sim->advance(0.001);
            queue.advance(0.001);
        }
    }

    // A track's first channel, decoded once.
    const std::vector<float>& track(PlaybackTrack which) const {
        auto& cached = decoded[index(which)];
        if (cached.empty()) cached = decode(which == PlaybackTrack::mic ? mic : system);
        return cached;
    }
    mutable std::array<std::vector<float>, 2> decoded;

    // One channel of what an output device (the speakers unless named) was given.
    std::vector<float> played(unsigned channel = 0, const std::string& uid = "speakers") const {
        auto audio = sim->played(uid);
        std::vector<float> out;
        for (std::size_t i = 0; i < audio.frames(); ++i) out.push_back(audio.samples[i * audio.channels + channel]);
        return out;
    }
};

// The meeting played by a real session and player.
struct SimPlayback : SimMeeting {
    std::shared_ptr<DevicePlayer> player;
    std::shared_ptr<PlaybackSession> session;
    std::vector<Json> events;
    bool didClose = false;

    explicit SimPlayback(double seconds = 2.0, const std::string& scenario = outputScenario()) : SimMeeting(seconds, scenario) {
        start();
    }
    SimPlayback(const std::string& scenario, const std::function<void(SimMeeting&)>& writeTracks) : SimMeeting(scenario, writeTracks) {
        start();
    }

    void start() {
        player = DevicePlayer::create(queue, queue, clock);
        session = PlaybackSession::create(
            PlaybackComposition::load(mic, system), player, queue,
            [this](const PlaybackEvent& e) { events.push_back(Json::parse(line(e))); }, [this] { didClose = true; });
    }

    // Prepares and expects `playback_ready`.
    void ready() {
        bool done = false;
        session->prepare([&](std::exception_ptr failure) {
            ASSERT_FALSE(failure);
            done = true;
        });
        run(0.05);
        ASSERT_TRUE(done);
    }

    void send(const std::string& request) { session->receive(request); }

    // The events since the last call.
    std::vector<Json> take() {
        std::vector<Json> out(events.begin() + static_cast<long>(taken), events.end());
        taken = events.size();
        return out;
    }
    std::size_t taken = 0;

    // The last answer (ack or error) to a command id among all events.
    Json answer(std::int64_t id) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->value("id", std::int64_t{-1}) == id) return *it;
        }
        return Json();
    }
    Json lastState() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if ((*it)["event"] == "playback_state") return *it;
            if (it->contains("state")) return (*it)["state"];
        }
        return Json();
    }
};

} // namespace tolvek::engine::testing
