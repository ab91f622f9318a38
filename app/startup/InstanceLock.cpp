#include "app/startup/InstanceLock.h"

#include "app/Application.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace tolvek::app {

namespace {

// The holder writes its id right after taking the lock; a start that finds the lock held
// before that gives it this long.
constexpr auto holderWait = std::chrono::seconds(3);

std::string commandName(const std::string& pid)
{
    std::ifstream file("/proc/" + pid + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// The holder's process id, once it has written it and it names a process of this program
// (a stale id from an earlier run could name anything else).
pid_t holder(int fd)
{
    char text[32] = {};
    ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (pid <= 1 || pid == ::getpid() || end == text)
        return 0;
    return commandName(std::to_string(pid)) == commandName("self") ? static_cast<pid_t>(pid) : 0;
}

void requestForward(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + holderWait;
    for (;;) {
        if (pid_t pid = holder(fd); pid > 0 && ::kill(pid, SIGUSR1) == 0)
            return;
        if (std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void present(Application& app)
{
    if (!app.built())
        return;  // no window has been shown yet; the first one comes forward by itself
    AppWindow* onboarding = app.windows().find("onboarding");
    if (onboarding && onboarding->isVisible()) {
        onboarding->unminimize();
        onboarding->focus();
        return;
    }
    AppWindow* main = app.windows().find("main");
    if (!main || !main->shownOnce())
        return;
    main->unminimize();
    main->show();
    main->focus();
}

} // namespace

InstanceLock::~InstanceLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string InstanceLock::path(const std::string& appData) { return appData + "/tolvek.lock"; }

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& appData)
{
    const std::string file = path(appData);
    int fd = -1;
    if (g_mkdir_with_parents(appData.c_str(), 0700) == 0)
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "tolvek: the library lock %s could not be made: %s\n", file.c_str(), std::strerror(errno));
        return std::unique_ptr<InstanceLock>(new InstanceLock(-1));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            std::fprintf(stderr, "tolvek: the library lock %s could not be taken: %s\n", file.c_str(), std::strerror(errno));
            ::close(fd);
            return std::unique_ptr<InstanceLock>(new InstanceLock(-1));
        }
        requestForward(fd);
        ::close(fd);
        return nullptr;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        std::fprintf(stderr, "tolvek: the library lock %s could not be written: %s\n", file.c_str(), std::strerror(errno));
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

void InstanceLock::answerRequests(Application& app)
{
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
            present(*static_cast<Application*>(data));
            return G_SOURCE_CONTINUE;
        },
        &app);
}

} // namespace tolvek::app
