/*
 * Runs ModelStore's maintenance on a temporary cache folder, with the speech package replaced by a
 * fake fetch and a fake load. A run clears leftovers in ".staging", announces the check, then
 * keeps the installed copy, tests it, or fetches a new one into a stage; a fetched copy must pass
 * a test load before it is published. The tests compare snapshots of the live folder, the number
 * of staging entries, the order of fake calls and the captured events. Two further pieces of state
 * matter: the global offline switch and the current cancellation token.
 */
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include "engine/Process/ModelStore.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/TaskCancellation.h"

#include <regex>

using namespace tolvek::engine;
using namespace tolvek::engine::storetest;
using Model = ModelCommand::Model;
using Mode = ModelCommand::Mode;

namespace {

const std::map<std::string, std::string> servedFiles = {
    {"Encoder.mlmodelc/weights/weight.bin", "new weights"},
    {"vocab.json", "new vocabulary"},
};
// The weights share a path with the served set but differ in content, while the other two files
// exist only here. A publish that merged folders instead of replacing them would leave those two
// behind and fail the snapshot comparison.
const std::map<std::string, std::string> installedFiles = {
    {"Encoder.mlmodelc/weights/weight.bin", "old weights"},
    {"old-only.bin", "old"},
    {".hidden/state", "h"},
};

// The speech package as maintenance sees it: a fetch that writes `servedFiles` (or fails
// half-way), and a load that accepts a folder unless told otherwise. Both report progress.
struct FakePackage {
    // The failure comes after "vocab.json" is written, so a partial stage is left for maintain to
    // remove.
    bool fetchFails = false;
    // Returns normally without a single file, a case that only a check of the stage can catch.
    bool fetchPlacesNothing = false;
    // Gets the model's folder inside the stage, not the live one, so a test can judge a copy by
    // its content.
    std::function<bool(const fs::path& modelFolder)> loads = [](const fs::path&) { return true; };
    // Runs after progress 0.5 and before any file is written.
    std::function<void()> duringFetch = [] {};
    std::vector<std::string> calls;
    std::vector<bool> offlineDuringLoad;

