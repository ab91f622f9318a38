#pragma once

#include "speech/Shared/AppLogger.h"

#include <filesystem>

namespace kelvane {

// An exclusive advisory lock (flock) on ".kokoro-migration.lock" in one Kokoro repository
// folder, held for as long as the object lives. Engine commands run as separate processes,
// so two of them can repair one folder at once; without this, one's recovery could delete
// a bundle the other is still downloading. Each lock opens its own descriptor, so two
// threads of one process also exclude each other. The lock file itself stays: removing it
// would let a waiter lock a file no newcomer can see.
class KokoroAneMigrationLock {
public:
    static constexpr const char* fileName = ".kokoro-migration.lock";
    static constexpr double pollSeconds = 0.1;

    // Creates the lock file (mode 0600) in the existing `folder` and takes the lock. When
    // another holder has it, logs once (a warning) that it waits, then polls until it is free;
    // throws CancellationError when the caller's task is cancelled meanwhile, and the file
    // system's error when the file cannot be opened or locked.
    KokoroAneMigrationLock(const std::filesystem::path& folder, const AppLogger& logger);
    ~KokoroAneMigrationLock();
    KokoroAneMigrationLock(const KokoroAneMigrationLock&) = delete;
    KokoroAneMigrationLock& operator=(const KokoroAneMigrationLock&) = delete;

private:
    int descriptor_ = -1;
};

} // namespace kelvane
