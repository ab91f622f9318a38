#include "speech/TTS/KokoroAne/Assets/KokoroAneMigrationLock.h"

#include "speech/Shared/TaskCancellation.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Returns true when the lock was taken, false when another holder has it.
bool tryLock(int descriptor, const fs::path& path) {
    while (true) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        fail("cannot lock", path, errno);
    }
}

} // namespace

KokoroAneMigrationLock::KokoroAneMigrationLock(const fs::path& folder, const AppLogger& logger) {
    const fs::path path = folder / fileName;
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor_ < 0) fail("cannot open the migration lock", path, errno);
    try {
        if (tryLock(descriptor_, path)) return;
        // A warning, so the wait shows on standard error: lower levels reach no log here.
        logger.warning("Waiting for another Kokoro ANE cache migration in " + folder.string() + " to finish");
        const auto poll = std::chrono::duration<double>(pollSeconds);
        do {
            TaskCancellation::check();
            std::this_thread::sleep_for(poll);
        } while (!tryLock(descriptor_, path));
    } catch (...) {
        ::close(descriptor_);
        descriptor_ = -1;
        throw;
    }
}

KokoroAneMigrationLock::~KokoroAneMigrationLock() {
    // Closing the only descriptor of this open file releases the lock.
    if (descriptor_ >= 0) ::close(descriptor_);
}

} // namespace kelvane
