// `opener.*`: addresses, files and folders opened in the desktop's own applications.
#include "app/Application.h"
#include "app/capabilities/Refusals.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

namespace tolvek::app {

namespace {

// Turns GLib's error into an exception. The message is copied first, because g_error_free releases
// the text it points to.
void launchUri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
}

// The pages ask for the capture permissions' settings pane by its address; Linux has no
// such pane, and the nearest place where a user fixes a silent microphone or output is the
// desktop's sound settings, so that address opens the first sound settings application
// that is installed.
constexpr const char* privacyPaneScheme = "x-apple.systempreferences:";

// Walks the desktop ids in order and skips those not installed. The first installed one settles
// the outcome: if it fails to start, its error is thrown and the later ids are not tried.
void launchSoundSettings() {
    static const char* const candidates[] = {"gnome-sound-panel.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop",
                                             "pavucontrol-qt.desktop", "kcm_pulseaudio.desktop"};
    for (const char* id : candidates) {
        GDesktopAppInfo* info = g_desktop_app_info_new(id);
        if (!info) continue;
        GError* error = nullptr;
        bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        // The reference is dropped before any of the ways out below, so neither the return nor the
        // throw leaks it.
        g_object_unref(info);
        if (launched) return;
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    throw std::runtime_error("No sound settings application was found.");
}

std::string fileUri(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

// The file manager shows the items selected in their folders; without one that offers
// this, the folder of the first item is opened.
void reveal(const std::vector<std::string>& paths, const CallReply& reply) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    // The builder copies each string, so the temporary from fileUri may end with the statement.
    for (const std::string& path : paths) g_variant_builder_add(&uris, "s", fileUri(path).c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Captures copies, because it may run from the D-Bus callback after reveal has returned. It
    // also turns exceptions into a rejection itself, since nothing above a GLib callback would
    // catch them.
    auto fallback = [paths, reply] {
        try {
            // Cuts at the last slash but keeps at least one character: "/home/a/x.txt" gives
            // "/home/a", while "/x", whose slash is at 0, gives "/" and not an empty path.
            std::string folder = paths.front().substr(0, std::max<size_t>(1, paths.front().rfind('/')));
            launchUri(fileUri(folder));
            reply.resolve(nullptr);
        } catch (const std::exception& error) {
            reply.reject(error.what());
        }
    };
    if (!bus) {
        // Only g_variant_new below would consume the builder, so on this way out its contents have
        // to be released by hand.
        g_variant_builder_clear(&uris);
        return fallback();
    }
    // Asynchronous, with a limit of 5000 ms. The callback is a plain function pointer and cannot
    // capture, so the continuation travels as a heap-allocated std::function through the data
    // pointer.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership of the continuation, so it is freed even on an early exit. GLib
            // calls this once per request.
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            // The error is not asked for: a missing file manager, a refusal and a timeout all give
            // null and lead to the fallback.
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (answer) g_variant_unref(answer);
            (*done)(answer != nullptr);
        },
        new std::function<void(bool)>([reply, fallback](bool shown) {
            if (shown) reply.resolve(nullptr);
            else fallback();
        }));
    // The pending call holds its own reference to the connection, so this one can go at once.
    g_object_unref(bus);
}

} // namespace

void registerOpenerService(Application& app) {
    CommandRegistry& commands = app.commands();
    commands.add("opener.openUrl", [](const Call& call, const CallReply& reply) {
        std::string url = call.resolved.at("url").get<std::string>();
        // rfind with position 0 looks only at the start, which makes this a prefix test.
        if (url.rfind(privacyPaneScheme, 0) == 0) launchSoundSettings();
        else launchUri(url);
        reply.resolve(nullptr);
    });
    commands.add("opener.openPath", [](const Call& call, const CallReply& reply) {
        launchUri(fileUri(Arguments::checkedPath(call)));
        reply.resolve(nullptr);
    });
    commands.add("opener.revealItemInDir", [](const Call& call, const CallReply& reply) {
        std::vector<std::string> paths;
        if (call.args.contains("paths")) paths = Arguments::stringList(call, "paths");
        else paths.push_back(Arguments::string(call, "path"));
        // Every path is checked before anything is shown, so one relative path refuses the whole
        // request.
        for (const std::string& path : paths) {
            if (path.empty() || path.front() != '/') throw std::invalid_argument("not an absolute path: " + path);
        }
        // The fallback in reveal takes paths.front(), so an empty list must not get that far.
        if (paths.empty()) throw std::invalid_argument(Refusals::invalidArgument("paths", call.command, "missing"));
        reveal(paths, reply);
    });
}

} // namespace tolvek::app
