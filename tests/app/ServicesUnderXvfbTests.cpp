// The host services that need a desktop, called from the main page through the real
// bridge: window geometry, the tray icon under a tray host (trayer), a global shortcut,
// login items and taskbar presence. Run by app/tests/xvfb-session.sh (Xvfb, openbox, a
// temporary HOME); the test starts and stops trayer itself.
#include "CapabilityTable.h"
#include "PageCalls.h"
#include "ServiceHarness.h"

#include "app/Application.h"
#include "app/services/Services.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <gtk/gtkx.h>
#include <sys/wait.h>

// After GoogleTest: X11's headers define words (None, Bool) its headers use.
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::invokeFrom;
using testing::runInPage;
using testing::spinUntil;

// Runs a desktop tool (xdotool) to its end.
void run(const std::vector<std::string>& arguments) {
    auto result = tolvek::testing::runProcess(testing::programPath(arguments[0].c_str()),
                                              std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    EXPECT_EQ(result.exitCode, 0) << arguments[0] << " " << arguments[1] << ": " << result.err;
}

json png(int size) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(image, 0xd03030ff);
    gchar* buffer = nullptr;
    gsize length = 0;
    gdk_pixbuf_save_to_buffer(image, &buffer, &length, "png", nullptr, nullptr);
    json bytes = json::array();
    for (gsize i = 0; i < length; ++i) bytes.push_back(static_cast<unsigned char>(buffer[i]));
    g_free(buffer);
    g_object_unref(image);
    return bytes;
}

// Monitors this test defines on the screen, as a user's `xrandr --setmonitor` does: the
// first holds the screen's output, so the server's own monitor of that output gives way.
struct MonitorSpec {
    const char* name;
    int x, y, width, height;
};

Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

void defineMonitor(const MonitorSpec& spec, bool first) {
    Display* x = xDisplay();
    RROutput output = None;
    if (first) {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
        if (resources && resources->noutput > 0) output = resources->outputs[0];
        if (resources) XRRFreeScreenResources(resources);
    }
    XRRMonitorInfo* info = XRRAllocateMonitor(x, output != None ? 1 : 0);
    info->name = XInternAtom(x, spec.name, False);
    info->primary = first;
    info->x = spec.x;
    info->y = spec.y;
    info->width = spec.width;
    info->height = spec.height;
    info->mwidth = spec.width / 4;
    info->mheight = spec.height / 4;
    if (output != None) info->outputs[0] = output;
    XRRSetMonitor(x, DefaultRootWindow(x), info);
    XFree(info);
    XSync(x, False);
}

void removeMonitor(const char* name) {
    Display* x = xDisplay();
    XRRDeleteMonitor(x, DefaultRootWindow(x), XInternAtom(x, name, False));
    XSync(x, False);
}

// The work area the window manager states for the desktop: {x, y, width, height}.
std::vector<long> desktopWorkArea() {
    Display* x = xDisplay();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> area;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (count >= 4) area.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
        XFree(data);
    }
    return area;
}

json rectangle(int x, int y, int width, int height) {
    return {{"position", {{"x", x}, {"y", y}}}, {"size", {{"width", width}, {"height", height}}}};
}

// What another program reads from the clipboard for one target: the type and the bytes,
// through the property (or its INCR transfer when the text is large). `ok` false when the
// owner refuses the target.
struct SelectionRead {
    bool ok = false;
    std::string type;
    std::string bytes;
};

