#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GSocketService GSocketService;

namespace tolvek::app {

class Application;

// One application per library: the first start holds a lock on a file beside the library
// database for its whole run. A second start on the same library does not touch it: it
// asks the first to bring its window forward and ends. The request goes over a local
// socket named after the library's folder; the first start answers only requests from
// processes of its own user.
class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The lock file: $APPDATA/tolvek.lock.
    static std::string path(const std::string& appData);

    struct Outcome {
        std::unique_ptr<InstanceLock> lock; // held: this start runs the library
        std::string failure;                // no lock and no holder known: why, as a sentence
    };

    // Takes the lock (making the folder when needed). No lock and no failure: another
    // process holds it, and has been asked to come forward (when it listens within a few
    // seconds). A lock that cannot be made or taken (a folder or a link in its place, a
    // folder that cannot be written, even one that holds the lock file already) is a
    // failure, never a lock that holds nothing: a start that cannot tell whether another
    // runs on the library must not run on it.
    static Outcome acquire(const std::string& appData);

    // From now on a second start's request runs `onRequest` on the main loop.
    void answerRequests(std::function<void()> onRequest);

    // What a request does in the application: whichever window this start shows comes
    // forward, minimised or not: a dialog (start-up's or a page's), else the data-upgrade
    // window (also the failure window of a damaged or refused library), else onboarding,
    // else the main window once its page has shown it.
    static void present(Application& app);

private:
    InstanceLock(int fd, std::string appData) : fd_(fd), appData_(std::move(appData)) {}
    int fd_ = -1;
    std::string appData_;
    GSocketService* service_ = nullptr;
    std::function<void()> onRequest_;
};

} // namespace tolvek::app
