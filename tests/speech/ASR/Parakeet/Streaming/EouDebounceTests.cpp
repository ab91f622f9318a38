/*
 * Feeds short streams, chunk by chunk, to the end-of-utterance debounce and compares both its
 * answer and its whole state after every chunk. The state is an optional start position and a
 * confirmed flag: the token in a chunk without other tokens sets a missing start, tokens clear it,
 * and enough elapsed audio sets the flag. Positions count samples while the debounce is in
 * milliseconds, at 16 samples per millisecond.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/EouDebounce.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// One chunk of a stream: its tokens and end-of-utterance token, the stream position after it
// (samples), and what the machine is in after it.
struct Chunk {
    bool tokens;
    bool eou;
    std::int64_t total;
    EouDebounceState after;
    // What advance returns: true in the chunk where the flag turns on, false in later chunks that
    // merely stay confirmed.
    bool confirms = false;
};

constexpr std::nullopt_t idle = std::nullopt;

TEST(EouDebounce, FollowsTheIdlePendingConfirmedTable) {
    struct Case {
        const char* name;
        int debounceMs;
        std::vector<Chunk> chunks;
    };
    // The limit is inclusive. With 160 ms and a start at 1280, position 2560 is 80 ms later and
    // still pending, while 3840 is 2560 samples, exactly 160 ms, later and confirms.
    const std::vector<Case> cases{
        {"idle stays idle without the token", 1280, {{false, false, 1280, {idle, false}}, {true, false, 2560, {idle, false}}}},
        {"token alone starts the timer, silence confirms once the debounce has passed",
         160,
         {{false, true, 1280, {1280, false}}, {false, false, 2560, {1280, false}}, {false, false, 3840, {1280, true}, true}}},
        {"a debounce of 0 confirms in the detecting chunk",
         0,
         {{false, true, 1280, {1280, true}, true}, {false, true, 2560, {1280, true}}}},
        {"tokens with the end-of-utterance token start nothing", 0, {{true, true, 1280, {idle, false}}}},
        {"a token cancels a pending timer, even in a chunk that hit the token again",
         160,
         {{false, true, 1280, {1280, false}},
          {true, true, 2560, {idle, false}},
          {false, false, 3840, {idle, false}},
          {false, true, 5120, {5120, false}},
          {false, true, 6400, {5120, false}},
          {false, false, 7680, {5120, true}, true}}},
        {"the end-of-utterance token again while pending keeps the first start",
         80,
         {{false, true, 1280, {1280, false}}, {false, true, 2560, {1280, true}, true}}},
        {"confirmed stays confirmed; a later start is remembered but never fires",
         0,
         {{false, true, 1280, {1280, true}, true},
          {true, false, 2560, {idle, true}},
          {false, true, 3840, {3840, true}},
          {false, false, 5120, {3840, true}}}},
        {"1280 ms chunks confirm at the first silent chunk after the detecting one",
         1280,
         {{false, true, 20480, {20480, false}}, {false, false, 40960, {20480, true}, true}}},
    };
    for (const auto& c : cases) {
        // One state lives through all chunks of a case, so an early mismatch can make later chunks
        // of the same case fail too.
        EouDebounceState state;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Chunk& chunk = c.chunks[i];
            const bool confirmed = EouDebounce::advance(state, chunk.tokens, chunk.eou, chunk.total, c.debounceMs);
            EXPECT_EQ(confirmed, chunk.confirms) << c.name << ", chunk " << i;
            EXPECT_EQ(state, chunk.after) << c.name << ", chunk " << i;
        }
    }
}

} // namespace
} // namespace kelvane