SelectionRead readClipboard(Display* x, const char* target) {
    SelectionRead read;
    Window reader = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x, reader, PropertyChangeMask);
    Atom property = XInternAtom(x, "TOLVEK_TEST_READ", False);
    Atom incr = XInternAtom(x, "INCR", False);
    XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, target, False), property, reader, CurrentTime);
    XFlush(x);
    // The owner is this process's shell: its main loop must turn while we wait.
    auto waitFor = [&](int type, XEvent& event) {
        return spinUntil([&] { return XCheckTypedWindowEvent(x, reader, type, &event) == True; }, std::chrono::seconds(30));
    };
    auto take = [&](Atom& type, std::string& bytes) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, reader, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success)
            return false;
        size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        if (data) bytes.append(reinterpret_cast<char*>(data), count * unit);
        if (data) XFree(data);
        return true;
    };
    XEvent event{};
    if (waitFor(SelectionNotify, event) && event.xselection.property != None) {
        // The owner's writing of the answer came before its notice: forget that change, so
        // only the pieces of a transfer count below.
        XSync(x, False);
        while (XCheckTypedWindowEvent(x, reader, PropertyNotify, &event) == True) {
        }
        Atom type = None;
        std::string bytes;
        if (take(type, bytes) && type == incr) {
            // Deleting the property asked for the first piece; an empty piece ends it.
            bytes.clear();
            for (;;) {
                if (!waitFor(PropertyNotify, event)) break;
                if (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue) continue;
                std::string piece;
                if (!take(type, piece)) break;
                if (piece.empty()) {
                    read.ok = true;
                    break;
                }
                bytes += piece;
            }
        } else {
            read.ok = type != None;
        }
        if (type != None) {
            char* name = XGetAtomName(x, type);
            read.type = name;
            XFree(name);
        }
        read.bytes = bytes;
    }
    XDestroyWindow(x, reader);
    return read;
}

// The atoms of a TARGETS answer, by name.
std::vector<std::string> atomNames(Display* x, const std::string& bytes) {
    std::vector<std::string> names;
    for (size_t i = 0; i + sizeof(long) <= bytes.size(); i += sizeof(long)) {
        long atom = 0;
        memcpy(&atom, bytes.data() + i, sizeof(long));
        char* name = XGetAtomName(x, static_cast<Atom>(atom));
        if (name) names.push_back(name), XFree(name);
    }
    return names;
}

class ServicesUnderXvfb : public ::testing::Test {
protected:
    static inline tolvek::testing::TempDir* root = nullptr;
    static inline testing::CapabilityTable* table = nullptr;
    static inline Application* app = nullptr;
    static inline GPid trayer = 0;
    static inline bool shutDown = false;

    static void SetUpTestSuite() {
        // The file chooser keeps its settings in memory instead of a session's dconf.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        startTrayer();
        root = new tolvek::testing::TempDir();
        table = new testing::CapabilityTable(root->path());
        app = new Application();
        registerCoreServices(*app);
        registerHostServices(*app);
        registerHostCommands(*app);
        app->onShutdown([](std::function<void()> done) {
            shutDown = true;
            done();
        });
        app->startFirstPage(AppContext::fromEmbedded(table->bases()));
        app->build();
    }

    static void TearDownTestSuite() {
        stopTrayer();
        delete app;
        delete table;
        delete root;
    }

    static void startTrayer() {
        std::string path = testing::programPath("trayer");
        const gchar* argv[] = {path.c_str(), "--edge",   "top", "--align",       "right", "--widthtype",
                               "request",    "--height", "32",  "--SetDockType", "true",  "--SetPartialStrut",
                               "true",       nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                           GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                           nullptr, &trayer, &error)) {
            ADD_FAILURE() << "trayer: " << error->message;
            g_error_free(error);
        }
    }

    static void stopTrayer() {
        if (trayer == 0) return;
        ::kill(trayer, SIGTERM);
        ::waitpid(trayer, nullptr, 0);
        trayer = 0;
    }

    AppWindow& main() {
        AppWindow& window = *app->windows().find("main");
        if (!pageReady) {
            EXPECT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(window.webView()); }));
            EXPECT_EQ(runInPage(window, R"js(
                window.received = {};
                const record = (d) => (window.received[d.event] ||= []).push(d.payload);
                // The page installs its own receiver when it first listens, at a moment of its
                // own choosing: keep ours in place.
                window.__TOLVEK_INTERNALS__.setEventHandler(record);
                setInterval(() => window.__TOLVEK_INTERNALS__.setEventHandler(record), 5);
                return typeof window.__TOLVEK_INTERNALS__;)js"),
                      "object");
            pageReady = true;
        }
        return window;
    }

    json call(const std::string& command, const json& args) {
        json answer = invokeFrom(main(), command, args);
        EXPECT_EQ(answer["ok"], true) << command << " " << args << ": " << answer;
        return answer["value"];
    }

    void listen(const std::string& event) { call("event.listen", {{"event", event}}); }

    json received(const std::string& event) { return runInPage(main(), "return window.received[" + json(event).dump() + "] || [];"); }

    static inline bool pageReady = false;
};

