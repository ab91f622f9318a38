#pragma once

#include <memory>
#include <string>

namespace tolvek::app {

class Application;

// One application per library: the first start holds a lock on a file beside the library
// database for its whole run, with its process id in it. A second start on the same
// library does not touch it: it asks the first to bring its window forward (SIGUSR1, which
// only processes of the same user may send) and ends.
class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The lock file: $APPDATA/tolvek.lock.
    static std::string path(const std::string& appData);

    // Takes the lock (making the folder when needed). Nothing when another process holds
    // it; that process has then been asked to come forward, when it could be told which
    // it is. A lock file that cannot be made at all gives a lock that holds nothing: the
    // application then runs as it did without one.
    static std::unique_ptr<InstanceLock> acquire(const std::string& appData);

    // From now on a request to come forward presents the application's window: the
    // onboarding window when it shows, else the main window once its page has shown it.
    static void answerRequests(Application& app);

private:
    explicit InstanceLock(int fd)
        : fd_(fd)
    {
    }
    int fd_ = -1;
};

} // namespace tolvek::app
