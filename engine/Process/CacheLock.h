#pragma once

#include "engine/Process/CacheError.h"
#include "engine/Process/ProcessProgress.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace tolvek::engine {

// An exclusive advisory lock (flock) on ".maintenance.lock" in the model cache root, held
// for as long as the object lives; there is no explicit unlock. Keeps a `models` run from
// replacing model folders while another engine process loads from them, and two
// maintenance runs apart. Each acquire opens its own descriptor, so a second acquire in
// the same process also finds the lock taken.
class CacheLock final {
public:
    // Waits the given number of seconds between polls; throws kelvane::CancellationError
    // when the caller's task is cancelled meanwhile.
    using Sleeper = std::function<void(double seconds)>;

    // Creates the cache root (and missing parents) and the lock file (mode 0600), then
    // takes the lock. wait false: throws CacheError::busy() when another holder exists.
    // wait true: polls every 0.1 s until the lock is free, writing a "waiting for models"
    // progress event through `progress` (when given) on every poll; only cancellation of
    // the caller's task (kelvane::TaskCancellation) ends the wait, with CancellationError.
    // Every failure closes the descriptor before throwing.
    static std::shared_ptr<CacheLock> acquire(const std::filesystem::path& in, bool wait, ProcessProgress* progress = nullptr,
                                              const Sleeper& sleeper = {});

    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    int descriptor() const { return descriptor_; }

    static constexpr const char* fileName = ".maintenance.lock";
    static constexpr double pollSeconds = 0.1;

private:
    explicit CacheLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

} // namespace tolvek::engine