    ModelStore::PackageOperations operations() {
        // The two functions hold a pointer to this fake, so it must outlive the operations it
        // returns.
        ModelStore::PackageOperations operations;
        operations.fetch = [this](Model model, const fs::path& stage, const kelvane::DownloadProgressHandler& handler) {
            calls.push_back("fetch");
            handler({0.5, {}});
            duringFetch();
            if (fetchPlacesNothing) return;
            const fs::path folder = stage / ModelCommand::cacheFolder(model);
            writeFile(folder / "vocab.json", servedFiles.at("vocab.json"));
            if (fetchFails) throw std::runtime_error("fetch failed");
            for (const auto& [path, content] : servedFiles) writeFile(folder / path, content);
            handler({1.0, {}});
        };
        operations.load = [this](Model model, const fs::path& stage, const kelvane::DownloadProgressHandler& handler) {
            calls.push_back("load");
            // Reads the global switch at the moment of the load, since maintain changes it only
            // around the test.
            offlineDuringLoad.push_back(kelvane::ModelHub::offlineMode());
            handler({0.4, {}});
            // A failing load has reported 0.4 but never 1.0, which the expected events rely on.
            if (!loads(stage / ModelCommand::cacheFolder(model))) throw std::runtime_error("load failed");
            handler({1.0, {}});
        };
        return operations;
    }
};

class MaintenanceTest : public ::testing::Test {
protected:
    fs::path root() const { return temp.path(); }
    fs::path live() const { return root() / "parakeet-tdt-0.6b-v3"; }
    fs::path staging() const { return root() / ".staging"; }
    // Adds files without clearing the folder; a test that needs a clean start removes it first.
    void install(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) writeFile(live() / path, content);
    }
    // Runs maintain; the error text when it throws.
    std::optional<std::string> run(Mode mode, FakePackage& package, bool* result = nullptr) {
        // When maintain throws, the result is left as the caller set it, so a flag that starts as
        // false stays false.
        try {
            const bool published = store.maintain(Model::asr, mode, package.operations());
            if (result) *result = published;
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    // Members are built in this order and destroyed in reverse: the folder and the event capture
    // exist before the store that uses them, and outlive it.
    tolvek::testing::TempDir temp;
    CapturedEvents captured;
    ModelStore store{captured.makeProgress(), temp.path()};
};

} // namespace

// Every mode, with the live copy present or empty, the test load passing or failing and the
// download passing or failing: the live folder is either untouched or replaced whole, and
// nothing is left under ".staging".
TEST_F(MaintenanceTest, LiveFolderIsUntouchedOrReplacedWholeAndStagingEndsEmpty) {
    for (Mode mode : {Mode::missing, Mode::force, Mode::verify}) {
        for (bool livePresent : {true, false}) {
            for (bool loadOk : {true, false}) {
                for (bool fetchOk : {true, false}) {
                    const std::string name = "mode " + std::to_string(static_cast<int>(mode)) + " live " +
                                             std::to_string(livePresent) + " load " + std::to_string(loadOk) + " fetch " +
                                             std::to_string(fetchOk);
                    // "Not present" here means an empty live folder, not an absent one, so an
                    // empty folder must count as nothing installed.
                    fs::remove_all(live());
                    fs::create_directories(live());
                    if (livePresent) install(installedFiles);
                    const auto before = snapshot(live());

                    FakePackage package;
                    package.fetchFails = !fetchOk;
                    package.loads = [&](const fs::path&) { return loadOk; };
                    bool published = false;
                    const auto error = run(mode, package, &published);

                    // Missing accepts files that are there without loading them, verify keeps them
                    // only if they load, and force never keeps them. With verify, a live copy and
                    // failing loads, the installed copy fails, the download is fetched and fails
                    // too, and the old files stay.
                    const bool keepsInstalled = livePresent && (mode == Mode::missing || (mode == Mode::verify && loadOk));
                    const bool fetches = !keepsInstalled;
                    std::optional<std::string> expectedError;
                    // The fetch runs before the test load, so its error wins when both would fail.
                    if (fetches && !fetchOk) expectedError = "fetch failed";
                    else if (fetches && !loadOk) expectedError = "load failed";

                    EXPECT_EQ(error, expectedError) << name;
                    // Publishing is tied to a fetch that also passed its test; otherwise the
                    // snapshot must equal the one taken before the run.
                    const bool replaced = fetches && !expectedError;
                    EXPECT_EQ(published, replaced) << name;
                    EXPECT_EQ(snapshot(live()), replaced ? servedFiles : before) << name;
                    EXPECT_EQ(entryCount(staging()), 0u) << name;
                    EXPECT_EQ(std::count(package.calls.begin(), package.calls.end(), "fetch"), fetches ? 1 : 0) << name;
                }
            }
        }
    }
}

TEST_F(MaintenanceTest, ProgressFollowsTheFourPaths) {
    const std::string checkingId = "checking Drevani/parakeet-tdt-0.6b-v3-coreml|checking|-";
    struct Case {
        const char* name;
        Mode mode;
        bool installed;
        bool installedLoads;
        std::vector<std::string> expected;
        std::vector<std::string> calls;
    };
    // Reaching 1.0 turns the fetch's phase to compiling, and the test load of the new copy then
    // starts under that phase without a fraction.
    const std::vector<std::string> fetchEvents = {
        "downloading Parakeet TDT v3|downloading|0.5", "downloading Parakeet TDT v3|compiling|1",
        "compiling Parakeet TDT v3|compiling|-",
        // The test's 0.4 and 1.0 are held at 1.0 with the same phase: dropped.
    };
    // Stops at 0.4 because a failing load throws there; the case where the installed copy loads
    // adds the final 1.
    const std::vector<std::string> checkEvents = {
        "checking Parakeet TDT v3|checking|-",
        "checking Parakeet TDT v3|checking|0.4",
    };
    // Takes the first list by value, so the shared event lists stay unchanged from case to case.
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"missing with files present", Mode::missing, true, true, {checkingId}, {}},
        {"verify, installed copy loads",
         Mode::verify,
         true,
         true,
         joined(joined({checkingId}, checkEvents), {"checking Parakeet TDT v3|checking|1"}),
         {"load"}},
        {"force fetches a new copy", Mode::force, true, true, joined({checkingId}, fetchEvents), {"fetch", "load"}},
        {"verify without files fetches", Mode::verify, false, true, joined({checkingId}, fetchEvents), {"fetch", "load"}},
        {"verify, installed copy fails its test",
         Mode::verify,
         true,
         false,
         joined(joined({checkingId}, checkEvents), fetchEvents),
         {"load", "fetch", "load"}},
    };
    for (const auto& c : cases) {
        // Each case gets its own capture and store, while the cache folder is shared, so the live
        // folder is cleared first.
        CapturedEvents events;
        ModelStore store(events.makeProgress(), temp.path());
        fs::remove_all(live());
        if (c.installed) install(installedFiles);
        // The new weights pass in any case, so installedLoads affects just the old copy. That is
        // how the last case fails its first load and passes its second.
        FakePackage package;
        package.loads = [&](const fs::path& folder) {
            return c.installedLoads || readFile(folder / "Encoder.mlmodelc/weights/weight.bin") == "new weights";
        };
        bool published = false;
        try {
            published = store.maintain(Model::asr, c.mode, package.operations());
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        std::vector<std::string> summary;
        // The stage and model id must be the same on each event, so they are checked here and left
        // out of the summary.
        for (const auto& event : events.events()) {
            EXPECT_EQ(event["stage"], "models");
            EXPECT_EQ(event["model_id"], "Drevani/parakeet-tdt-0.6b-v3-coreml");
            // "message|phase|fraction"
            summary.push_back(event.value("message", "") + "|" + event.value("phase", "") + "|" +
                              (event.contains("fraction") ? event["fraction"].dump() : "-"));
        }
        EXPECT_EQ(summary, c.expected) << c.name;
        EXPECT_EQ(package.calls, c.calls) << c.name;
        // A true result means a new copy was published, which in these cases happens exactly when
        // a fetch ran.
        EXPECT_EQ(published, std::count(c.calls.begin(), c.calls.end(), "fetch") == 1) << c.name;
    }
}

