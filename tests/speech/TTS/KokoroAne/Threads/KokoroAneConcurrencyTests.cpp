#include "speech/TTS/KokoroAne/KokoroAneManager.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "tests/speech/TTS/KokoroAne/support/KokoroFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Syntheses share one store's models with nothing serialising them, while another thread
// empties and reloads the store: each call either completes with the audio a lone call
// gives or fails cleanly because the store was empty at its next stage.
TEST(KokoroAneConcurrency, SynthesesShareAStoreWhileItIsReloaded) {
    tolvek::testing::TempDir scratch;
    const fs::path repo = fs::path(scratch.path()) / "ja";
    testing::writeKokoroRepository(repo, KokoroAneVariant::japanese);
    KokoroAneManagerOptions options;
    options.resources = testing::folderResources(repo);
    KokoroAneManager manager(KokoroAneVariant::japanese, std::nullopt, std::nullopt, std::nullopt, nullptr, options);
    manager.initialize();
    const std::vector<std::string> phonemes = {"h\u0259lO", "w\u025c\u0279ld", "b\u026a\u014b"};
    std::vector<std::vector<float>> alone;
    for (const auto& p : phonemes) alone.push_back(manager.synthesizeFromPhonemesDetailed(p).samples);

    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const auto k = static_cast<std::size_t>((t + i) % 3);
                try {
                    EXPECT_EQ(manager.synthesizeFromPhonemesDetailed(phonemes[k]).samples, alone[k]);
                    ++completed;
                } catch (const KokoroAneError& error) {
                    EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
            manager.cleanup();
            manager.store()->loadIfNeeded();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_GT(completed.load(), 0);
}

} // namespace
} // namespace kelvane
