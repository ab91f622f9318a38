#include "app/services/shortcuts/GlobalShortcuts.h"

#include "app/services/shortcuts/Accelerator.h"

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstring>
#include <stdexcept>

namespace tolvek::app {

struct GlobalShortcuts::Grab {
    std::string window;
    std::string accelerator;
    std::string event;
    Accelerator parsed;
    // What is grabbed now: keycode 0 when nothing is (the keyboard lost the key).
    unsigned keycode = 0;
    unsigned modifiers = 0;
    unsigned numLockMask = 0;
    bool down = false;
};

namespace {

Display* xDisplay(void* display) { return static_cast<Display*>(display); }

// The modifier bit that carries `keysym` in the keyboard's modifier map, or `fallback`.
unsigned modifierFor(Display* display, KeySym keysym, unsigned fallback) {
    XModifierKeymap* map = XGetModifierMapping(display);
    KeyCode code = XKeysymToKeycode(display, keysym);
    unsigned mask = 0;
    for (int modifier = 0; map && code && modifier < 8 && !mask; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == code) mask = 1u << modifier;
        }
    }
    if (map) XFreeModifiermap(map);
    return mask ? mask : fallback;
}

bool sameName(const char* name, const std::string& wanted) {
    return std::strncmp(name, wanted.c_str(), XkbKeyNameLength) == 0 && wanted.size() <= XkbKeyNameLength;
}

// The keycode of the key named `name` (directly or through an alias) in the keyboard's
// current key-code set, or 0 when the keyboard has no such key.
unsigned keycodeNamed(Display* display, const std::string& name) {
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!keyboard) return 0;
    unsigned found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names && keyboard->names->keys) {
        std::string real = name;
        for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
            if (sameName(keyboard->names->key_aliases[i].alias, name))
                real.assign(keyboard->names->key_aliases[i].real, strnlen(keyboard->names->key_aliases[i].real, XkbKeyNameLength));
        }
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code) {
            if (sameName(keyboard->names->keys[code].name, real)) found = unsigned(code);
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

} // namespace

GlobalShortcuts::GlobalShortcuts(Notify notify) : notify_(std::move(notify)) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_ = gdk_x11_display_get_xdisplay(display);
    Bool supported = False;
    // A held key then repeats presses only, so its release is the real one.
    XkbSetDetectableAutoRepeat(xDisplay(display_), True, &supported);
    readModifiers();
    gdk_window_add_filter(nullptr, &GlobalShortcuts::filter, this);
    keymap_ = gdk_keymap_get_for_display(display);
    keysChangedHandler_ = g_signal_connect(keymap_, "keys-changed", G_CALLBACK(&GlobalShortcuts::keysChanged), this);
}

GlobalShortcuts::~GlobalShortcuts() {
    if (!display_) return;
    g_signal_handler_disconnect(keymap_, keysChangedHandler_);
    gdk_window_remove_filter(nullptr, &GlobalShortcuts::filter, this);
    for (Grab& grab : grabs_) ungrab(grab);
}

void GlobalShortcuts::readModifiers() {
    Display* display = xDisplay(display_);
    superMask_ = modifierFor(display, XK_Super_L, Mod4Mask);
    altMask_ = modifierFor(display, XK_Alt_L, Mod1Mask);
    numLockMask_ = modifierFor(display, XK_Num_Lock, Mod2Mask);
}

void GlobalShortcuts::add(const std::string& window, const std::string& accelerator, const std::string& event) {
    if (!display_) throw std::runtime_error("global shortcuts need an X11 display");
    Grab grab;
    try {
        grab.parsed = Accelerator::parse(accelerator);
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(error.what());
    }
    grab.window = window;
    grab.accelerator = accelerator;
    grab.event = event;
    const Accelerator& parsed = grab.parsed;
    for (const Grab& existing : grabs_) {
        const Accelerator& other = existing.parsed;
        if (other.keyName == parsed.keyName && other.super == parsed.super && other.control == parsed.control &&
            other.alt == parsed.alt && other.shift == parsed.shift)
            throw std::runtime_error("the shortcut " + accelerator + " is registered already");
    }
    if (keycodeNamed(xDisplay(display_), parsed.keyName) == 0)
        throw std::runtime_error("the keyboard has no key for the shortcut " + accelerator);
    if (!grabKeys(grab)) throw std::runtime_error("the shortcut " + accelerator + " is taken by another application");
    grabs_.push_back(std::move(grab));
}