TEST_F(MaintenanceTest, TestLoadsRunOfflineOnACopyAndRestoreTheSwitch) {
    install(installedFiles);
    // Set to a known value first, so that the check after the run proves the switch was put back.
    kelvane::ModelHub::setOfflineMode(false);
    FakePackage package;
    std::map<std::string, std::string> seen;
    package.loads = [&](const fs::path& folder) {
        // The first call sees the installed files and rejects them; the second sees the served
        // files and accepts them.
        seen = snapshot(folder);
        // The folder is ".staging", then one stage, then the model's folder, so its grandparent is
        // ".staging".
        EXPECT_EQ(folder.parent_path().parent_path(), staging()) << "the test runs on a stage copy";
        return seen == servedFiles;
    };
    EXPECT_EQ(run(Mode::verify, package), std::nullopt) << "the failed copy was replaced";
    // One entry for the installed copy and one for the download, both loaded with the switch on.
    EXPECT_EQ(package.offlineDuringLoad, (std::vector<bool>{true, true}));
    EXPECT_FALSE(kelvane::ModelHub::offlineMode());
    EXPECT_EQ(seen, servedFiles) << "the last test saw the new download";
}

TEST_F(MaintenanceTest, ADownloadWithoutFilesIsAnErrorAndLeavesTheLiveCopy) {
    install(installedFiles);
    // The default fake load accepts any folder, so the error has to come from maintain's own look
    // for files in the stage.
    FakePackage package;
    package.fetchPlacesNothing = true;
    EXPECT_EQ(run(Mode::force, package), "Downloaded model asr has no files.");
    EXPECT_EQ(snapshot(live()), installedFiles);
    EXPECT_EQ(entryCount(staging()), 0u);
}

TEST_F(MaintenanceTest, LeftoversOfAKilledRunGoBeforeTheCheckingEvent) {
    install(installedFiles);
    // Leftovers can be a whole stage folder or a loose file, and both must go even though missing
    // mode fetches nothing here.
    writeFile(staging() / "0F1E2D3C" / "parakeet-tdt-0.6b-v3" / "half.bin", "partial");
    writeFile(staging() / "stray-file", "x");
    FakePackage package;
    package.duringFetch = [] { FAIL() << "missing must not fetch"; };
    EXPECT_EQ(run(Mode::missing, package), std::nullopt);
    EXPECT_EQ(entryCount(staging()), 0u);
    // The single event is the "checking" one; clearing up leftovers reports nothing.
    EXPECT_EQ(captured.events().size(), 1u);
}

// Removal never follows links: nothing outside the cache root goes, whatever the cache
// holds.
TEST_F(MaintenanceTest, LinksInTheCacheNeverLeadRemovalOutsideTheRoot) {
    // A second temporary folder plays the part of data that the cache must not touch; its snapshot
    // is compared at the end.
    tolvek::testing::TempDir outside;
    const std::map<std::string, std::string> precious = {{"keep.txt", "precious"}, {"deep/keep.bin", "also"}};
    for (const auto& [path, content] : precious) writeFile(fs::path(outside.path()) / path, content);

    install(installedFiles);
    // One link lies within the live copy, the other takes the place of ".staging", so both the
    // removal of an old copy and the clearing of stages meet a link.
    fs::create_directory_symlink(outside.path(), live() / "linked-folder");
    // ".staging" itself a link to the outside folder.
    fs::create_directory_symlink(outside.path(), staging());

    FakePackage package;
    package.loads = [](const fs::path&) { return false; }; // verify copies, then fails ...
    // The error is ignored on purpose: this run is here for its clean-up after two failed tests,
    // one of the copy and one of the download.
    run(Mode::verify, package);                            // ... and the fresh copy fails too
    FakePackage replacing;
    EXPECT_EQ(run(Mode::force, replacing), std::nullopt); // the old copy with its link is removed
    EXPECT_EQ(snapshot(outside.path()), precious);
    EXPECT_EQ(snapshot(live()), servedFiles);
    // The link must be gone, since stages made through it would be written to the outside folder.
    EXPECT_FALSE(fs::is_symlink(staging()));
}

