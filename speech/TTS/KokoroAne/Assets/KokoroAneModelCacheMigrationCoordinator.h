#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {

// Replaces Kokoro stage bundles of an older conversion, whose model.mil lacks
// flexible-shape metadata: moves them aside to "<bundle>.pre-flexible-shape-migration",
// has the hub download them again, checks the replacements and puts the old bundles back
// whenever something fails. It also settles a run a previous process left half done.
//
// One run holds the repository folder's migration lock (KokoroAneMigrationLock) from the
// recovery to the end, so a second process (or thread) waits instead of recovering
// backups a running migration still owns. A folder with nothing to recover or replace is
// only read (no lock file is written). Every call examines the folder afresh.
//
// Only the seven stage bundles are examined; vocabulary, voices and the g2pW bundle are
// never touched. Nothing changes on disk unless the repository folder passes
// ModelCache::requireRepositoryFolder under the models root.
class KokoroAneModelCacheMigrationCoordinator {
public:
    static constexpr const char* backupSuffix = ".pre-flexible-shape-migration";

    static KokoroAneModelCacheMigrationCoordinator& shared();

    // Recovers an interrupted run, then migrates the legacy bundles of `repoDirectory` (the
    // folder of `repo` under `modelsDirectory`). An absent repository folder holds nothing
    // to repair. Throws the folder check's filesystem_error, the file system's errors of
    // recovery and of moving bundles aside, the hub's download error, and
    // KokoroAneError::downloadFailed when replacements still lack the metadata; after any
    // failure past the first move the legacy bundles are back in place.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory, const std::filesystem::path& repoDirectory,
                        const DownloadProgressHandler& progressHandler = {});

    const AppLogger& logger() const { return logger_; }

    KokoroAneModelCacheMigrationCoordinator(const KokoroAneModelCacheMigrationCoordinator&) = delete;
    KokoroAneModelCacheMigrationCoordinator& operator=(const KokoroAneModelCacheMigrationCoordinator&) = delete;

private:
    KokoroAneModelCacheMigrationCoordinator();

    void recoverInterruptedMigration(const std::filesystem::path& folder, const ModelNames::NameSet& modelNames) const;
    // Never throws: failures are logged and the next name follows.
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder) const;

    AppLogger logger_;
};

} // namespace kelvane
