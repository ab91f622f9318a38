/*
 * Swaps old model bundles for freshly downloaded ones, with a renamed backup beside each as the
 * on-disk record of a run in progress. repairIfNeeded() looks once without the lock, then takes
 * it, lets recoverInterruptedMigration() settle leftover backups and looks again before moving
 * anything. A failed move, download or check goes through rollback(), which puts the backups back.
 * Backups are deleted only after every replacement has passed the metadata test, since until then
 * they hold the old bundles.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.h"

#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneMigrationLock.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// A dangling symbolic link counts as present, because the link itself is examined; a path whose
// status cannot be read counts as absent.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The backup sits in the same folder as its bundle, so moving between the two is a plain rename:
// "x" becomes "x.pre-flexible-shape-migration".
fs::path backupOf(const fs::path& folder, const std::string& name) {
    return folder / (name + KokoroAneModelCacheMigrationCoordinator::backupSuffix);
}

bool anyBackup(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const std::string& name : names)
        if (existsAt(backupOf(folder, name))) return true;
    return false;
}

// Removes whatever is at `path` (a symbolic link itself, never its target).
void removeEntry(const fs::path& path) {
    std::error_code error;
    // A path that is already gone is not an error here.
    fs::remove_all(path, error);
    if (error) throw fs::filesystem_error("cannot remove", path, error);
}

} // namespace

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator() : logger_("KokoroAneModelCacheMigration") {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    static KokoroAneModelCacheMigrationCoordinator instance;
    return instance;
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory, const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler) {
    // Every move, removal and download below stays inside this folder.
    ModelCache::requireRepositoryFolder(repoDirectory, repo, modelsDirectory);
    std::error_code error;
    // A status that cannot be read also ends the call quietly, as if the folder were absent.
    if (!fs::is_directory(repoDirectory, error)) return;
    const ModelNames::NameSet& modelNames = ModelNames::KokoroAne::requiredCoreMLModels();
    // A current folder is only read: no lock file is written, so a cache the process may
    // not write to still works. A running migration always leaves a backup or a legacy
    // bundle in view until it has finished, so this cannot pass one by.
    if (!anyBackup(repoDirectory, modelNames) &&
        KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, modelNames).empty())
        return;

    // Held until the function returns or throws, so the rollbacks below still run under the lock.
    const KokoroAneMigrationLock lock(repoDirectory, logger_);
    recoverInterruptedMigration(repoDirectory, modelNames);

    // The first look may be out of date: another holder may have finished the work during the
    // wait, or recovery may have just put an old bundle back.
    const auto legacy = KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, modelNames);
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + StringUtils::joined(legacy, ", "));

    std::vector<std::string> moved;
    for (const std::string& name : legacy) {
        try {
            fs::rename(repoDirectory / name, backupOf(repoDirectory, name));
        } catch (...) {
            // `moved` lists only completed renames, so the bundle whose rename failed is not
            // touched by the rollback.
            rollback(moved, repoDirectory);
            throw;
        }
        moved.push_back(name);
    }

    try {
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler, std::nullopt);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }

    std::vector<std::string> stillLegacy;
    for (const std::string& name : moved) {
        // A replacement that never arrived fails this test too, since a bundle without a model.mil
        // has no metadata.
        if (!KokoroAneModelCompatibility::hasFlexibleShapeMetadata(repoDirectory / name)) stillLegacy.push_back(name);
    }
    if (!stillLegacy.empty()) {
        // One bad replacement undoes them all, including those that passed, so the folder returns
        // to its old set.
        rollback(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             StringUtils::joined(stillLegacy, ", "));
    }

    for (const std::string& name : moved) {
        const fs::path backup = backupOf(repoDirectory, name);
        try {
            removeEntry(backup);
        } catch (const std::exception& failure) {
            // A leftover backup does no harm to the new bundle: the next call sees it, finds the
            // bundle current and tries the removal again.
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " + failure.what());
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const ModelNames::NameSet& modelNames) const {
    // A set iterates in ascending order.
    for (const std::string& name : modelNames) {
        const fs::path backup = backupOf(folder, name);
        if (!existsAt(backup)) continue;
        const fs::path bundle = folder / name;
        // The bundle's own metadata decides which copy survives: with it the backup is stale,
        // without it the backup is the copy to keep.
        if (KokoroAneModelCompatibility::hasFlexibleShapeMetadata(bundle)) {
            // The replacement had finished; only the backup's removal was missed.
            try {
                removeEntry(backup);
            } catch (const std::exception& failure) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " + failure.what());
            }
            continue;
        }
        // What stands here is a partial or still outdated download, and it must go before the
        // backup can take its name. After a stop between the move and the download there is
        // nothing to remove.
        if (existsAt(bundle)) removeEntry(bundle);
        fs::rename(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved, const fs::path& folder) const {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const std::string& name = *it;
        const fs::path bundle = folder / name;
        const fs::path backup = backupOf(folder, name);
        // Each name has its own try block, so one that cannot be restored does not keep the others
        // from being put back.
        try {
            // A new or partial bundle goes first, so the backup can take its name.
            if (existsAt(bundle)) removeEntry(bundle);
            if (existsAt(backup)) fs::rename(backup, bundle);
        } catch (const std::exception& failure) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + name + ": " + failure.what());
        }
    }
}

} // namespace kelvane