TEST_F(ServicesUnderXvfb, WindowSizesAndPositionsRoundTrip) {
    listen("window:prompt:moved");
    call("window.setSize", {{"label", "prompt"}, {"width", 456}, {"height", 126}});
    const auto lastMove = [&] {
        const json moves = received("window:prompt:moved");
        return moves.empty() ? json() : moves.back();
    };
    // The window manager takes the window in again at each showing, and a position read
    // meanwhile may catch the window in passing: the events settle on the asked place every
    // time. A few showings, at places of their own, so a stale report is seen and no earlier
    // one passes for it.
    for (int x : {300, 340, 380, 420}) {
        const json place = {{"x", x}, {"y", 200}};
        call("window.setPosition", {{"label", "prompt"}, {"x", x}, {"y", 200}});
        call("window.show", {{"label", "prompt"}});
        EXPECT_TRUE(spinUntil(
            [&] {
                return call("window.innerSize", {{"label", "prompt"}}) == json{{"width", 456}, {"height", 126}};
            },
            std::chrono::seconds(10)))
            << call("window.innerSize", {{"label", "prompt"}});
        EXPECT_TRUE(spinUntil(
            [&] {
                return call("window.outerPosition", {{"label", "prompt"}}) == place;
            },
            std::chrono::seconds(10)))
            << call("window.outerPosition", {{"label", "prompt"}});
        EXPECT_TRUE(spinUntil([&] { return lastMove() == place; }, std::chrono::seconds(10)))
            << place << " but the moves were " << received("window:prompt:moved");
        call("window.hide", {{"label", "prompt"}});
    }

    // The main window keeps its minimum size.
    call("window.setSize", {{"type", "Physical"}, {"width", 500}, {"height", 300}});
    call("window.setSize", {{"width", 1000}, {"height", 640}});
    EXPECT_EQ(invokeFrom(main(), "window.setSize", {{"width", 1000}})["text"],
              "invalid argument height for command window.setSize: missing");
    EXPECT_TRUE(spinUntil(
        [&] {
            return call("window.innerSize", json::object()) == json{{"width", 1000}, {"height", 640}};
        },
        std::chrono::seconds(10)))
        << call("window.innerSize", json::object());

    json monitor = call("window.currentMonitor", {{"label", "main"}});
    EXPECT_EQ(monitor["size"], (json{{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(monitor["scaleFactor"], 1);
    EXPECT_EQ(call("window.primaryMonitor", json::object())["size"], monitor["size"]);
    EXPECT_EQ(call("window.monitorFromPoint", {{"x", 10}, {"y", 10}})["size"], monitor["size"]);
    EXPECT_EQ(call("window.monitorFromPoint", {{"x", 5000}, {"y", 10}}), nullptr);
    const json& area = monitor["workArea"];
    EXPECT_GE(area["position"]["y"].get<int>(), 0);
    EXPECT_LE(area["size"]["height"].get<int>(), 800);

    // Content protection does not exist here: asking for it fails, so the page's fallback applies.
    EXPECT_EQ(invokeFrom(main(), "window.setContentProtected", {{"label", "widget"}, {"protected", true}}),
              (json{{"ok", false}, {"text", "content protection is not available on this system"}}));
    call("window.setVisibleOnAllWorkspaces", {{"label", "widget"}, {"visible", true}});
}

TEST_F(ServicesUnderXvfb, TheDataUpgradeWindowIsMadeAndDestroyedAtRunTime) {
    call("webview.create", {{"label", "upgrade"},
                            {"url", "upgrade.html?requestId=7"},
                            {"title", "Updating Tolvek"},
                            {"width", 420},
                            {"height", 170},
                            {"center", true},
                            {"resizable", false},
                            {"closable", false},
                            {"visible", false},
                            {"focus", true}});
    AppWindow* upgrade = app->windows().find("upgrade");
    ASSERT_NE(upgrade, nullptr);
    EXPECT_FALSE(upgrade->isVisible());
    EXPECT_EQ(upgrade->uri(), "tolvek://localhost/upgrade.html?requestId=7");
    EXPECT_EQ(invokeFrom(main(), "webview.create", {{"label", "x"}, {"url", "https://example.org/"}})["text"],
              "not a page of this application: https://example.org/");
    call("window.destroy", {{"label", "upgrade"}});
    EXPECT_TRUE(spinUntil([] { return app->windows().find("upgrade") == nullptr; }, std::chrono::seconds(5)));
}

TEST_F(ServicesUnderXvfb, AClickOnTheTrayIconArrivesWithTheIconsRectangle) {
    listen("tray:click");
    EXPECT_EQ(call("tray.new", {{"id", "tolvek-tray"}, {"icon", png(44)}, {"tooltip", "Tolvek"}, {"event", "tray:click"}}),
              "tolvek-tray");
    ASSERT_TRUE(spinUntil([] { return app->trayEmbedded(); }, std::chrono::seconds(10))) << "the tray did not embed the icon";

    // Where the tray host placed the icon (our own plug window inside it), once the tray
    // has settled its layout.
    GdkRectangle placed{};
    auto place = [] {
        GdkRectangle area{};
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            if (GTK_IS_PLUG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
                gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(item->data)), &area.x, &area.y);
                area.width = gtk_widget_get_allocated_width(GTK_WIDGET(item->data));
                area.height = gtk_widget_get_allocated_height(GTK_WIDGET(item->data));
            }
        }
        g_list_free(toplevels);
        return area;
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            GdkRectangle before = place();
            spinUntil([] { return false; }, std::chrono::milliseconds(200));
            placed = place();
            return placed.width > 1 && gdk_rectangle_equal(&before, &placed);
        },
        std::chrono::seconds(10)));

    int x = placed.x + placed.width / 2;
    int y = placed.y + placed.height / 2;
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(spinUntil([&] { return received("tray:click").size() >= 2; }, std::chrono::seconds(10)));
    json clicks = received("tray:click");
    json rect = {{"position", {{"x", placed.x}, {"y", placed.y}}}, {"size", {{"width", placed.width}, {"height", placed.height}}}};
    EXPECT_EQ(
        clicks[0],
        (json{
            {"id", "tolvek-tray"}, {"button", "Left"}, {"buttonState", "Down"}, {"position", {{"x", x}, {"y", y}}}, {"rect", rect}}));
    EXPECT_EQ(clicks[1]["buttonState"], "Up");
    EXPECT_EQ(clicks[1]["rect"], rect);

    call("tray.setTooltip", {{"id", "tolvek-tray"}, {"tooltip", "Tolvek\nMicrophone permission is not granted"}});
    call("tray.setIcon", {{"id", "tolvek-tray"}, {"icon", png(22)}});
    EXPECT_EQ(invokeFrom(main(), "tray.setIcon", {{"id", "tolvek-tray"}, {"icon", {1, 2, 3}}})["ok"], false);
    EXPECT_EQ(call("tray.getById", {{"id", "tolvek-tray"}}), "tolvek-tray");
}

