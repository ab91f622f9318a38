/*
 * Checks how model folders are repaired when bundles lack the flexible-shape marker. The first two
 * tests try the marker search and the list of affected bundles alone; the rest call repairIfNeeded
 * against a fake hub and compare bundle states, requests and log messages. As the tests have it, a
 * run moves legacy bundles aside, downloads replacements and then either drops the backups or puts
 * all of them back. Offline mode is switched through a static call, so the tests that turn it on
 * also turn it off before they go on.
 */
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneMigrationLock.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "tests/speech/TTS/KokoroAne/Assets/support/KokoroAssetFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using Kind = BundleKind;

// Several tests expect no message under this category, which a misspelt name would satisfy too, so
// it has to stay equal to the one the coordinator logs under.
const std::string category = "KokoroAneModelCacheMigration";
const std::string tail = ModelNames::KokoroAne::tail;
const std::string suffix = KokoroAneModelCacheMigrationCoordinator::backupSuffix;

TEST(KokoroAneModelCompatibility, FindsTheMarkerAnywhereInModelMil) {
    struct Case {
        const char* what;
        std::string content; // of model.mil; "<dir>" makes it a folder, "<none>" leaves it out
        bool hasMetadata;
    };
    // The marker ends at the equals sign, so the case cut by one byte lacks just that sign, and
    // whatever follows the sign does not matter.
    const std::string marker = "[FlexibleShapeInformation =";
    // The explicit length 7 keeps the bytes after the NUL; built from the bare literal, the string
    // would stop at "abc" and the case would no longer test a search past a NUL. The last three
    // cases show that an empty, missing or unreadable program counts as having no metadata and
    // raises no error.
    const std::vector<Case> cases = {
        {"generated program with the marker", milProgram(Kind::current), true},
        {"generated program without it", milProgram(Kind::legacy), false},
        {"marker at the very start", marker, true},
        {"marker at the very end, after a NUL byte", std::string("abc\0def", 7) + marker, true},
        {"marker in the middle of a line", "x = 1; " + marker + " tuple<>()] y = 2;", true},
        {"marker cut one byte short", marker.substr(0, marker.size() - 1), false},
        {"no space before the equals sign", "[FlexibleShapeInformation= tuple<>()]", false},
        {"other letter case", "[flexibleShapeInformation = tuple<>()]", false},
        {"empty file", "", false},
        {"model.mil missing", "<none>", false},
        {"model.mil is a folder", "<dir>", false},
    };
    tolvek::testing::TempDir dir;
    for (const Case& c : cases) {
        // The description is also the folder's name, so it must differ from case to case and hold
        // no slash.
        const fs::path bundle = fs::path(dir.path()) / c.what;
        fs::create_directories(bundle);
        if (c.content == "<dir>") {
            fs::create_directories(bundle / "model.mil");
        } else if (c.content != "<none>") {
            hubtest::writeFile(bundle / "model.mil", c.content);
        }
        EXPECT_EQ(KokoroAneModelCompatibility::hasFlexibleShapeMetadata(bundle), c.hasMetadata) << c.what;
    }
}

// The vocoder is written first but expected last, so the result cannot simply follow the order of
// creation. A folder that does not exist gives an empty list, not an error.
TEST(KokoroAneModelCompatibility, ListsPresentBundlesWithoutTheMarkerSorted) {
    tolvek::testing::TempDir dir;
    const fs::path folder(dir.path());
    writeBundle(folder, ModelNames::KokoroAne::vocoder, Kind::legacy);
    writeBundle(folder, ModelNames::KokoroAne::albert, Kind::legacy);
    writeBundle(folder, ModelNames::KokoroAne::prosody, Kind::current);
    fs::create_directories(folder / tail); // a bundle without model.mil counts as legacy
    // Noise and the rest are absent: the ordinary download fetches them.
    EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(folder, ModelNames::KokoroAne::requiredCoreMLModels()),
              (std::vector<std::string>{ModelNames::KokoroAne::albert, tail, ModelNames::KokoroAne::vocoder}));
    EXPECT_TRUE(KokoroAneModelCompatibility::existingBundlesRequiringMigration(folder / "absent",
                                                                               ModelNames::KokoroAne::requiredCoreMLModels())
                    .empty());
}

