// System-wide shortcuts on a real X server under real keyboard layouts: which key fires a
// registered accelerator, what is reported, and how the grabs live beside other clients
// and through keyboard mapping changes. Run by app/tests/xvfb-session.sh; every test sets
// the layout it needs with setxkbmap and presses keys with xdotool by keycode, the way a
// physical key arrives whatever the layout prints on it.
#include "ServiceHarness.h"

#include "app/services/shortcuts/GlobalShortcuts.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After the test framework: the X headers define names (None, Bool) it uses.
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::programPath;
using testing::spinUntil;

// Keycodes of the standard (evdev) key-code set the server starts with.
constexpr int kControl = 37, kShift = 50, kAlt = 64, kSuper = 133, kNumLock = 77, kCapsLock = 66;

void run(const std::string& tool, const std::vector<std::string>& arguments) {
    auto result = tolvek::testing::runProcess(programPath(tool.c_str()), arguments);
    ASSERT_EQ(result.exitCode, 0) << tool << ": " << result.err;
}

// Presses the modifiers and the key, then lets go of them in reverse order.
void press(const std::vector<int>& modifiers, int key) {
    std::vector<std::string> arguments;
    for (int modifier : modifiers) arguments.insert(arguments.end(), {"keydown", std::to_string(modifier)});
    arguments.insert(arguments.end(), {"keydown", std::to_string(key), "keyup", std::to_string(key)});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) arguments.insert(arguments.end(), {"keyup", std::to_string(*it)});
    run("xdotool", arguments);
}

class GlobalShortcutsUnderXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        setLayout({"-layout", "us"});
        shortcuts = std::make_unique<GlobalShortcuts>([this](const std::string& window, const std::string& event,
                                                             const json& payload) {
            received.push_back({{"window", window}, {"event", event}, {"shortcut", payload["shortcut"]}, {"state", payload["state"]}});
        });
    }

    void TearDown() override {
        shortcuts.reset();
        setLayout({"-layout", "us"});
    }

    // Sets the layout and waits until this program has seen the new mapping.
    void setLayout(const std::vector<std::string>& arguments) {
        GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
        int changes = 0;
        gulong handler = g_signal_connect(keymap, "keys-changed",
                                          G_CALLBACK(+[](GdkKeymap*, gpointer count) { ++*static_cast<int*>(count); }), &changes);
        std::vector<std::string> all = arguments;
        if (std::find(all.begin(), all.end(), "-keycodes") == all.end()) all.insert(all.begin(), {"-keycodes", "evdev"});
        run("setxkbmap", all);
        // setxkbmap always loads a new keyboard description, even an unchanged one.
        EXPECT_TRUE(spinUntil([&] { return changes > 0; }, std::chrono::seconds(30)));
        g_signal_handler_disconnect(keymap, handler);
    }

    void lockGroup(unsigned group) {
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        XkbLockGroup(display, XkbUseCoreKbd, group);
        XSync(display, False);
    }

    // Presses a key that should not fire, then one that should: once the second has been
    // reported, the first would have been too.
    void expectOnlySecondFires(const std::vector<int>& modifiers, int wrongKey, int rightKey, const std::string& accelerator) {
        received.clear();
        if (wrongKey != 0) press(modifiers, wrongKey);
        press(modifiers, rightKey);
        EXPECT_TRUE(spinUntil([&] { return received.size() >= 2; }, std::chrono::seconds(20))) << accelerator;
        EXPECT_EQ(received, json::parse(R"([
            {"window": "main", "event": "shortcut:test", "shortcut": ")" +
                                        accelerator + R"(", "state": "Pressed"},
            {"window": "main", "event": "shortcut:test", "shortcut": ")" +
                                        accelerator + R"(", "state": "Released"}])"))
            << accelerator;
    }

    std::unique_ptr<GlobalShortcuts> shortcuts;
    json received = json::array();
};