TEST_F(ServicesUnderXvfb, AGrabbedShortcutReportsPressedThenReleased) {
    listen("shortcut:mute");
    call("globalShortcut.register", {{"shortcut", "Control+Shift+KeyM"}, {"event", "shortcut:mute"}});
    EXPECT_EQ(invokeFrom(main(), "globalShortcut.register", {{"shortcut", "Control+Shift+KeyM"}, {"event", "shortcut:mute"}})["text"],
              "the shortcut Control+Shift+KeyM is registered already");
    EXPECT_EQ(invokeFrom(main(), "globalShortcut.register", {{"shortcut", "Control+Shift"}, {"event", "shortcut:mute"}})["text"],
              "invalid shortcut Control+Shift: unknown key (none)");

    run({"xdotool", "keydown", "ctrl+shift+m"});
    EXPECT_TRUE(spinUntil([&] { return received("shortcut:mute").size() >= 1; }, std::chrono::seconds(10)));
    run({"xdotool", "keyup", "ctrl+shift+m"});
    EXPECT_TRUE(spinUntil([&] { return received("shortcut:mute").size() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(received("shortcut:mute"), json::parse(R"([
        {"shortcut": "Control+Shift+KeyM", "state": "Pressed"},
        {"shortcut": "Control+Shift+KeyM", "state": "Released"}])"));

    // Caps Lock does not stand in the way; an unregistered shortcut reports nothing.
    run({"xdotool", "key", "Caps_Lock", "keydown", "ctrl+shift+m", "keyup", "ctrl+shift+m", "key", "Caps_Lock"});
    EXPECT_TRUE(spinUntil([&] { return received("shortcut:mute").size() >= 4; }, std::chrono::seconds(10)));
    call("globalShortcut.unregister", {{"shortcut", "Control+Shift+KeyM"}});
    run({"xdotool", "key", "ctrl+shift+m"});
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(received("shortcut:mute").size(), 4u);
}

TEST_F(ServicesUnderXvfb, LoginItemsAndTaskbarPresence) {
    std::string entry = std::string(g_get_user_config_dir()) + "/autostart/dev.tolvek.app.desktop";
    ASSERT_NE(g_getenv("TOLVEK_XVFB_INNER"), nullptr) << "runs only in the temporary home of xvfb-session.sh";
    EXPECT_EQ(call("login_item_status", json::object()), "notRegistered");
    EXPECT_EQ(call("login_item_register", json::object()), nullptr);
    EXPECT_EQ(call("login_item_status", json::object()), "enabled");
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\nExec=" + app->executablePath() + "\n"), std::string::npos) << text;
    EXPECT_EQ(call("login_item_unregister", json::object()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(call("login_item_status", json::object()), "notRegistered");
    EXPECT_EQ(call("login_item_unregister", json::object()), nullptr);
    EXPECT_EQ(
        call("login_item_legacy_status", {{"path", std::string(g_get_home_dir()) + "/Library/LaunchAgents/dev.tolvek.app.plist"}}),
        "notFound");

    EXPECT_EQ(invokeFrom(main(), "set_dock_mode", {{"mode", "Dock"}}), (json{{"ok", false}, {"text", "invalid dock mode: Dock"}}));
    ASSERT_TRUE(app->trayEmbedded());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("set_dock_mode", {{"mode", "menubar"}}), nullptr);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(main().window()));
    call("set_dock_mode", {{"mode", "dock"}});
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(main().window()));
    call("set_dock_mode", {{"mode", "menubar"}});
}

// The page's call waits while the user answers the dialog; here the test answers it.
template <typename Type>
Type* openDialog() {
    Type* found = nullptr;
    spinUntil(
        [&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next) {
                if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, G_TYPE_FROM_CLASS(g_type_class_peek(Type::type()))) &&
                    gtk_widget_get_visible(GTK_WIDGET(item->data)))
                    found = reinterpret_cast<Type*>(item->data);
            }
            g_list_free(toplevels);
            return found != nullptr;
        },
        std::chrono::seconds(10));
    return found;
}

