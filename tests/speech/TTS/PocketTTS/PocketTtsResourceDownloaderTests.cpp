// The language-pack download over a fake hub: what is skipped, what is backfilled, which
// flow-LM variant is removed, voices by sanitised name, and folders that are not the
// repository's own.
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace Downloader = PocketTtsResourceDownloader;
using namespace testing::pockettts;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

// The fake hub files are registered under this id and the request counts match on it, so it has to
// equal the repository the downloader asks for.
const std::string repoId = "Drevani/pocket-tts-coreml";

// Points the process-wide registry and logger at per-test objects: a fake hub that records
// requests, a temporary folder and a list of log lines. Tests use cache() to put a pack on disk or
// hub.addFile() to publish files, call the downloader, then check the disk, the requests and the
// log.
class PocketTtsDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelRegistry::setBaseURL(hub.baseUrl());
        HFClient::setOfflineMode(false);
        // Stores each message as its level number, a space and the text. The lock pairs with the
        // one in logged(), as both touch the same list.
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string&, std::string_view message) {
            std::lock_guard lock(mutex);
            lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(message));
        });
    }
    void TearDown() override {
        // The observer captures this fixture, so it has to go before the fixture is destroyed; a
        // later message would otherwise write into a dead list.
        AppLogger::setMessageObserver({});
        ModelRegistry::resetForTesting();
    }
    // Looks for a substring, so the level prefix does not get in the way. The list is not cleared
    // within a test, so a message from an earlier call still counts.
    bool logged(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    fs::path base() const { return dir.path(); }
    fs::path pack(const std::string& language = "english") const { return base() / "Models/pocket-tts/v2.1" / language; }
    // A cached pack: the required names present as small stand-ins.
    void cache(const std::string& language, Placement placement, Precision precision, bool withBos = true) {
        // The required names depend on precision and placement. The constants folder is created as
        // a plain directory, the others get one small file each, so a pack counts as cached by
        // what is present and not by real model content.
        for (const auto& name : ModelNames::PocketTTS::requiredModels(precision, placement)) {
            if (name == "constants_bin") fs::create_directories(pack(language) / name);
            else writeBytes(pack(language) / name / "model.mil", "stand-in");
        }
        // Without this file the pack is usable but has something left to backfill, which is what
        // the backfill test starts from.
        if (withBos) writeBytes(pack(language) / "constants_bin/bos_before_voice.bin", "b");
    }

    // GoogleTest builds a new fixture for each test, so hub files, requests, disk content and log
    // lines do not carry over.
    tolvek::testing::FakeHub hub;
    tolvek::testing::TempDir dir;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(PocketTtsDownloaderRules, SkipsWhatThePlacementDoesNotUse) {
    const auto required = ModelNames::PocketTTS::requiredModels(Precision::fp16, Placement::gpu);
    // For fp16 on the GPU, flowlm_step.mlmodelc is the wanted variant, so flowlm_stepv2 is skipped
    // along with the _ane model. An .mlpackage is skipped both as a folder and by the files
    // inside. constants_bin is kept with its subfolders while the similarly named constants is
    // not, and a doubled slash does not hide the model name.
    const std::vector<std::pair<std::string, bool>> cases{
        {"v2.1/english/cond_prefill.mlmodelc/model.mil", false},
        {"v2.1/english/cond_prefill_ane.mlmodelc/model.mil", true},
        {"v2.1/english/flowlm_stepv2.mlmodelc/weights/weight.bin", true},
        {"v2.1/english/flowlm_step.mlpackage/Data/x", true},
        {"v2.1/english/flowlm_step.mlpackage", true},
        {"v2.1/english/constants_bin/alba.safetensors", false},
        {"v2.1/english/constants_bin/mimi_init_state/conv0_prev.bin", false},
        {"v2.1/english/constants/old.bin", true},
        {"v2.1/english/.DS_Store", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english//mimi_decoder.mlmodelc/model.mil", false},
    };
    for (const auto& [path, skipped] : cases) EXPECT_EQ(Downloader::shouldSkipAsset(path, required), skipped) << path;
}

TEST_F(PocketTtsDownloaderTest, DownloadsThePackWithoutOtherPlacementsAndRemovesTheUnusedVariant) {
    // Both flow-LM variants and both cond_prefill placements are published, so whatever is absent
    // on disk afterwards was left out by the downloader and not by the hub.
    for (const std::string name :
         {"cond_prefill.mlmodelc", "cond_prefill_ane.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc",
          "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "flowlm_step.mlpackage"})
        hub.addFile(repoId, "v2.1/english/" + name + "/model.mil", "program");
    hub.addFile(repoId, "v2.1/english/constants_bin/alba.safetensors", "voice");
    const fs::path folder = Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::fp16, Placement::gpu);
    EXPECT_EQ(folder, pack());
    EXPECT_TRUE(fs::exists(folder / "cond_prefill.mlmodelc/model.mil"));
    EXPECT_TRUE(fs::exists(folder / "constants_bin/alba.safetensors"));
    EXPECT_FALSE(fs::exists(folder / "cond_prefill_ane.mlmodelc"));
    // The int8 variant was filtered out during the download, so there is nothing to delete yet;
    // deletion shows up in the second call.
    EXPECT_FALSE(fs::exists(folder / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "flowlm_step.mlpackage"));

    // Switching to int8: the missing variant is fetched, the other removed.
    const fs::path again = Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::int8, Placement::gpu);
    // The pack from the first call lacks the int8 model, so it does not count as complete and a
    // further download runs.
    EXPECT_TRUE(fs::exists(again / "flowlm_stepv2.mlmodelc/model.mil"));
    EXPECT_FALSE(fs::exists(again / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(logged("Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));

    // The stateful placement needs a model the hub does not publish.
    try {
        // Reaching the line after this call means that nothing was thrown, which is recorded as a
        // failure.
        Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::fp16, Placement::aneState);
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        // rfind with start 0 can match only at the beginning, so the result 0 means the message
        // starts with this text; what follows it is left open.
        EXPECT_EQ(
            error.payload().rfind("pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                                  "Install the ",
                                  0),
            0u);
    }
}

TEST_F(PocketTtsDownloaderTest, CachedPacksGetTheirOptionalFilesBackfilled) {
    // english: only bos_before_voice, and a missing one is a warning.
    cache("english", Placement::gpu, Precision::fp16, false);
    // The hub does not have the file yet. The failed backfill is logged and the pack folder is
    // still returned, because the file is optional.
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::fp16, Placement::gpu), pack());
    EXPECT_TRUE(logged("Backfilling bos_before_voice.bin for cached english pack..."));
    EXPECT_TRUE(logged("shipped snapshot voices are unaffected."));
    // A file the hub lacks costs one request, with no repeated attempts.
    EXPECT_EQ(hub.countRequests("/" + repoId + "/resolve/main/"), 1u);

    hub.clearRequests();
    hub.addFile(repoId, "v2.1/english/constants_bin/bos_before_voice.bin", std::string(4096, 'x'));
    // The earlier miss is not remembered: the next call asks again and now gets the file.
    Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::fp16, Placement::gpu);
    EXPECT_EQ(fs::file_size(pack() / "constants_bin/bos_before_voice.bin"), 4096u);
    Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::fp16, Placement::gpu);
    // The count covers both calls since the requests were cleared: one fetch by the first, none by
    // the second.
    EXPECT_EQ(hub.countRequests("/" + repoId + "/resolve/main/"), 1u) << "a present file is not fetched again";

    // german_24l: the speaker weights and the reprojection matrix too; german: not.
    hub.clearRequests();
    // This pack already has bos_before_voice.bin, so a complete german pack must cause no traffic
    // at all, not even a listing.
    cache("german", Placement::gpu, Precision::fp16);
    Downloader::ensureModels(PocketTtsLanguage::german, base(), Precision::fp16, Placement::gpu);
    EXPECT_TRUE(hub.requests().empty());
    cache("german_24l", Placement::gpu, Precision::fp16);
    hub.addFile(repoId, "v2.1/german_24l/constants_bin/speaker_proj_weight.bin", std::string(131072, 'w'));
    hub.addFile(repoId, "encoder_recover_pinv.bin", std::string(131072, 'p'));
    Downloader::ensureModels(PocketTtsLanguage::german24L, base(), Precision::fp16, Placement::gpu);
    EXPECT_TRUE(fs::exists(pack("german_24l") / "constants_bin/speaker_proj_weight.bin"));
    // The matrix lands in the repository folder beside v2.1, matching its path on the hub, and not
    // inside the language pack.
    EXPECT_TRUE(fs::exists(base() / "Models/pocket-tts/encoder_recover_pinv.bin"));
}

TEST_F(PocketTtsDownloaderTest, VoicesAreFetchedBySanitisedName) {
    // No models are put on disk: fetching a voice works without a complete pack.
    fs::create_directories(pack() / "constants_bin");
    hub.addFile(repoId, "v2.1/english/constants_bin/x.safetensors", voiceFile(kLayers, 2, 2));
    // The name "../x" is reduced to "x" before it is used, so both the hub path and the local file
    // stay in constants_bin. The returned data is already parsed; its sequence length 2 comes from
    // the voice file built above.
    const PocketTtsVoiceData voice = Downloader::ensureVoice("../x", PocketTtsLanguage::english, pack());
    EXPECT_TRUE(fs::exists(pack() / "constants_bin/x.safetensors"));
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_FALSE(fs::exists(base() / "Models/pocket-tts/v2.1/x.safetensors"));
    try {
        // Nothing usable remains of a name made of dashes, so it is refused. The message quotes
        // the name as the caller gave it.
        Downloader::ensureVoice("---", PocketTtsLanguage::english, pack());
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Invalid voice name: ---");
    }
    // A well-formed name that the hub does not have is an error too, unlike a missing optional
    // file.
    EXPECT_ANY_THROW(Downloader::ensureVoice("missing", PocketTtsLanguage::english, pack()));
}

TEST_F(PocketTtsDownloaderTest, RefusesFoldersThatAreNotTheRepositorysOwn) {
    // The repository folder is a link to a folder outside the models root.
    const fs::path outside = base() / "elsewhere";
    // The pack must be written before the rename, while the path still leads to a real folder. The
    // int8 variant added next is the one that an fp16 call would remove, so it serves as bait for
    // a deletion through the link.
    cache("english", Placement::gpu, Precision::fp16);
    writeBytes(pack() / "flowlm_stepv2.mlmodelc/model.mil", "other variant");
    fs::rename(base() / "Models/pocket-tts", outside);
    fs::create_directory_symlink(outside, base() / "Models/pocket-tts");
    // The pack is complete when seen through the link, yet the call throws instead of accepting
    // it.
    EXPECT_THROW(Downloader::ensureModels(PocketTtsLanguage::english, base(), Precision::fp16, Placement::gpu), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(outside / "v2.1/english/flowlm_stepv2.mlmodelc/model.mil")) << "nothing deleted outside the root";
    EXPECT_THROW(Downloader::ensureMimiEncoder(base()), fs::filesystem_error);
    // Both calls refuse before any request goes out, so nothing is downloaded through the link
    // either.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketTtsDownloaderTest, FetchesTheMimiEncoderOnce) {
    hub.addFile(repoId, "mimi_encoderv2.mlmodelc/model.mil", "program");
    // The encoder is shared by the languages: the call takes no language, and the model sits
    // directly in the repository folder, outside v2.1.
    const fs::path encoder = Downloader::ensureMimiEncoder(base());
    EXPECT_EQ(encoder, base() / "Models/pocket-tts/mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(encoder / "model.mil"));
    hub.clearRequests();
    // The second call finds the folder on disk and returns the same path without contacting the
    // hub.
    EXPECT_EQ(Downloader::ensureMimiEncoder(base()), encoder);
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace kelvane
