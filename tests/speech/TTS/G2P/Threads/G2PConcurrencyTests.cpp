/*
 * Tests that one model object can be called from several threads at once, first the English model
 * and then the multilingual one. Each thread sends its own word to a model that has not loaded
 * yet, so the calls can meet in the first load as well as in decoding. Correct results for each
 * word and a single load message are the evidence.
 */
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/G2P/MultilingualG2PModel.h"

#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/MessageCapture.h"
#include "tests/speech/TTS/G2P/support/G2PFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;

namespace {

// Must not exceed the number of words in the test, which are indexed by thread number.
constexpr int threadCount = 4;

// Runs `call(i)` on `threadCount` threads at once and returns what each gave.
template <typename Call>
auto onThreads(Call call) {
    // Sized up front so that each thread writes its own element without a lock. A call returning
    // bool would break this, as vector<bool> packs neighbours together.
    std::vector<decltype(call(0))> results(threadCount);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop goes on changing it.
    for (int i = 0; i < threadCount; ++i) threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = call(i); });
    for (auto& thread : threads) thread.join();
    return results;
}

} // namespace

TEST(G2PConcurrency, FirstCallsFromSeveralThreadsLoadOnceAndDecodeOneWordAtATime) {
    // Under CI a failed load would give nullopt instead of an exception.
    EnvironmentScope ci("CI", nullptr);
    tolvek::testing::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "kokoro";
    writeG2PFolder(folder);
    writeMultilingualG2PFolder(folder);
    G2PModel english(folder);
    MultilingualG2PModel multilingual(folder);
    const std::vector<std::string> words = {"bat", "cod", "dot", "cab"};

    std::vector<std::string> loads;
    {
        MessageCapture log("G2PModel");
        const auto results = onThreads([&](int i) { return english.phonemize(words[static_cast<std::size_t>(i)]); });
        for (int i = 0; i < threadCount; ++i) {
            std::vector<std::string> expected;
            for (const char c : words[static_cast<std::size_t>(i)]) expected.push_back(g2pPhonemeOf.at(std::string(1, c)));
            EXPECT_EQ(results[static_cast<std::size_t>(i)], expected);
        }
        EXPECT_EQ(log.startingWith("Loaded G2P CoreML models").size(), 1u);
    }
    MessageCapture log("MultilingualG2PModel");
    const auto results =
        onThreads([&](int i) { return multilingual.phonemize(words[static_cast<std::size_t>(i)], MultilingualG2PLanguage::spanish); });
    for (int i = 0; i < threadCount; ++i) {
        std::vector<std::string> expected;
        for (const char c : words[static_cast<std::size_t>(i)]) expected.emplace_back(1, c);
        EXPECT_EQ(results[static_cast<std::size_t>(i)], expected);
    }
    EXPECT_EQ(log.startingWith("Loaded multilingual").size(), 1u);
}