struct MessageDialog {
    static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct ChooserDialog {
    static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

TEST_F(ServicesUnderXvfb, AFolderPickedInTheDialogIsGrantedAndRemembered) {
    std::string picked = std::string(g_get_home_dir()) + "/Exports";
    std::filesystem::create_directories(picked);
    EXPECT_EQ(invokeFrom(main(), "fs.writeTextFile", {{"path", picked + "/a.md"}, {"contents", "x"}})["text"],
              "forbidden path: " + picked + "/a.md");
    runInPage(main(), R"js(window.picking = window.__TOLVEK_INTERNALS__.invoke("dialog.open",
        {directory: true, multiple: false, recursive: true, defaultPath: ")js" +
                          picked + R"js("}); return null;)js");
    auto* chooser = openDialog<ChooserDialog>();
    ASSERT_NE(chooser, nullptr);
    // The chooser lists its folder asynchronously: on a loaded machine a selection can be lost
    // to a listing that arrives later, and the folder around it is answered. So select until it
    // holds, and answer in the same turn of the main loop that saw it hold.
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), picked.c_str());
    spinUntil(
        [&] {
            gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            const bool selected = current != nullptr && picked == current;
            g_free(current);
            if (selected) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            else gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), picked.c_str());
            return selected;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(runInPage(main(), "return await window.picking;"), picked);
    EXPECT_EQ(call("fs.writeTextFile", {{"path", picked + "/deep/../a.md"}, {"contents", "x"}}), nullptr);
    std::ifstream remembered(table->bases().appData + "/persisted-scope.json");
    EXPECT_EQ(json::parse(remembered)["grants"], json::parse(R"([{"path": ")" + picked + R"(", "recursive": true}])"));

    runInPage(main(), R"js(window.told = window.__TOLVEK_INTERNALS__.invoke("dialog.message",
        {message: "The library could not be opened.", title: "Tolvek could not finish updating", kind: "error", okLabel: "Quit"});
        return null;)js");
    auto* message = openDialog<MessageDialog>();
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(message)), "Tolvek could not finish updating");
    gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_OK);
    EXPECT_EQ(runInPage(main(), "return await window.told;"), nullptr);

    call("clipboard.writeText", {{"text", "I'm recording this meeting to make notes."}});
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    EXPECT_STREQ(text, "I'm recording this meeting to make notes.");
    g_free(text);
}

