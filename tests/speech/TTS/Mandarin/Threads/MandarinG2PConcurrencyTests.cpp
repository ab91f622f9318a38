/*
 * Runs the whole text-to-phoneme path from four threads on one shared object and compares each
 * thread's output with the known result. The number of predictions is checked as well, so a
 * skipped or repeated model call shows up.
 */
#include "../support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvane::testing {
namespace {

// Calls from several threads share one g2pW model, whose predictions run one at a time.
TEST(MandarinG2PConcurrency, CallsFromSeveralThreadsShareOneModel) {
    tolvek::testing::TempDir dir;
    const MandarinG2P shared(pipelineDict(), MandarinJiebaHmm(jiebaFixtureTables()),
                             makeG2pwModel(dir.path(), G2pwVariant::float32Logits));
    // Each thread appends to its own string, so no lock is needed; the vector must not be resized
    // while they run.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) results[t] += shared.phonemize("我行走长");
        });
    for (std::thread& thread : threads) thread.join();
    std::string expected;
    for (int round = 0; round < 5; ++round) expected += "我3ㄏㄤ2ㄗㄡ3ㄓㄤ3";
    for (const std::string& result : results) EXPECT_EQ(result, expected);
    // 行 and 长 each need one prediction per call: 4 threads x 5 rounds x 2 = 40.
    EXPECT_EQ(shared.g2pw()->model()->predictionCount(), 40u);
}

} // namespace
} // namespace kelvane::testing