bool GlobalShortcuts::grabKeys(Grab& grab) {
    Display* display = xDisplay(display_);
    unsigned keycode = keycodeNamed(display, grab.parsed.keyName);
    // Keycode 0 would grab every key.
    if (keycode == 0) return false;
    grab.keycode = keycode;
    grab.modifiers = (grab.parsed.super ? superMask_ : 0) | (grab.parsed.control ? ControlMask : 0) |
                     (grab.parsed.alt ? altMask_ : 0) | (grab.parsed.shift ? ShiftMask : 0);
    grab.numLockMask = numLockMask_;
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    for (unsigned locks : {0u, unsigned(LockMask), grab.numLockMask, grab.numLockMask | LockMask})
        XGrabKey(display, int(grab.keycode), grab.modifiers | locks, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(gdkDisplay) != 0) {
        ungrab(grab);
        return false;
    }
    return true;
}

void GlobalShortcuts::ungrab(Grab& grab) {
    if (grab.keycode == 0) return;
    Display* display = xDisplay(display_);
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    for (unsigned locks : {0u, unsigned(LockMask), grab.numLockMask, grab.numLockMask | LockMask})
        XUngrabKey(display, int(grab.keycode), grab.modifiers | locks, DefaultRootWindow(display));
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    // At once, not at the next turn of the main loop: the key is free for others now.
    XFlush(display);
    // A key held now keeps its report of the release: the grab the press made lasts until then.
    grab.keycode = 0;
}

void GlobalShortcuts::keysChanged(GdkKeymap*, gpointer self) {
    // A new key-code set or modifier map moves keys and modifier bits: every grab is made
    // again from the accelerator, so none stays on a key or bit that now means something
    // else. A key the keyboard lost waits, still registered, for a mapping that has it.
    auto* shortcuts = static_cast<GlobalShortcuts*>(self);
    for (Grab& grab : shortcuts->grabs_) shortcuts->ungrab(grab);
    shortcuts->readModifiers();
    for (Grab& grab : shortcuts->grabs_) shortcuts->grabKeys(grab);
}

void GlobalShortcuts::remove(const std::string& window, const std::string& accelerator) {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        if (it->window == window && it->accelerator == accelerator) {
            ungrab(*it);
            grabs_.erase(it);
            return;
        }
    }
}

void GlobalShortcuts::removeAll(const std::string& window) {
    for (auto it = grabs_.begin(); it != grabs_.end();) {
        if (it->window == window) {
            ungrab(*it);
            it = grabs_.erase(it);
        } else {
            ++it;
        }
    }
}

GdkFilterReturn GlobalShortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* shortcuts = static_cast<GlobalShortcuts*>(self);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    unsigned relevant = (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~shortcuts->numLockMask_;
    for (Grab& grab : shortcuts->grabs_) {
        if (grab.keycode == 0 || grab.keycode != key.keycode) continue;
        if (event->type == KeyPress && (key.state & relevant) == grab.modifiers) {
            grab.down = true;
            shortcuts->notify_(grab.window, grab.event, {{"shortcut", grab.accelerator}, {"state", "Pressed"}});
            return GDK_FILTER_REMOVE;
        }
        // The release counts whatever modifiers are still held by then.
        if (event->type == KeyRelease && grab.down) {
            grab.down = false;
            shortcuts->notify_(grab.window, grab.event, {{"shortcut", grab.accelerator}, {"state", "Released"}});
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

} // namespace tolvek::app