TEST_F(GlobalShortcutsUnderXvfb, FiresOnTheKeyAtTheCodesPlaceUnderEveryLayout) {
    // The pages record the code of the key's place; the same key must fire it, not the key
    // that prints the code's letter in the layout at hand.
    struct Case {
        std::vector<std::string> layout;
        unsigned group;
        std::string accelerator;
        std::vector<int> modifiers;
        int key;
        int wrongKey; // a key that must not fire it (0: none)
    };
    const std::vector<Case> cases = {
        {{"-layout", "us"}, 0, "Control+Shift+KeyM", {kControl, kShift}, 58, 0},
        // QWERTZ: KeyZ is the key printing Y; the key printing Z is KeyY.
        {{"-layout", "de"}, 0, "Control+KeyZ", {kControl}, 52, 29},
        {{"-layout", "de"}, 0, "Control+Alt+Semicolon", {kControl, kAlt}, 47, 0}, // ö
        {{"-layout", "de"}, 0, "Control+Minus", {kControl}, 20, 0},               // ß
        {{"-layout", "de"}, 0, "Control+Equal", {kControl}, 21, 0},               // dead acute
        {{"-layout", "de"}, 0, "Control+IntlBackslash", {kControl}, 94, 0},       // < > |
        // AZERTY: KeyQ prints A, Semicolon prints M, the digits need Shift.
        {{"-layout", "fr"}, 0, "Control+KeyQ", {kControl}, 24, 38},
        {{"-layout", "fr"}, 0, "Control+Semicolon", {kControl}, 47, 59},
        {{"-layout", "fr"}, 0, "Control+Shift+Digit3", {kControl, kShift}, 12, 0},
        {{"-layout", "fr"}, 0, "Control+Digit1", {kControl}, 10, 0},
        // Cyrillic only, and as the second group of two.
        {{"-layout", "ru"}, 0, "Control+KeyM", {kControl}, 58, 0},
        {{"-layout", "us,ru"}, 1, "Control+Alt+KeyD", {kControl, kAlt}, 40, 0},
        {{"-layout", "us", "-variant", "dvorak"}, 0, "Control+KeyK", {kControl}, 45, 28},
        {{"-layout", "jp"}, 0, "Control+IntlYen", {kControl}, 132, 0},
        {{"-layout", "jp"}, 0, "Control+Shift+IntlRo", {kControl, kShift}, 97, 0},
        {{"-layout", "us"}, 0, "Super+F24", {kSuper}, 202, 0},
        {{"-layout", "us"}, 0, "Control+F5", {kControl}, 71, 70},
        {{"-layout", "us"}, 0, "Alt+NumpadAdd", {kAlt}, 86, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accelerator + " on " + c.layout[1]);
        setLayout(c.layout);
        lockGroup(c.group);
        shortcuts->add("main", c.accelerator, "shortcut:test");
        expectOnlySecondFires(c.modifiers, c.wrongKey, c.key, c.accelerator);
        shortcuts->remove("main", c.accelerator);
        lockGroup(0);
    }
}

TEST_F(GlobalShortcutsUnderXvfb, LocksAndTheOrderOfLettingGoDoNotMatter) {
    shortcuts->add("main", "Control+Numpad1", "shortcut:test");
    // Num Lock on changes what the keypad key types, not which key it is.
    press({}, kNumLock);
    expectOnlySecondFires({kControl}, 0, 87, "Control+Numpad1");
    press({}, kNumLock);
    press({}, kCapsLock);
    expectOnlySecondFires({kControl}, 0, 87, "Control+Numpad1");
    press({}, kCapsLock);

    // Modifiers let go before the key: the release still comes, once.
    received.clear();
    run("xdotool", {"keydown", "37", "keydown", "87", "keyup", "37", "keyup", "87"});
    EXPECT_TRUE(spinUntil([&] { return received.size() >= 2; }, std::chrono::seconds(20)));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["state"], "Pressed");
    EXPECT_EQ(received[1]["state"], "Released");

    // Other modifiers held: not this shortcut.
    shortcuts->add("main", "Control+Shift+KeyM", "shortcut:test");
    expectOnlySecondFires({kControl, kShift}, 87, 58, "Control+Shift+KeyM");
}

