/*
 * Takes an exclusive lock on a file in the cache root and hands it back as an object that owns the
 * open descriptor; closing it in the destructor gives the lock up. Each round makes one attempt
 * that cannot block. While another holder exists, the loop either throws at once or reports
 * progress, sleeps and tries again.
 */
#include "engine/Process/CacheLock.h"

#include "speech/Shared/TaskCancellation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace tolvek::engine {

namespace {

using kelvane::TaskCancellation;

// Sleeps in short steps so a cancelled task stops waiting promptly.
void cancellableSleep(double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        TaskCancellation::check();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // For a 0.1 s wait this makes about five naps of at most 20 ms, with a cancellation check
        // before each.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// Returns 0 or the errno of the attempt; a call interrupted by a signal is repeated, so EINTR
// never reaches the caller.
int tryLock(int descriptor) {
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Closes the descriptor on every way out unless released.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int descriptor) : descriptor_(descriptor) {}
    ~DescriptorGuard() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int release() { return std::exchange(descriptor_, -1); }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

} // namespace

std::shared_ptr<CacheLock> CacheLock::acquire(const std::filesystem::path& in, bool wait, ProcessProgress* progress,
                                              const Sleeper& sleeper) {
    std::filesystem::create_directories(in);

    // Without O_CLOEXEC a program started meanwhile would inherit the descriptor and keep the lock
    // held after this object is gone.
    const int opened = ::open((in / fileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) throw CacheError::system(std::string("Could not open model cache lock: ") + std::strerror(errno));
    DescriptorGuard descriptor(opened);

    for (;;) {
        const int error = tryLock(descriptor.get());
        if (error == 0) {
            // If this throws, the guard still owns the descriptor and its close drops the lock
            // just taken.
            TaskCancellation::check();
            return std::shared_ptr<CacheLock>(new CacheLock(descriptor.release()));
        }
        if (error != EWOULDBLOCK) {
            throw CacheError::system(std::string("Could not lock model cache: ") + std::strerror(error));
        }
        if (!wait) throw CacheError::busy();

        TaskCancellation::check();
        if (progress) {
            protocol::ProgressEvent event;
            event.stage = "models";
            event.message = "waiting for models";
            event.phase = "checking";
            progress->emitUnfiltered(event);
        }
        if (sleeper) {
            sleeper(pollSeconds);
            // A supplied sleeper need not notice cancellation itself; cancellableSleep does.
            TaskCancellation::check();
        } else {
            cancellableSleep(pollSeconds);
        }
    }
}

CacheLock::~CacheLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

} // namespace tolvek::engine
