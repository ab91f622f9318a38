// A 24-layer pack, built once: the store keys its models by the pack's layer count and a
// sentence runs through every cache tensor (4 MB each per layer).
#include "speech/TTS/PocketTTS/PocketTtsManager.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace testing::pockettts;

TEST(PocketTts24Layers, APackOf24LayersLoadsAndSpeaks) {
    tolvek::testing::TempDir dir;
    const fs::path pack = fs::path(dir.path()) / "Models/pocket-tts/v2.1/german_24l";
    writePack(pack, "gpu", {.eosOffset = 0, .layers = 24});
    // Present, so the cached pack asks the hub for nothing.
    writeBytes(pack / "constants_bin/speaker_proj_weight.bin", std::string(131072, '\0'));
    writeBytes(fs::path(dir.path()) / "Models/pocket-tts/encoder_recover_pinv.bin", std::string(131072, '\0'));
    PocketTtsManager manager("alba", PocketTtsLanguage::german24L, fs::path(dir.path()), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    manager.initialize();
    EXPECT_EQ(manager.modelStore()->condStepLayerKeys().cacheKeys.size(), 24u);
    EXPECT_EQ(manager.modelStore()->flowLMStepLayerKeys().cacheKeys.size(), 24u);
    // The end of speech is at step 0: a short text gives 5 frames.
    const auto result = manager.synthesizeDetailed("Hallo Welt.", std::nullopt, 0.7f, false, 50);
    EXPECT_EQ(result.frameCount, 5);
    // A 6-layer snapshot does not fit the 24-layer models.
    writeBytes(pack / "constants_bin/small.safetensors", voiceFile(6, 4, 4));
    EXPECT_ANY_THROW(manager.synthesize("Hallo Welt.", std::string("small"), 0.7f, false, 50));
}

} // namespace
} // namespace kelvane
