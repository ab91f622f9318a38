/*
 * Tests a stream that collects writes of varying length and hands them out as chunks, which may
 * overlap, each with its start time in seconds. A chunk leaves either through a read call or
 * through a bound handler. Several tests write rising sample values, so a chunk's first or last
 * value tells which part of the input it holds. The constructor takes chunk duration, skip, start
 * time, chunking, startup, sample rate and capacity, in that order.
 */
#include "speech/Shared/AudioStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <deque>
#include <numeric>
#include <thread>

using namespace kelvane;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

std::vector<float> counting(std::size_t count, float from = 1) {
    std::vector<float> out(count);
    std::iota(out.begin(), out.end(), from);
    return out;
}

struct Delivered {
    std::size_t size;
    double start;
    float first;
};

// Binds a handler that records every chunk it is given.
std::vector<Delivered>& record(AudioStream& stream, std::vector<Delivered>& into) {
    stream.bind([&into](const std::vector<float>& chunk, double start) {
        into.push_back({chunk.size(), start, chunk.empty() ? 0.0f : chunk.front()});
    });
    return into;
}

} // namespace

TEST(AudioStream, ConstructionSizesAndErrors) {
    const AudioStream plain(1.0);
    // Without a skip the chunks lie end to end, and the default capacity is two chunks.
    EXPECT_EQ(plain.chunkSize(), 16000);
    EXPECT_EQ(plain.skipSize(), 16000);
    EXPECT_EQ(plain.capacity(), 32000);
    EXPECT_EQ(plain.chunkOverlap(), 0.0);
    EXPECT_EQ(plain.overlapSize(), 0);
    // 0.25 s at 10 Hz is 2.5 samples, which rounds up to 3.
    EXPECT_EQ(AudioStream(0.25, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10).chunkSize(), 3);

    using Kind = AudioStreamError::Kind;
    struct Case {
        double duration;
        std::optional<double> skip;
        double rate;
        std::optional<double> capacity;
        Kind kind;
    };
    // A duration that rounds to no samples is refused, as is a skip of zero or beyond the chunk,
    // or a capacity below one chunk. A zero or NaN rate is reported as a bad duration.
    const Case cases[] = {
        {0.04, std::nullopt, 10, std::nullopt, Kind::invalidChunkDuration}, // 0.4 samples
        {1.0, 0.0, 16000, std::nullopt, Kind::invalidChunkSkip},
        {1.0, 1.5, 16000, std::nullopt, Kind::invalidChunkSkip},
        {1.0, std::nullopt, 16000, 0.5, Kind::bufferTooSmall},
        {0.0, 2.0, 16000, std::nullopt, Kind::invalidChunkDuration}, // both bad: duration first
        {1.0, std::nullopt, 0, std::nullopt, Kind::invalidChunkDuration},
        {1.0, std::nullopt, std::nan(""), std::nullopt, Kind::invalidChunkDuration},
    };
    for (const auto& c : cases) {
        try {
            AudioStream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, c.rate, c.capacity);
            ADD_FAILURE() << "no error for " << c.duration;
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.duration;
        }
    }
}

TEST(AudioStream, StartSilentPadsTheFirstChunk) {
    for (Chunking chunking : {Chunking::useFixedSkip, Chunking::useMostRecent}) {
        // The chunk is 16000 samples and the skip 8000, so 16000 - 8000 = 8000 zeros stand in at
        // the front and the first chunk is ready after 8000 real samples.
        AudioStream stream(1.0, 0.5, 10.0, chunking, Startup::startSilent, 16000);
        stream.write(counting(7999));
        EXPECT_FALSE(stream.hasNewChunk());
        stream.write(counting(1, 8000));
        ASSERT_TRUE(stream.hasNewChunk());
        const auto first = stream.readChunkIfAvailable();
        ASSERT_EQ(first->chunk.size(), 16000u);
        // The silence lasts 0.5 s and is dated before the start time: 10.0 - 0.5 = 9.5, which puts
        // the first real sample at exactly 10.0.
        EXPECT_EQ(first->chunkStartTime, 9.5);
        EXPECT_EQ(first->chunk[7999], 0.0f);
        EXPECT_EQ(first->chunk[8000], 1.0f);
        EXPECT_EQ(first->chunk[15999], 8000.0f);
        // The first read dropped only one skip, the zeros, so the 8000 kept samples and these 8000
        // form the next chunk.
        stream.write(counting(8000, 8001));
        const auto second = stream.readChunkIfAvailable();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->chunkStartTime, 10.0);
        EXPECT_EQ(second->chunk.front(), 1.0f);
        EXPECT_FALSE(stream.readChunkIfAvailable());
    }
}

