#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualRecognizerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kelvane {
namespace {

namespace oracle = multilingual_oracle;
using namespace multilingual_test;

// Each recognizer owns its stream state, output arrays and buffers; only the model objects
// are shared.
TEST(NemotronMultilingualRecognizerThreads, TwoRecognizersOnOneSharedSetDecodeAsAlone) {
    const auto& models = shared("batched", batched());
    const auto first = oracle::render(script(70, 1)), second = oracle::render(script(70, 2));
    const Result aloneFirst = run(*loaded(models), first), aloneSecond = run(*loaded(models), second);
    auto a = loaded(models), b = loaded(models);
    Result together[2];
    std::thread one([&] { together[0] = run(*a, first, 4000); });
    std::thread two([&] { together[1] = run(*b, second, 5000); });
    one.join();
    two.join();
    EXPECT_EQ(together[0], aloneFirst);
    EXPECT_EQ(together[1], aloneSecond);
}

// append only extends the buffer while another thread's process calls decode it, and the
// operations of one recognizer never overlap.
TEST(NemotronMultilingualRecognizerThreads, AppendingWhileAnotherThreadDecodesLosesNothing) {
    const auto& models = shared("pair", pairOnly());
    const auto codes = script(84, 6);
    const auto audio = oracle::render(codes);
    auto manager = loaded(models);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (std::size_t at = 0; at < audio.size(); at += 2500)
            manager->append(std::span<const float>(audio.data() + at, std::min<std::size_t>(2500, audio.size() - at)));
        done = true;
    });
    std::thread decoder([&] {
        while (!done) manager->process(std::span<const float>());
    });
    std::thread reader([&] {
        while (!done) (void)manager->getPartialTranscript();
    });
    feeder.join();
    decoder.join();
    reader.join();
    EXPECT_EQ(run(*manager, {}).ids, expected(codes).ids);
}

} // namespace
} // namespace kelvane
