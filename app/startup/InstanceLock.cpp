#include "app/startup/InstanceLock.h"

#include "app/Application.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tolvek::app {

namespace {

// The holder starts listening right after taking the lock; a start that finds the lock
// held before that gives it this long.
constexpr auto holderWait = std::chrono::seconds(3);

// An abstract socket name (no file to leave behind), one per library folder.
GSocketAddress* requestAddress(const std::string& appData) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, appData.c_str(), -1);
    std::string name = std::string("dev.tolvek.app/") + digest;
    g_free(digest);
    return g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

void requestForward(const std::string& appData) {
    GSocketAddress* address = requestAddress(appData);
    auto deadline = std::chrono::steady_clock::now() + holderWait;
    for (;;) {
        GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
        bool sent = socket && g_socket_connect(socket, address, nullptr, nullptr) &&
                    g_socket_send(socket, "forward\n", 8, nullptr, nullptr) == 8;
        if (socket) g_object_unref(socket);
        if (sent || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(address);
}

gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    // Only a process of this user may bring the application forward.
    GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
    bool ours = peer && g_credentials_get_unix_user(peer, nullptr) == ::getuid();
    if (peer) g_object_unref(peer);
    if (ours) static_cast<std::function<void()>*>(self)->operator()();
    return TRUE;
}

} // namespace

InstanceLock::~InstanceLock() {
    if (service_) {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_object_unref(service_);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::string InstanceLock::path(const std::string& appData) { return appData + "/tolvek.lock"; }

InstanceLock::Outcome InstanceLock::acquire(const std::string& appData) {
    const std::string file = path(appData);
    auto failed = [](const std::string& what, int error) { return Outcome{nullptr, what + ": " + std::strerror(error) + "."}; };
    if (g_mkdir_with_parents(appData.c_str(), 0700) != 0) return failed("The folder " + appData + " could not be made", errno);
    // Not through a link: a link in its place could point the lock at a file elsewhere.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int error = errno;
        struct stat there {};
        // The system calls a refused link "Too many levels of symbolic links".
        if (error == ELOOP && ::lstat(file.c_str(), &there) == 0 && S_ISLNK(there.st_mode))
            return Outcome{nullptr, "The lock file " + file + " could not be opened: it is a symbolic link, not a file."};
        return failed("The lock file " + file + " could not be opened", error);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return Outcome{nullptr, "The lock file " + file + " is not a plain file."};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) return failed("The lock file " + file + " could not be locked", error);
        requestForward(appData);
        return {};
    }
    // The folder (or the folder a link in its place points at) holds the library: another
    // user's folder would give that user the library's meetings.
    struct stat folder {};
    if (::stat(appData.c_str(), &folder) != 0 || folder.st_uid != ::getuid()) {
        ::close(fd);
        return Outcome{nullptr,
                       "The folder " + appData + " belongs to another user; Tolvek keeps its library only in a folder of yours."};
    }
    // A lock file left from an earlier run opens and locks in a folder that has since become
    // read-only, but the library and its journals could not be written there.
    if (::access(appData.c_str(), W_OK | X_OK) != 0) {
        int error = errno;
        ::close(fd);
        return failed("The folder " + appData + " cannot be written", error);
    }
    return Outcome{std::unique_ptr<InstanceLock>(new InstanceLock(fd, appData)), ""};
}

void InstanceLock::answerRequests(std::function<void()> onRequest) {
    if (fd_ < 0 || service_) return;
    onRequest_ = std::move(onRequest);
    service_ = g_socket_service_new();
    GSocketAddress* address = requestAddress(appData_);
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                       nullptr, &error)) {
        std::fprintf(stderr, "tolvek: a second start cannot bring this one forward: %s\n", error->message);
        g_error_free(error);
    }
    g_object_unref(address);
    g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), &onRequest_);
    g_socket_service_start(service_);
}

namespace {

// A dialog of this process on the screen: one of start-up's, before any window, or one a
// page opened. It stands in front of whatever it belongs to, so it is what comes forward.
GtkWindow* shownDialog() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !found; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
    }
    g_list_free(toplevels);
    return found;
}

} // namespace

void InstanceLock::present(Application& app) {
    if (GtkWindow* dialog = shownDialog()) {
        gtk_window_deiconify(dialog);
        gtk_window_present(dialog);
        return;
    }
    if (!app.built()) return; // no window has been shown yet; the first one comes forward by itself
    // The window start-up ended in (the data-upgrade window, which also shows a damaged or
    // refused library), else onboarding, each while it shows, minimised or not.
    for (const char* label : {"upgrade", "onboarding"}) {
        AppWindow* window = app.windows().existing(label);
        if (window && window->isVisible()) {
            window->unminimize();
            window->focus();
            return;
        }
    }
    AppWindow* main = app.windows().find("main");
    if (!main || !main->shownOnce()) return;
    main->unminimize();
    main->show();
    main->focus();
}

} // namespace tolvek::app