TEST(AudioStream, RampUpGrowsChunksBySkip) {
    struct Case {
        double skip;
        std::vector<std::size_t> sizes;
        std::vector<double> starts;
    };
    // Chunk i, from 0, has min((i + 1) × skip, 16000) samples. The start stays at 2.0 until a full
    // chunk has gone out, then moves by one skip. At 0.4 s the skip is 6400, so the third size,
    // 19200, is capped at 16000.
    const Case cases[] = {
        {0.25, {4000, 8000, 12000, 16000, 16000, 16000}, {2.0, 2.0, 2.0, 2.0, 2.25, 2.5}},
        {0.4, {6400, 12800, 16000, 16000}, {2.0, 2.0, 2.0, 2.4}},
    };
    for (const auto& c : cases) {
        AudioStream stream(1.0, c.skip, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
        std::vector<Delivered> got;
        record(stream, got);
        const auto skip = static_cast<std::size_t>(stream.skipSize());
        for (std::size_t i = 0; i < c.sizes.size(); ++i) stream.write(counting(skip, static_cast<float>(i * skip)));
        // The loop below indexes got and the expected lists together, so a differing count must
        // end the test here.
        ASSERT_EQ(got.size(), c.sizes.size()) << c.skip;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].size, c.sizes[i]) << c.skip << " chunk " << i;
            EXPECT_DOUBLE_EQ(got[i].start, c.starts[i]) << c.skip << " chunk " << i;
        }
    }
}

TEST(AudioStream, WaitForFullChunkAndOverflow) {
    AudioStream waiting(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    waiting.write(counting(15999));
    EXPECT_FALSE(waiting.hasNewChunk());
    waiting.write(counting(1));
    EXPECT_TRUE(waiting.hasNewChunk());

    // useFixedSkip with nobody reading: the newest capacity samples are kept.
    AudioStream fixed(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // The capacity is 32000, so the oldest 8000 samples are lost and the clock moves with them:
    // 8000 / 16000 = 0.5 s. The second chunk covers 24000 to 39999 and starts at 1.5 s.
    fixed.write(counting(40000, 0));
    auto chunk = fixed.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 8000.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.5);
    chunk = fixed.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.back(), 39999.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 1.5);

    // useMostRecent after three chunks' worth: the newest chunk, then the overlap remains.
    AudioStream recent(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    // Only the last 16000 samples count, so the chunk starts at 48000 - 16000 = 32000, or 2.0 s.
    recent.write(counting(48000, 0));
    chunk = recent.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 32000.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 2.0);
    // The read left the overlap, 40000 to 47999. These 7999 make 15999, one short of a chunk.
    recent.write(counting(7999, 48000));
    EXPECT_FALSE(recent.hasNewChunk());
    recent.write(counting(1, 55999));
    chunk = recent.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 2.5);
    EXPECT_EQ(chunk->chunk.front(), 40000.0f);
}

TEST(AudioStream, TimeStampsFillGapsAndOverwriteOverlaps) {
    struct Case {
        const char* name;
        double stamp;        // end time of the second piece (1000 samples of 2.0)
        std::size_t zerosAt; // first index of inserted zeros, or 0 for none
        std::size_t zeros;
        std::size_t twosFrom; // index of the first 2.0
    };
    // 8000 ones end at 0.5 s; the second piece would end at 0.5625 s unstamped.
    const Case cases[] = {
        {"gap of 0.1 s", 0.6625, 8000, 1600, 9600},
        {"exact", 0.5625, 0, 0, 8000},
        {"overlap", 0.5, 0, 0, 7000},
    };
    for (const auto& c : cases) {
        AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
        stream.write(std::vector<float>(8000, 1.0f), 0.5);
        // A stamp is the end of the piece, which lasts 1000 / 16000 = 0.0625 s. For 0.6625 it
        // starts at 0.6 s, index 9600, so 1600 zeros fill 8000 to 9599. For 0.5 it starts at
        // 0.4375 s, index 7000, and replaces the last 1000 ones.
        stream.write(std::vector<float>(1000, 2.0f), c.stamp);
        stream.write(std::vector<float>(16000, 3.0f));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk) << c.name;
        for (std::size_t i = 0; i < c.twosFrom + 1000; ++i) {
            // The test of c.zeros is needed because zerosAt is 0 in rows without a gap and would
            // match each index.
            const float expected = i >= c.twosFrom ? 2.0f : (c.zeros && i >= c.zerosAt ? 0.0f : 1.0f);
            ASSERT_EQ(chunk->chunk[i], expected) << c.name << " at " << i;
        }
        EXPECT_EQ(chunk->chunk[c.twosFrom + 1000], 3.0f) << c.name;
    }

    // An empty write changes nothing, whatever its stamp.
    AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    stream.write(std::vector<float>(8000, 1.0f));
    stream.write(std::vector<float>{}, 1000.0);
    stream.write(std::vector<float>(8000, 1.0f));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunkStartTime, 0.0);
    EXPECT_EQ(std::count(chunk->chunk.begin(), chunk->chunk.end(), 1.0f), 16000);
}

