/*
 * Runs the same helper program in two processes on one models folder and checks that one migrates
 * while the other waits. Only the tail bundle starts as legacy, and the second process starts once
 * the tail's backup shows that the first is in the middle of its work. The output of both, the
 * folder's final state and the hub's request count then tell who did what.
 */
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.h"
#include "tests/speech/TTS/KokoroAne/Assets/support/KokoroAssetFixtures.h"
#include "tests/support/Subprocess.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using Kind = BundleKind;

// Two engine commands can run ensureModels on one folder at once. The first migrates; the
// second waits for the folder's lock and then finds the bundles current.
TEST(KokoroAneMigrationAcrossProcesses, TheSecondRunWaitsAndTheBundlesEndValid) {
    tolvek::testing::FakeHub hub;
    tolvek::testing::TempDir dir;
    serveRepository(hub, Repo::kokoroAne, Kind::current);
    const fs::path modelsRoot = fs::path(dir.path()) / "Models";
    const fs::path folder = modelsRoot / Repo(Repo::kokoroAne).folderName();
    writeRepositoryFolder(folder, Repo::kokoroAne, Kind::current);
    const std::string tail = ModelNames::KokoroAne::tail;
    writeBundle(folder, tail, Kind::legacy);

    // The replacement program arrives slowly, so the first run holds the lock for seconds.
    const std::string tailProgram = "ANE/" + tail + "/model.mil";
    // Kept for the comparison at the end, which would show a program file mixed from two
    // downloads.
    const std::string served = milProgram(Kind::current);
    hub.pushFault(kokoroHubRepo, tailProgram, tolvek::testing::FakeHub::Fault::trickle(8, 0.3));

    const std::vector<std::string> arguments = {hub.baseUrl(), modelsRoot.string(), "english"};
    tolvek::testing::RunOptions options;
    options.timeoutSeconds = 300;
    // The lambda uses `arguments` and `options` by reference. The future of an asynchronous
    // std::async waits in its destructor, so even an early return from a failed ASSERT keeps them
    // alive until the process has ended.
    auto first = std::async(std::launch::async, [&] {
        return tolvek::testing::runProcess(tolvek::testing::binaryDir() + "/tests/kokoro_ane_ensure_models", arguments, options);
    });
    // The first run has the lock once it moved the tail aside.
    const fs::path backup = folder / (tail + KokoroAneModelCacheMigrationCoordinator::backupSuffix);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The wait on the future doubles as a 10 ms pause and ends the loop early if the first run
    // exits, so a crash there does not cost the full 120 seconds.
    while (!fs::exists(backup) && std::chrono::steady_clock::now() < deadline &&
           first.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    }
    ASSERT_TRUE(fs::exists(backup)) << "the first run never moved the tail aside";
    auto second = std::async(std::launch::async, [&] {
        return tolvek::testing::runProcess(tolvek::testing::binaryDir() + "/tests/kokoro_ane_ensure_models", arguments, options);
    });

    const auto a = first.get();
    const auto b = second.get();
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const std::string folderLine = "folder: " + folder.string();
    EXPECT_NE(a.out.find("KokoroAneModelCacheMigration: Kokoro ANE flexible-shape cache migration completed"), std::string::npos)
        << a.out;
    EXPECT_NE(a.out.find(folderLine), std::string::npos) << a.out;
    EXPECT_NE(b.out.find("KokoroAneModelCacheMigration: Waiting for another Kokoro ANE cache migration in " + folder.string() +
                         " to finish"),
              std::string::npos)
        << b.out;
    // The wait also shows on standard error, where warnings go.
    EXPECT_NE(b.err.find("Waiting for another Kokoro ANE cache migration"), std::string::npos) << b.err;
    // Neither message may appear: the second run must not take the first run's backup for one left
    // by an interrupted migration.
    EXPECT_EQ(b.out.find("Replacing legacy"), std::string::npos) << "the second run found nothing to replace:\n" << b.out;
    EXPECT_EQ(b.out.find("Recovered interrupted"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find(folderLine), std::string::npos) << b.out;

    for (const auto& name : ModelNames::KokoroAne::requiredCoreMLModels()) {
        EXPECT_EQ(bundleState(folder, name), "current") << name;
        EXPECT_FALSE(fs::exists(folder / (name + KokoroAneModelCacheMigrationCoordinator::backupSuffix))) << name;
    }
    EXPECT_EQ(hubtest::readFile(folder / tail / "model.mil"), served);
    // A count of 2 would mean that both processes downloaded the tail, even if the folder ended up
    // valid.
    EXPECT_EQ(hub.countRequests("/" + kokoroHubRepo + "/resolve/main/" + tailProgram), 1u);
}

} // namespace
} // namespace kelvane::testing