TEST_F(MaintenanceTest, CancellationRemovesTheStageAndLeavesTheLiveCopy) {
    install(installedFiles);
    tolvek::dispatch::CancellationToken token;
    // Makes the token the current one for this test, so that maintain sees the cancellation
    // without being handed a token.
    kelvane::TaskCancellation::Scope scope(token);
    FakePackage package;
    package.duringFetch = [&] { token.cancel(); };
    // The fake fetch never checks the token and goes on to write its files, yet the cancelled run
    // must neither test nor publish them.
    EXPECT_EQ(run(Mode::force, package), "The operation was cancelled.");
    EXPECT_EQ(package.calls, std::vector<std::string>{"fetch"}) << "no test after a cancelled download";
    EXPECT_EQ(snapshot(live()), installedFiles);
    EXPECT_EQ(entryCount(staging()), 0u);
}

TEST_F(MaintenanceTest, ACancelledTestOfTheInstalledCopyDoesNotFetch) {
    install(installedFiles);
    // In verify mode an ordinary load failure leads to a fetch. A cancellation must pass through
    // instead, or a cancelled check would start a download.
    FakePackage package;
    package.loads = [](const fs::path&) -> bool { throw kelvane::CancellationError(); };
    EXPECT_EQ(run(Mode::verify, package), "The operation was cancelled.");
    EXPECT_EQ(package.calls, std::vector<std::string>{"load"});
    EXPECT_EQ(snapshot(live()), installedFiles);
}

TEST(ModelStorePublish, SwapsOrRenamesAndReportsAFailure) {
    tolvek::testing::TempDir temp;
    const fs::path root = temp.path();
    // No live folder exists yet, so this first publish is a plain rename.
    writeFile(root / "stage" / "m" / "new", "new");
    ModelStore::publish(root / "stage" / "m", root / "live");
    EXPECT_EQ(snapshot(root / "live"), (std::map<std::string, std::string>{{"new", "new"}}));

    // Now a live folder exists and the two change places, so the old copy ends up in the stage.
    writeFile(root / "stage2" / "m" / "newer", "newer");
    ModelStore::publish(root / "stage2" / "m", root / "live");
    EXPECT_EQ(snapshot(root / "live"), (std::map<std::string, std::string>{{"newer", "newer"}}));
    EXPECT_EQ(snapshot(root / "stage2" / "m"), (std::map<std::string, std::string>{{"new", "new"}}))
        << "the previous copy lies where the new one was";

    try {
        // "stage3" was never created, so the move fails. The error carries the system's reason,
        // and the live copy stays as it was.
        ModelStore::publish(root / "stage3" / "m", root / "live");
        FAIL();
    } catch (const CacheError& error) {
        EXPECT_STREQ(error.what(), "Could not publish model: No such file or directory");
    }
    EXPECT_EQ(snapshot(root / "live"), (std::map<std::string, std::string>{{"newer", "newer"}}));
}

TEST(ModelStoreStaging, StageFoldersAreFreshUuidFoldersAndHasFilesSwallowsErrors) {
    tolvek::testing::TempDir temp;
    ModelStore store(std::make_shared<ProcessProgress>(), temp.path());
    // Two calls must give different folders, so that runs do not write into each other's stage.
    const auto a = store.makeStageRoot();
    const auto b = store.makeStageRoot();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path(temp.path()) / ".staging");
    // The pattern is an upper-case version 4 UUID: a 4 opens the third group, and 8, 9, A or B
    // opens the fourth.
    EXPECT_TRUE(
        std::regex_match(a.filename().string(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_FALSE(ModelStore::hasFiles(a));
    // A path that does not exist counts as having no files and does not throw.
    EXPECT_FALSE(ModelStore::hasFiles(a / "missing"));
    // A hidden file of zero bytes is enough, because presence and not size decides.
    writeFile(a / ".hidden", "");
    EXPECT_TRUE(ModelStore::hasFiles(a));
}
