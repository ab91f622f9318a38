#include "platform/audio/pulse/TapMixer.h"

#include <gtest/gtest.h>

#include <vector>

using tolvek::audio::pulse::TapMixer;

namespace {

std::vector<float> frames(std::uint32_t count, float value) { return std::vector<float>(count, value); }

std::vector<float> render(TapMixer& mixer, std::uint32_t count, std::uint32_t channels = 1) {
    std::vector<float> out(count * channels, -1.0f);
    mixer.render(out.data(), count);
    return out;
}

} // namespace

TEST(TapMixer, StreamsJoinOncePrimedAndAreSummed) {
    TapMixer mixer(1, 4, 16);
    mixer.add(1);
    mixer.add(2);
    mixer.push(1, frames(4, 0.25f).data(), 4);
    mixer.push(2, frames(2, 0.5f).data(), 2); // not primed yet: held back
    EXPECT_EQ(render(mixer, 2), frames(2, 0.25f));
    mixer.push(2, frames(2, 0.5f).data(), 2);
    EXPECT_EQ(render(mixer, 2), frames(2, 0.75f));
}

TEST(TapMixer, ARunDryStreamWaitsToPrimeAgainInsteadOfStuttering) {
    TapMixer mixer(1, 4, 16);
    mixer.add(7);
    mixer.push(7, frames(4, 1.0f).data(), 4);
    EXPECT_EQ(render(mixer, 3), frames(3, 1.0f));
    // One frame left for a two-frame cycle: it plays, the rest is silence...
    EXPECT_EQ(render(mixer, 2), (std::vector<float>{1.0f, 0.0f}));
    // ...and the stream stays out until it holds the prime again.
    mixer.push(7, frames(3, 1.0f).data(), 3);
    EXPECT_EQ(render(mixer, 2), frames(2, 0.0f));
    mixer.push(7, frames(1, 1.0f).data(), 1);
    EXPECT_EQ(render(mixer, 4), frames(4, 1.0f));
}

TEST(TapMixer, AnOverfullQueueKeepsItsNewestFramesAtThePrimedLevel) {
    TapMixer mixer(2, 2, 4);
    mixer.add(1);
    std::vector<float> pushed;
    for (int i = 0; i < 5; ++i) pushed.insert(pushed.end(), {float(i), float(i)});
    mixer.push(1, pushed.data(), 5); // 5 frames > 4: keep the newest 2
    EXPECT_EQ(render(mixer, 2, 2), (std::vector<float>{3, 3, 4, 4}));
}

TEST(TapMixer, SilenceAndRemovedOrUnknownStreams) {
    TapMixer mixer(1, 2, 8);
    mixer.add(1);
    mixer.push(1, nullptr, 2);                // a gap in the stream counts as silence, and primes
    mixer.push(9, frames(8, 1.0f).data(), 8); // never added: dropped
    EXPECT_EQ(render(mixer, 2), frames(2, 0.0f));
    mixer.push(1, frames(2, 1.0f).data(), 2);
    mixer.remove(1);
    EXPECT_FALSE(mixer.contains(1));
    EXPECT_EQ(render(mixer, 2), frames(2, 0.0f));
}
