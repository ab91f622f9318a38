/*
 * Checks how ModelStore finds and creates its root folder, what it reports about installed models,
 * and how raw download progress becomes events. The tests use real temporary folders, so links,
 * hidden files and permissions behave as on disk. The exact ids, folder names and display names
 * are pinned as well, since events and status reports carry them.
 */
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include "engine/Process/ModelStore.h"

using namespace tolvek::engine;
using namespace tolvek::engine::storetest;
using Model = ModelCommand::Model;

TEST(ModelStore, DefaultDirectoryComesFromTheEnvironmentOrTheUsersDataFolder) {
    struct Case {
        std::optional<std::string> configured, xdgDataHome;
        std::string expected;
    };
    // A configured folder is used as it stands, with no application folder added. An empty value
    // counts as unset, and the data folder is used only when it is an absolute path:
    // "relative/data" falls back to the one under HOME.
    const std::vector<Case> cases = {
        {"/srv/models", "/data", "/srv/models"},
        {"", "/data", "/data/dev.tolvek.app/models"},
        {std::nullopt, std::nullopt, "/home/u/.local/share/dev.tolvek.app/models"},
        {std::nullopt, "", "/home/u/.local/share/dev.tolvek.app/models"},
        {std::nullopt, "relative/data", "/home/u/.local/share/dev.tolvek.app/models"},
    };
    // HOME is fixed for the whole loop, as three of the five cases fall back to it.
    EnvironmentScope home("HOME", "/home/u");
    for (const auto& c : cases) {
        EnvironmentScope configured("TOLVEK_MODELS_DIRECTORY", c.configured);
        EnvironmentScope xdg("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(ModelStore::defaultDirectory(), fs::path(c.expected))
            << c.configured.value_or("(unset)") << " / " << c.xdgDataHome.value_or("(unset)");
    }
}

TEST(ModelStore, CreatesItsRootWithParentsAndFailsWhenItCannot) {
    tolvek::testing::TempDir temp;
    // Neither "x" nor "y" exists yet, so the constructor has to create more than one level.
    const fs::path root = fs::path(temp.path()) / "x" / "y";
    ModelStore store(std::make_shared<ProcessProgress>(), root);
    EXPECT_TRUE(fs::is_directory(root));
    ModelStore again(std::make_shared<ProcessProgress>(), root); // an existing root is fine
    writeFile(fs::path(temp.path()) / "file", "x");
    // A plain file stands where a parent folder is needed, so creation fails whatever the user's
    // permissions are.
    EXPECT_THROW(ModelStore(std::make_shared<ProcessProgress>(), fs::path(temp.path()) / "file" / "models"), fs::filesystem_error);
}

TEST(ModelStore, InstalledReportsEachModelInOrder) {
    tolvek::testing::TempDir temp;
    const fs::path root = temp.path();
    const auto asr = root / "parakeet-tdt-0.6b-v3";
    const auto diar = root / "speaker-diarization";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool asrPresent;
        std::int64_t asrBytes;
        bool diarPresent;
        std::int64_t diarBytes;
    };
    // The order matters: the folders of one case are still there in the next. The plain file put
    // at the diarizer's path in the third case therefore also makes it absent in the fourth.
    const std::vector<Case> cases = {
        {"no model folders", [] {}, false, 0, false, 0},
        {"an empty folder is absent", [&] { fs::create_directories(asr); }, false, 0, false, 0},
        {"a plain file in place of the folder", [&] { writeFile(diar, "not a folder"); }, false, 0, false, 0},
        {"files only in sub-folders, some hidden, all count",
         [&] {
             // The three files hold 1000, 5 and 2 bytes, 1007 together. The next case expects the
             // same sum because these files stay.
             writeFile(asr / "Encoder.mlmodelc" / "weights" / "weight.bin", std::string(1000, 'w'));
             writeFile(asr / ".hidden" / "x", "12345");
             writeFile(asr / "Encoder.mlmodelc" / ".meta", "12");
         },
         true, 1007, false, 0},
        {"links count as nothing and are not followed",
         [&] {
             writeFile(root / "outside" / "big", std::string(5000, 'b'));
             // The path still holds the plain file from the earlier case, which would stop the
             // folder from being created.
             fs::remove(diar);
             fs::create_directories(diar);
             // The links make the folder non-empty, so the model is present, but they add 0 bytes:
             // the 5000 bytes behind them must not be counted.
             fs::create_directory_symlink(root / "outside", diar / "linked");
             fs::create_symlink(root / "outside" / "big", diar / "file-link");
         },
         true, 1007, true, 0},
    };
    for (const auto& c : cases) {
        c.arrange(); // cases build on each other
        const auto statuses = ModelStore::installed(root);
        // One status per model is returned even when nothing is installed, the speech model first.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0].id, "Drevani/parakeet-tdt-0.6b-v3-coreml") << c.name;
        EXPECT_EQ(statuses[0].name, "Parakeet TDT v3 (speech)") << c.name;
        EXPECT_EQ(statuses[0].path, asr.string()) << c.name;
        EXPECT_EQ(statuses[0].present, c.asrPresent) << c.name;
        EXPECT_EQ(statuses[0].bytes, c.asrBytes) << c.name;
        EXPECT_EQ(statuses[1].id, "Drevani/speaker-diarization-coreml/offline") << c.name;
        EXPECT_EQ(statuses[1].name, "Offline diarization (speakers)") << c.name;
        EXPECT_EQ(statuses[1].path, diar.string()) << c.name;
        EXPECT_EQ(statuses[1].present, c.diarPresent) << c.name;
        EXPECT_EQ(statuses[1].bytes, c.diarBytes) << c.name;
    }
}