// The helpers default to the English repository. A test on another one has to pass it to each
// helper, or it would check a folder that it never filled. googletest builds a new fixture object
// for each test, so the captured log starts fresh.
class KokoroAneMigrationTest : public hubtest::HubTest {
protected:
    fs::path modelsRoot() const { return root() / "Models"; }
    fs::path folder(Repo repo = Repo::kokoroAne) const { return modelsRoot() / repo.folderName(); }
    void repair(Repo repo = Repo::kokoroAne) {
        KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repo, modelsRoot(), folder(repo));
    }
    // Counts requests for file contents alone; a test that wants no contact with the hub at all
    // checks hub.requests() instead.
    std::size_t fileRequests() const { return hub.countRequests("/" + kokoroHubRepo + "/resolve/"); }
    // The states come in the order of stageNames(), which is what lets a test address one bundle
    // by its index.
    std::vector<std::string> states(Repo repo = Repo::kokoroAne) const {
        std::vector<std::string> result;
        for (const auto& name : stageNames()) result.push_back(bundleState(folder(repo), name));
        return result;
    }
    bool anyBackup(Repo repo = Repo::kokoroAne) const {
        for (const auto& name : stageNames())
            if (fs::exists(folder(repo) / (name + suffix))) return true;
        return false;
    }

    MessageCapture log;
};

TEST_F(KokoroAneMigrationTest, LeavesFoldersWithNothingLegacyAlone) {
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    // No folder at all, an empty one, and one whose bundles all carry the metadata.
    repair();
    // The repair must not create the folder: a first download is not its task.
    EXPECT_FALSE(fs::exists(folder()));
    fs::create_directories(folder());
    repair();
    writeRepositoryFolder(folder(), Repo::kokoroAne, Kind::current);
    repair();
    // Nothing was cleared between the three calls, so these checks cover all of them.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(log.messages(category).empty());
    EXPECT_EQ(states(), std::vector<std::string>(7, "current"));
    EXPECT_FALSE(fs::exists(folder() / KokoroAneMigrationLock::fileName)) << "a current folder is only read";
}

TEST_F(KokoroAneMigrationTest, ReplacesOnlyTheLegacyTail) {
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    writeRepositoryFolder(folder(), Repo::kokoroAne, Kind::current);
    writeBundle(folder(), tail, Kind::legacy);
    // A bundle fetched again would also read as "current", so the unchanged file time is the
    // evidence that this one was left alone.
    const auto albertTime = fs::last_write_time(folder() / ModelNames::KokoroAne::albert / "model.mil");

    // The tail is moved aside before the hub is asked.
    bool movedAsideDuringDownload = false;
    // The backup is gone by the time the call returns, so the progress callback is the place to
    // see it.
    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, modelsRoot(), folder(),
                                                                     [&](const DownloadProgress&) {
                                                                         if (fs::exists(folder() / (tail + suffix)))
                                                                             movedAsideDuringDownload = true;
                                                                     });

    EXPECT_TRUE(movedAsideDuringDownload);
    EXPECT_EQ(states(), std::vector<std::string>(7, "current"));
    EXPECT_FALSE(anyBackup());
    EXPECT_EQ(fs::last_write_time(folder() / ModelNames::KokoroAne::albert / "model.mil"), albertTime);
    // Only the tail's two files came again.
    EXPECT_EQ(hub.countRequests("/" + kokoroHubRepo + "/resolve/main/ANE/" + tail + "/"), 2u);
    // The total equals the count below the tail's folder, so no file of another bundle was
    // fetched.
    EXPECT_EQ(fileRequests(), 2u);
    EXPECT_EQ(log.messages(category),
              (std::vector<std::string>{"Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + tail,
                                        "Kokoro ANE flexible-shape cache migration completed"}));

    // The next call finds nothing to do.
    hub.clearRequests();
    log.clear();
    repair();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(log.messages(category).empty());
}

