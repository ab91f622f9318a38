// The runtime's parallel loops: every index once, failures carried back to the caller, loops
// from several threads at once (two of them run on the runtime's own teams of threads, the
// others on the shared worker pool), and a thread's share of the threads.
#include "platform/ml/Threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvek::ml {
namespace {

// Restores the process-wide thread count a test changes.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved_(threadCount()) { setThreadCount(threads); }
    ~ThreadCount() { setThreadCount(saved_); }

private:
    int saved_;
};

std::vector<int> visits(std::int64_t count, std::int64_t grain) {
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
    parallelRange(count, grain, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) seen[static_cast<std::size_t>(i)].fetch_add(1);
    });
    std::vector<int> out;
    for (auto& s : seen) out.push_back(s.load());
    return out;
}

TEST(ParallelRange, VisitsEveryIndexOnceAtEveryWidth) {
    for (int threads : {1, 2, 3, 8, 64}) {
        ThreadCount scope(threads);
        for (std::int64_t count : {1, 7, 64, 1001}) {
            for (std::int64_t grain : {1, 16}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " items, grain " +
                             std::to_string(grain));
                // Twice: the second loop finds the threads of the first one still waiting.
                for (int round = 0; round < 2; ++round)
                    EXPECT_EQ(visits(count, grain), std::vector<int>(static_cast<std::size_t>(count), 1));
            }
        }
    }
}

TEST(ParallelRange, NestedLoopsRunOnTheirCaller) {
    ThreadCount scope(4);
    std::vector<std::atomic<int>> seen(64 * 32);
    parallelRange(64, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
            const auto caller = std::this_thread::get_id();
            parallelRange(32, 1, [&](std::int64_t a, std::int64_t b) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                for (std::int64_t j = a; j < b; ++j) seen[static_cast<std::size_t>(i * 32 + j)].fetch_add(1);
            });
        }
    });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(ParallelRange, CarriesAFailureBackAndKeepsWorking) {
    ThreadCount scope(4);
    for (int round = 0; round < 3; ++round) {
        EXPECT_THROW(parallelRange(400, 1,
                                   [](std::int64_t lo, std::int64_t hi) {
                                       for (std::int64_t i = lo; i < hi; ++i)
                                           if (i == 250) throw std::runtime_error("item 250");
                                   }),
                     std::runtime_error);
        EXPECT_EQ(visits(400, 1), std::vector<int>(400, 1));
    }
}

TEST(ParallelRange, LoopsFromSeveralThreadsAtOnceAllFinish) {
    ThreadCount scope(4);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::atomic<std::int64_t> sum{0};
                parallelRange(100, 1, [&](std::int64_t lo, std::int64_t hi) {
                    for (std::int64_t i = lo; i < hi; ++i) sum.fetch_add(i);
                });
                if (sum.load() != 4950) wrong.fetch_add(1);
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The most threads a loop ran on at once. Each item waits, up to a generous limit, until
// `expected` items are running, so a loop that gets that many threads shows it whatever the
// machine's load; the items then linger a little, so a loop with more threads shows more.
int threadsAtOnce(int expected) {
    std::atomic<int> inside{0}, most{0};
    std::atomic<bool> gaveUp{false};
    parallelRange(16 * expected, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
            const int now = inside.fetch_add(1) + 1;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (most.load() < expected && !gaveUp.load()) {
                if (std::chrono::steady_clock::now() > limit) gaveUp.store(true);
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            inside.fetch_sub(1);
        }
    });
    return most.load();
}

TEST(ThreadShare, LoopsOfAThreadUseItsShareUntilTheShareEnds) {
    ThreadCount scope(8);
    const int all = threadCount(); // fewer on a smaller machine
    if (all < 2) GTEST_SKIP() << "one core";
    {
        const ThreadShare half(2);
        EXPECT_EQ(threadsAtOnce(all / 2), all / 2);
        {
            const ThreadShare alone(16); // more ways than threads still leaves the caller
            EXPECT_EQ(threadsAtOnce(1), 1);
        }
        EXPECT_EQ(threadsAtOnce(all / 2), all / 2);
        // Another thread's loops are not limited by this one's share.
        int other = 0;
        std::thread([&] { other = threadsAtOnce(all); }).join();
        EXPECT_EQ(other, all);
    }
    EXPECT_EQ(threadsAtOnce(all), all);
}

TEST(ThreadShare, ProductsGiveTheSameBitsWhateverTheShare) {
    ThreadCount scope(8);
    // Wide enough to be split between threads, with a width that leaves uneven column blocks.
    const std::int64_t m = 24, n = 1000, k = 333;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> a(static_cast<std::size_t>(m * k)), b(static_cast<std::size_t>(k * n));
    for (auto& v : a) v = value(random);
    for (auto& v : b) v = value(random);
    const auto product = [&] {
        std::vector<float> c(static_cast<std::size_t>(m * n));
        sgemm(false, false, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
        return c;
    };
    const std::vector<float> whole = product();
    for (int ways : {2, 3, 4, 8}) {
        SCOPED_TRACE(std::to_string(ways) + " ways");
        const ThreadShare share(ways);
        const std::vector<float> shared = product();
        EXPECT_EQ(std::memcmp(shared.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
}

} // namespace
} // namespace tolvek::ml