TEST(ModelStore, InstalledThrowsWhenAModelFolderCannotBeListed) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    tolvek::testing::TempDir temp;
    const auto asr = fs::path(temp.path()) / "parakeet-tdt-0.6b-v3";
    fs::create_directories(asr);
    // Without read permission the content is unknown, so the call must throw and not report the
    // model as absent.
    fs::permissions(asr, fs::perms::none);
    EXPECT_THROW(ModelStore::installed(temp.path()), fs::filesystem_error);
    // Gives the rights back so that the temporary folder can be removed.
    fs::permissions(asr, fs::perms::owner_all);
}

TEST(ModelStore, DownloadRelaySwitchesToCompilingAtOneAndFixedPhasesStay) {
    CapturedEvents captured;
    tolvek::testing::TempDir temp;
    ModelStore store(captured.makeProgress(), temp.path());
    const auto relay = store.progressRelay(Model::asr, "loading Parakeet TDT v3");
    // The fraction is cut to two decimals, not rounded: 0.999 becomes 0.99. Rounded, it would read
    // 1.0 while the phase is still downloading.
    relay({0.999, {}});
    relay({1.0, {}});
    // A phase passed in by the caller replaces the automatic one, so even 1.0 stays "checking".
    const auto fixed = store.progressRelay(Model::diarizer, "checking offline diarization", "checking");
    fixed({1.0, {}});
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["fraction"], 0.99);
    EXPECT_EQ(events[0]["phase"], "downloading");
    EXPECT_EQ(events[0]["message"], "loading Parakeet TDT v3");
    EXPECT_EQ(events[0]["model_id"], "Drevani/parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(events[1]["fraction"], 1.0);
    EXPECT_EQ(events[1]["phase"], "compiling");
    EXPECT_EQ(events[2]["phase"], "checking");
    EXPECT_EQ(events[2]["model_id"], "Drevani/speaker-diarization-coreml/offline");
}

TEST(ModelStore, ModelIdentities) {
    EXPECT_EQ(ModelStore::embeddingID(), "Drevani/speaker-diarization-coreml/Embedding.mlmodelc");
    // These names are also the folders that installed looks for under the root, so changing one
    // makes copies already on disk count as absent.
    EXPECT_EQ(ModelCommand::cacheFolder(Model::asr), "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(ModelCommand::cacheFolder(Model::diarizer), "speaker-diarization");
    EXPECT_EQ(ModelCommand::shortName(Model::asr), "Parakeet TDT v3");
    EXPECT_EQ(ModelCommand::shortName(Model::diarizer), "offline diarization");
}