// The cases share one folder and one hub, so each starts from what the one before left behind.
// This works because a failed run has to restore the folder completely.
TEST_F(KokoroAneMigrationTest, PutsLegacyBundlesBackWhenTheDownloadFails) {
    serveRepository(hub, Repo::kokoroAneJa, Kind::current);
    writeRepositoryFolder(folder(Repo::kokoroAneJa), Repo::kokoroAneJa, Kind::legacy);
    // One bundle is current from the start, so the test also shows that putting backups back does
    // not disturb a bundle that was never moved.
    writeBundle(folder(Repo::kokoroAneJa), ModelNames::KokoroAne::albert, Kind::current);
    const std::string legacyProgram = milProgram(Kind::legacy);

    // `arrange` prepares the failure and `expectError` runs the repair, so the loop can apply the
    // same checks of the folder to each case.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> expectError;
    };
    const std::string tailFile = "ANE-ja/" + tail + "/model.mil";
    const std::vector<Case> cases = {
        {"offline", [] { HFClient::setOfflineMode(true); },
         [&] {
             const auto error = hubtest::downloadError([&] { repair(Repo::kokoroAneJa); });
             EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
         }},
        {"HTTP 404 for the tail's program",
         [&] { hub.pushFault(kokoroHubRepo, tailFile, tolvek::testing::FakeHub::Fault::statusCode(404)); },
         [&] { EXPECT_ANY_THROW(repair(Repo::kokoroAneJa)); }},
        {"the hub still serves the legacy tail", [&] { hub.addFile(kokoroHubRepo, tailFile, legacyProgram); },
         [&] {
             try {
                 repair(Repo::kokoroAneJa);
                 ADD_FAILURE() << "no error";
             } catch (const KokoroAneError& error) {
                 EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
                 // Only the tail is named: the other six came back with the metadata.
                 EXPECT_EQ(std::string(error.what()),
                           "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: " + tail);
             }
         }},
    };
    // A run replaces all or nothing: in the last case the tail alone is bad, yet the good
    // replacements of the other legacy bundles are given up as well.
    std::vector<std::string> expectedStates(7, "legacy");
    expectedStates[0] = "current"; // KokoroAlbert sorts first
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        c.expectError();
        // Left on, offline mode would make the following repair fail for the wrong reason, and the
        // case that accepts any exception would not notice.
        HFClient::setOfflineMode(false);
        EXPECT_EQ(states(Repo::kokoroAneJa), expectedStates);
        EXPECT_FALSE(anyBackup(Repo::kokoroAneJa));
        // The state only sorts a bundle into a class; the comparison shows that the restored
        // program is whole.
        EXPECT_EQ(hubtest::readFile(folder(Repo::kokoroAneJa) / tail / "model.mil"), legacyProgram);
        EXPECT_TRUE(fs::exists(folder(Repo::kokoroAneJa) / "voices/jf_alpha.bin"));
    }
}

// The rule under test is that a backup beside a complete new bundle is dropped, while a backup
// beside a partial bundle or none goes back into place.
TEST_F(KokoroAneMigrationTest, SettlesAnInterruptedRun) {
    serveRepository(hub, Repo::kokoroAneZh, Kind::current);
    const fs::path f = folder(Repo::kokoroAneZh);
    writeRepositoryFolder(f, Repo::kokoroAneZh, Kind::current);
    // Albert: replaced, backup not yet removed. Prosody: backup beside a partial new bundle.
    // Tail: backup with no bundle at all.
    writeBundle(f, ModelNames::KokoroAne::albert + suffix, Kind::legacy);
    // With its folder present but model.mil gone, the bundle looks like a download that was cut
    // short.
    fs::remove_all(f / ModelNames::KokoroAne::prosody / "model.mil");
    writeBundle(f, ModelNames::KokoroAne::prosody + suffix, Kind::legacy);
    fs::remove_all(f / tail);
    writeBundle(f, tail + suffix, Kind::legacy);

    // Offline: recovery runs, the restored legacy bundles cannot be migrated and stay.
    HFClient::setOfflineMode(true);
    // The error comes after the recovery. The two restored bundles are then legacy again, so the
    // same run tries to replace them, and it has to put them back when the download is refused.
    EXPECT_THROW(repair(Repo::kokoroAneZh), DownloadError);
    EXPECT_FALSE(anyBackup(Repo::kokoroAneZh));
    // Restoring this backup would throw away a replacement that had already arrived.
    EXPECT_EQ(bundleState(f, ModelNames::KokoroAne::albert), "current");
    EXPECT_EQ(bundleState(f, ModelNames::KokoroAne::prosody), "legacy");
    EXPECT_EQ(bundleState(f, tail), "legacy");
    const auto messages = log.messages(category);
    // Two in all, with one each for prosody and the tail below, leaves none for Albert: dropping a
    // leftover backup is not reported as a recovery.
    EXPECT_EQ(log.count(category, "Recovered interrupted Kokoro ANE cache migration for "), 2u);
    EXPECT_EQ(log.count(category, "Recovered interrupted Kokoro ANE cache migration for " + ModelNames::KokoroAne::prosody), 1u);
    EXPECT_EQ(log.count(category, "Recovered interrupted Kokoro ANE cache migration for " + tail), 1u);
    EXPECT_EQ(log.count(category, "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                                      ModelNames::KokoroAne::prosody + ", " + tail),
              1u);

    // Online: the same call recovers and migrates.
    HFClient::setOfflineMode(false);
    // The tail is interrupted once more, while prosody is still legacy from the offline run. That
    // is why the messages below name the tail as recovered but both as replaced.
    writeBundle(f, tail + suffix, Kind::legacy);
    fs::remove_all(f / tail);
    log.clear();
    repair(Repo::kokoroAneZh);
    EXPECT_EQ(states(Repo::kokoroAneZh), std::vector<std::string>(7, "current"));
    EXPECT_FALSE(anyBackup(Repo::kokoroAneZh));
    EXPECT_EQ(log.messages(category),
              (std::vector<std::string>{"Recovered interrupted Kokoro ANE cache migration for " + tail,
                                        "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                                            ModelNames::KokoroAne::prosody + ", " + tail,
                                        "Kokoro ANE flexible-shape cache migration completed"}));
    // The g2pW bundle has no metadata either, and is never touched.
    EXPECT_EQ(bundleState(f, ModelNames::KokoroAne::g2pwModelZh), "legacy");
}

TEST_F(KokoroAneMigrationTest, RefusesFoldersOutsideTheRepositorysOwn) {
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    // A legacy bundle in a folder of another name, in the right folder under another root,
    // and behind a link to another repository's folder.
    const fs::path elsewhere = root() / "elsewhere";
    writeRepositoryFolder(elsewhere, Repo::kokoroAne, Kind::legacy);
    writeRepositoryFolder(folder(), Repo::kokoroAne, Kind::legacy);
    const fs::path other = modelsRoot() / Repo(Repo::kokoroAneJa).folderName();
    writeRepositoryFolder(other, Repo::kokoroAneJa, Kind::legacy);
    fs::create_directories(modelsRoot() / "linked/kokoro-82m-coreml");
    // By its text this path is the English repository's folder, but it resolves to the Japanese
    // one, so comparing names alone would accept it.
    fs::create_directory_symlink(other, modelsRoot() / "linked/kokoro-82m-coreml/ANE");

    struct Case {
        const char* what;
        fs::path models;
        fs::path repository;
    };
    // In all but the first case the path ends in the right folder name, so the models root and the
    // resolved location have to be checked too.
    const std::vector<Case> cases = {
        {"folder of another name", modelsRoot(), elsewhere},
        {"folder outside the models root", root() / "otherRoot", folder()},
        {"link to another repository's folder", modelsRoot() / "linked", modelsRoot() / "linked" / Repo(Repo::kokoroAne).folderName()},
        {"file-system root as the models root", "/", fs::path("/") / Repo(Repo::kokoroAne).folderName()},
        {"empty models root", "", folder()},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(Repo::kokoroAne, c.models, c.repository),
                     fs::filesystem_error)
            << c.what;
    }
    // No request and, below, no lock file: the refusal has to come before the run contacts the hub
    // or writes to the folder.
    EXPECT_TRUE(hub.requests().empty());
    for (const fs::path& f : {elsewhere, folder(), other}) {
        for (const auto& name : stageNames()) EXPECT_EQ(bundleState(f, name), "legacy") << f << name;
        EXPECT_FALSE(fs::exists(f / KokoroAneMigrationLock::fileName)) << f;
    }
}

