// The runtime's parallel loops: every index once, failures carried back to the caller, and
// loops from several threads at once (two of them run on the runtime's own teams of threads,
// the others on the shared worker pool).
#include "platform/ml/Threading.h"

#include <gtest/gtest.h>

#include <atomic>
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

} // namespace
} // namespace tolvek::ml