TEST_F(GlobalShortcutsUnderXvfb, EveryCodeThePagesRecordIsAKeyOfTheKeyboard) {
    // Every code the pages' web view reports for a key that is no modifier.
    const std::vector<std::string> codes = {"Escape",
                                            "Digit1",
                                            "Digit0",
                                            "Minus",
                                            "Equal",
                                            "Backspace",
                                            "Tab",
                                            "KeyQ",
                                            "KeyP",
                                            "BracketLeft",
                                            "BracketRight",
                                            "Enter",
                                            "KeyA",
                                            "KeyL",
                                            "Semicolon",
                                            "Quote",
                                            "Backquote",
                                            "Backslash",
                                            "KeyZ",
                                            "KeyM",
                                            "Comma",
                                            "Period",
                                            "Slash",
                                            "Space",
                                            "CapsLock",
                                            "F1",
                                            "F12",
                                            "F13",
                                            "F24",
                                            "NumLock",
                                            "ScrollLock",
                                            "Numpad0",
                                            "Numpad9",
                                            "NumpadMultiply",
                                            "NumpadSubtract",
                                            "NumpadAdd",
                                            "NumpadDecimal",
                                            "NumpadEnter",
                                            "NumpadDivide",
                                            "NumpadEqual",
                                            "NumpadComma",
                                            "IntlBackslash",
                                            "IntlRo",
                                            "IntlYen",
                                            "Convert",
                                            "NonConvert",
                                            "KanaMode",
                                            "Lang1",
                                            "Lang2",
                                            "PrintScreen",
                                            "Pause",
                                            "Insert",
                                            "Delete",
                                            "Home",
                                            "End",
                                            "PageUp",
                                            "PageDown",
                                            "ArrowUp",
                                            "ArrowDown",
                                            "ArrowLeft",
                                            "ArrowRight",
                                            "ContextMenu",
                                            "AudioVolumeMute",
                                            "AudioVolumeDown",
                                            "AudioVolumeUp",
                                            "MediaPlayPause",
                                            "MediaStop",
                                            "MediaTrackNext",
                                            "MediaTrackPrevious",
                                            "Eject",
                                            "LaunchApp1",
                                            "LaunchApp2",
                                            "LaunchMail",
                                            "LaunchMediaPlayer",
                                            "BrowserBack",
                                            "BrowserForward",
                                            "BrowserRefresh",
                                            "BrowserHome",
                                            "BrowserSearch",
                                            "BrowserFavorites",
                                            "BrowserStop",
                                            "WakeUp",
                                            "Again",
                                            "Props",
                                            "Undo",
                                            "Select",
                                            "Copy",
                                            "Open",
                                            "Paste",
                                            "Find",
                                            "Cut",
                                            "Help"};
    for (const std::string& code : codes) {
        EXPECT_NO_THROW(shortcuts->add("main", "Control+Alt+Shift+" + code, "shortcut:test")) << code;
        shortcuts->remove("main", "Control+Alt+Shift+" + code);
    }
    // Codes that name no key of their own are refused, and so is a second hold of one key.
    struct Refusal {
        std::string accelerator;
        std::string text;
    };
    shortcuts->add("main", "Control+KeyM", "shortcut:test");
    for (const Refusal& refusal : std::vector<Refusal>{
             {"Control+Unidentified", "invalid shortcut Control+Unidentified: unknown key Unidentified"},
             {"Control+OSLeft", "invalid shortcut Control+OSLeft: unknown key OSLeft"},
             {"Control+ShiftLeft", "invalid shortcut Control+ShiftLeft: unknown key ShiftLeft"},
             {"Control+Keym", "invalid shortcut Control+Keym: unknown key Keym"},
             {"Control+F0", "invalid shortcut Control+F0: unknown key F0"},
             {"Control+F25", "invalid shortcut Control+F25: unknown key F25"},
             {"Control+KeyM+Shift", "invalid shortcut Control+KeyM+Shift: the key must come last"},
             {"Ctrl+KeyM", "the shortcut Ctrl+KeyM is registered already"},
         }) {
        try {
            shortcuts->add("main", refusal.accelerator, "shortcut:test");
            ADD_FAILURE() << refusal.accelerator << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), refusal.text);
        }
    }
}

TEST_F(GlobalShortcutsUnderXvfb, AKeyAnotherClientHoldsIsRefusedAndLeavesNothingGrabbed) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // The other client holds the plain chord only, so some of ours would succeed.
    XGrabKey(other, 58, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    try {
        shortcuts->add("main", "Control+Shift+KeyM", "shortcut:test");
        ADD_FAILURE() << "a held key was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "the shortcut Control+Shift+KeyM is taken by another application");
    }
    XUngrabKey(other, 58, ControlMask | ShiftMask, DefaultRootWindow(other));
    XSync(other, False);
    // Nothing of the refused one stayed behind: the other client may take every variant.
    static bool refused = false;
    XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) {
        refused = true;
        return 0;
    });
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(Mod2Mask | LockMask)})
        XGrabKey(other, 58, ControlMask | ShiftMask | locks, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    EXPECT_FALSE(refused);
    XCloseDisplay(other);

    shortcuts->add("main", "Control+Shift+KeyM", "shortcut:test");
    expectOnlySecondFires({kControl, kShift}, 0, 58, "Control+Shift+KeyM");
}

TEST_F(GlobalShortcutsUnderXvfb, GrabsFollowAChangeOfTheKeyboardMapping) {
    shortcuts->add("main", "Control+KeyZ", "shortcut:test");
    shortcuts->add("main", "Control+Home", "shortcut:test");
    // A layout switch moves letters, not places.
    setLayout({"-layout", "de"});
    expectOnlySecondFires({kControl}, 29, 52, "Control+KeyZ");
    // Another key-code set moves the places to other keycodes: Home is 97 there, and the old
    // keycode 110 is no longer Home.
    setLayout({"-keycodes", "xfree86", "-layout", "us"});
    expectOnlySecondFires({kControl}, 110, 97, "Control+Home");
    setLayout({"-layout", "us"});
    expectOnlySecondFires({kControl}, 97, 110, "Control+Home");
}

} // namespace
} // namespace tolvek::app