TEST_F(KokoroAneMigrationTest, ARunWaitsForTheFolderLockAndCanBeCancelledMeanwhile) {
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    writeRepositoryFolder(folder(), Repo::kokoroAne, Kind::current);
    writeBundle(folder(), tail, Kind::legacy);

    // Another holder of the lock: the run logs that it waits, and a cancellation ends the wait
    // before anything changed.
    auto holder = std::make_unique<KokoroAneMigrationLock>(folder(), KokoroAneModelCacheMigrationCoordinator::shared().logger());
    tolvek::dispatch::CancellationToken token;
    auto cancelled = std::async(std::launch::async, [&] {
        // The scope is opened inside the task, around the repair, so that the token applies to the
        // run on that thread.
        TaskCancellation::Scope scope(token);
        repair();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Cancelling before the message appears could end the run before it reached the lock, and the
    // wait itself would go untested.
    while (log.count(category, "Waiting for another Kokoro ANE cache migration in ") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count(category, "Waiting for another Kokoro ANE cache migration in " + folder().string() + " to finish"), 1u);
    token.cancel();
    // get() rethrows what the task threw, so this checks the type of the exception that ended the
    // wait.
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_EQ(bundleState(folder(), tail), "legacy");
    EXPECT_TRUE(hub.requests().empty());

    // Without cancellation the run goes on once the holder lets go.
    auto waiting = std::async(std::launch::async, [&] { repair(); });
    // A run that ignored the lock could finish within this time, while one that respects it
    // cannot, however slow the machine is.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(bundleState(folder(), tail), "legacy");
    holder.reset();
    // get() also passes on any exception of the repair, so a failed run cannot go unnoticed.
    waiting.get();
    EXPECT_EQ(bundleState(folder(), tail), "current");
}

} // namespace
} // namespace kelvane::testing