// Monitors of the server's own list, side by side, stacked, of different sizes and off the
// origin on a screen larger than all of them, with the tray host's panel along the top. Also
// run at a window scale of 2 (GDK_SCALE): every figure stays in the server's pixels.
TEST_F(ServicesUnderXvfb, MonitorsFollowTheServersListWithTheirWorkAreasAndWindows) {
    const char* scaleSetting = std::getenv("GDK_SCALE");
    const int scale = scaleSetting && std::atoi(scaleSetting) > 1 ? std::atoi(scaleSetting) : 1;
    if (trayer == 0) startTrayer();
    // trayer's panel (32 pixels high, its strut at the top of the screen) is in the work area.
    ASSERT_TRUE(spinUntil(
        [] {
            return desktopWorkArea() == std::vector<long>{0, 32, 1280, 768};
        },
        std::chrono::seconds(20)))
        << "the window manager never left room for the panel";

    struct Layout {
        const char* what;
        std::vector<MonitorSpec> monitors;
        std::vector<json> workAreas; // expected, one per monitor
        std::pair<int, int> gap;     // a point of the screen on no monitor, or {-1, -1}
    };
    const std::vector<Layout> layouts = {
        {"side by side",
         {{"TLEFT", 0, 0, 640, 800}, {"TRIGHT", 640, 0, 640, 800}},
         {rectangle(0, 32, 640, 768), rectangle(640, 32, 640, 768)},
         {-1, -1}},
        {"stacked",
         {{"TTOP", 0, 0, 1280, 400}, {"TBOTTOM", 0, 400, 1280, 400}},
         {rectangle(0, 32, 1280, 368), rectangle(0, 400, 1280, 400)},
         {-1, -1}},
        {"of different sizes, off the origin",
         {{"TBIG", 200, 100, 800, 600}, {"TSMALL", 1000, 0, 280, 300}},
         {rectangle(200, 100, 800, 600), rectangle(1000, 32, 280, 268)},
         {50, 50}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        for (size_t i = 0; i < layout.monitors.size(); ++i) defineMonitor(layout.monitors[i], i == 0);
        // The window manager takes in the new monitors at its own pace (its work area follows them).
        json expected = json::array();
        for (size_t i = 0; i < layout.monitors.size(); ++i) {
            const MonitorSpec& spec = layout.monitors[i];
            json monitor = rectangle(spec.x, spec.y, spec.width, spec.height);
            monitor["name"] = spec.name;
            monitor["workArea"] = layout.workAreas[i];
            monitor["scaleFactor"] = scale;
            expected.push_back(monitor);
        }
        EXPECT_TRUE(spinUntil([&] { return call("window.availableMonitors", json::object()) == expected; }, std::chrono::seconds(10)))
            << call("window.availableMonitors", json::object()) << " and not " << expected;
        for (const MonitorSpec& spec : layout.monitors)
            EXPECT_EQ(call("window.monitorFromPoint", {{"x", spec.x + spec.width - 1}, {"y", spec.y + spec.height - 1}})["name"],
                      spec.name);
        EXPECT_EQ(call("window.primaryMonitor", json::object())["name"], layout.monitors[0].name);
        // A point far beyond any screen is on no monitor.
        EXPECT_EQ(call("window.monitorFromPoint", {{"x", 1e300}, {"y", -1e300}}), nullptr);
        if (layout.gap.first >= 0) {
            EXPECT_EQ(call("window.monitorFromPoint", {{"x", layout.gap.first}, {"y", layout.gap.second}}), nullptr);
        }

        // A window on the second monitor is on it, and centring keeps it there.
        const MonitorSpec& second = layout.monitors[1];
        const json& area = layout.workAreas[1];
        call("window.setSize", {{"label", "prompt"}, {"width", 456}, {"height", 126}});
        call("window.setPosition", {{"label", "prompt"}, {"x", second.x + 20}, {"y", area["position"]["y"].get<int>() + 20}});
        call("window.show", {{"label", "prompt"}});
        EXPECT_TRUE(spinUntil(
            [&] {
                return call("window.currentMonitor", {{"label", "prompt"}})["name"] == second.name;
            },
            std::chrono::seconds(10)))
            << call("window.currentMonitor", {{"label", "prompt"}});
        call("window.center", {{"label", "prompt"}});
        const auto centred = [&] {
            json at = call("window.outerPosition", {{"label", "prompt"}});
            json size = call("window.outerSize", {{"label", "prompt"}});
            int middleX = at["x"].get<int>() + size["width"].get<int>() / 2;
            int middleY = at["y"].get<int>() + size["height"].get<int>() / 2;
            int areaMiddleX = area["position"]["x"].get<int>() + area["size"]["width"].get<int>() / 2;
            int areaMiddleY = area["position"]["y"].get<int>() + area["size"]["height"].get<int>() / 2;
            return std::abs(middleX - areaMiddleX) <= 2 && std::abs(middleY - areaMiddleY) <= 2;
        };
        EXPECT_TRUE(spinUntil(centred, std::chrono::seconds(10)))
            << call("window.outerPosition", {{"label", "prompt"}}) << " in " << area;

        // The monitor goes while the window is on it: the window's monitor is the one left.
        removeMonitor(second.name);
        EXPECT_EQ(call("window.availableMonitors", json::object()).size(), 1u);
        EXPECT_EQ(call("window.currentMonitor", {{"label", "prompt"}})["name"], layout.monitors[0].name);
        EXPECT_EQ(call("window.monitorFromPoint", {{"x", second.x + 1}, {"y", second.y + second.height - 1}}), nullptr);
        call("window.hide", {{"label", "prompt"}});
        removeMonitor(layout.monitors[0].name);
    }

    // Without monitors of its own the server has its output's monitor back.
    json whole = rectangle(0, 0, 1280, 800);
    whole["name"] = call("window.availableMonitors", json::object())[0]["name"];
    whole["workArea"] = rectangle(0, 32, 1280, 768);
    whole["scaleFactor"] = scale;
    EXPECT_TRUE(
        spinUntil([&] { return call("window.availableMonitors", json::object()) == json::array({whole}); }, std::chrono::seconds(10)))
        << call("window.availableMonitors", json::object());
}

// Another program on the display reads what the pages copy, in every form it may ask for.
TEST_F(ServicesUnderXvfb, TheClipboardTextReadsTheSameInAnotherClient) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    std::string large;
    while (large.size() < 300 * 1024) large += "Grüße aus dem Meeting 会議 🎙 line " + std::to_string(large.size()) + "\n";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> latin1; // the STRING form, when the text has one
    };
    const std::vector<Case> cases = {
        {"plain", "I'm recording this meeting to make notes.", "I'm recording this meeting to make notes."},
        {"Latin-1 letters", "Grüße, café",
         "Gr\xfc\xdf"
         "e, caf\xe9"},
        {"beyond Latin-1", "会議 🎙 — notes", std::nullopt},
        {"empty", "", ""},
        {"larger than one request", large, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        call("clipboard.writeText", {{"text", c.text}});
        SelectionRead utf8 = readClipboard(other, "UTF8_STRING");
        EXPECT_TRUE(utf8.ok);
        EXPECT_EQ(utf8.type, "UTF8_STRING");
        EXPECT_EQ(utf8.bytes.size(), c.text.size());
        EXPECT_TRUE(utf8.bytes == c.text);
        SelectionRead targets = readClipboard(other, "TARGETS");
        std::vector<std::string> names = atomNames(other, targets.bytes);
        for (const char* expected : {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
            EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
        if (c.latin1) {
            SelectionRead string = readClipboard(other, "STRING");
            EXPECT_TRUE(string.ok);
            EXPECT_EQ(string.bytes, *c.latin1);
        }
    }
    XCloseDisplay(other);
}

// A text cut between the two halves of a surrogate pair, as a page may cut one.
TEST_F(ServicesUnderXvfb, HalfASurrogatePairInAPagesTextIsWrittenAsTheReplacementCharacter) {
    std::string folder = table->bases().appData + "/interaction-log";
    std::filesystem::create_directories(folder);
    std::string path = folder + "/halves.jsonl";
    EXPECT_EQ(runInPage(main(), R"js(
        const text = "a\ud800b \udc00 \ud83d\ude00 " + "\ud83d\ude00".slice(0, 1);
        try {
            await window.__TOLVEK_INTERNALS__.invoke("fs.writeTextFile", {path: )js" +
                                    json(path).dump() + R"js(, contents: text});
            return "written";
        } catch (error) {
            return String(error);
        })js"),
              "written");
    std::ifstream file(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "a\uFFFDb \uFFFD \U0001F600 \uFFFD");
}

TEST_F(ServicesUnderXvfb, AWindowWhoseWebProcessEndsIsReportedGone) {
    // The services end what that page started (children, connections, grabs, icons).
    static std::vector<std::string> gone;
    app->onPageGone([](const std::string& label) { gone.push_back(label); });
    AppWindow& onboarding = *app->windows().find("onboarding");
    EXPECT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(onboarding.webView()); }));
    webkit_web_view_terminate_web_process(onboarding.webView());
    EXPECT_TRUE(spinUntil([] { return std::find(gone.begin(), gone.end(), "onboarding") != gone.end(); }, std::chrono::seconds(10)));
    EXPECT_EQ(std::count(gone.begin(), gone.end(), "main"), 0);
}

TEST_F(ServicesUnderXvfb, ClosingTheMainWindowHidesItWithATrayAndQuitsWithout) {
    listen("window:main:close-requested");
    call("window.show", {{"label", "main"}});
    gtk_window_close(main().window());
    EXPECT_TRUE(spinUntil([&] { return received("window:main:close-requested").size() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(shutDown);

    // Without a tray host the icon is gone: the main window is back on the taskbar, and
    // closing it ends the application rather than leaving it out of reach.
    stopTrayer();
    EXPECT_TRUE(spinUntil([] { return !app->trayEmbedded(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(main().window()));
    gtk_window_close(main().window());
    EXPECT_TRUE(spinUntil([] { return shutDown; }, std::chrono::seconds(10)));
}

} // namespace
} // namespace tolvek::app