TEST(AudioStream, HandlersThatUnbindOrFail) {
    AudioStream stream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 3.0);
    int calls = 0;
    stream.bind([&](const std::vector<float>&, double) {
        ++calls;
        // Unbinding from inside the handler must stop delivery at once, though three chunks are
        // still waiting.
        stream.unbind();
    });
    stream.write(std::vector<float>(32000, 1.0f)); // four chunks available
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.readChunkIfAvailable());

    stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer failed"); });
    // Binding alone delivers nothing; this write, itself far short of a chunk, hands over one of
    // the two waiting chunks. The handler's exception leaves through write, and that chunk is used
    // up.
    EXPECT_THROW(stream.write(std::vector<float>(1, 1.0f)), std::runtime_error);
    stream.unbind();
    int left = 0;
    while (stream.readChunkIfAvailable()) ++left;
    EXPECT_EQ(left, 1); // one went to the failing handler, one was still waiting
}

TEST(AudioStream, TwoReadersNeverShareAChunk) {
    for (int round = 0; round < 50; ++round) {
        AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
        stream.write(counting(160));
        // Releases both threads together so that their reads overlap as closely as possible.
        std::barrier start(2);
        int got[2] = {0, 0};
        auto reader = [&](int i) {
            start.arrive_and_wait();
            got[i] = stream.readChunkIfAvailable() ? 1 : 0;
        };
        std::thread a(reader, 0), b(reader, 1);
        a.join();
        b.join();
        ASSERT_EQ(got[0] + got[1], 1);
    }
}

TEST(AudioStream, AsynchronousAndCollectionHandlers) {
    AudioStream stream(0.01, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::vector<std::function<void()>> tasks;
    // Tasks are only stored, which lets the test see that write returns before the handler has
    // run.
    stream.setTaskRunner([&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    std::vector<double> starts;
    stream.bind(TaskPriority::utility, [&](std::vector<float> chunk, double start) {
        EXPECT_EQ(chunk.size(), 160u);
        starts.push_back(start);
    });
    stream.write(counting(320));
    ASSERT_EQ(tasks.size(), 2u); // started, not yet run: the writer does not wait
    EXPECT_TRUE(starts.empty());
    for (auto& task : tasks) task();
    EXPECT_EQ(starts, (std::vector<double>{5.0, 5.01}));

    std::deque<float> received;
    // Bound without a priority, this handler runs within write itself, so received is filled with
    // no task being run.
    stream.bindAs<std::deque<float>>([&](std::deque<float> chunk, double) { received = std::move(chunk); });
    stream.write(counting(160, 7));
    ASSERT_EQ(received.size(), 160u);
    EXPECT_EQ(received.front(), 7.0f);

    stream.unbind();
    stream.write(counting(160, 1));
    const auto sum = stream.withChunkIfAvailable<std::vector<float>>(
        [](std::vector<float> chunk, double) { return std::accumulate(chunk.begin(), chunk.end(), 0.0); });
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, 160.0 * 161.0 / 2.0);
}

TEST(AudioStream, WritesPlatformBuffersThroughTheConverter) {
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 4800 frames at 48 kHz last 0.1 s and become 1600 samples, exactly one chunk, so a converter
    // that held samples back would leave nothing to read.
    AudioPCMBuffer at48k(*AudioFormat::floatNonInterleaved(48000), 4800);
    at48k.setFrameLength(4800);
    stream.write(at48k);
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.size(), 1600u);

    AudioPCMBuffer target(*AudioFormat::floatNonInterleaved(16000), 1600);
    std::fill_n(target.floatChannelData(0), 1600, 0.25f);
    target.setFrameLength(1600);
    stream.write(target);
    EXPECT_EQ(stream.readChunkIfAvailable()->chunk[1599], 0.25f);
}
