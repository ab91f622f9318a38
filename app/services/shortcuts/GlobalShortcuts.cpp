#include "app/services/shortcuts/GlobalShortcuts.h"

#include "app/services/shortcuts/Accelerator.h"

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <stdexcept>

namespace tolvek::app {

struct GlobalShortcuts::Grab {
    std::string window;
    std::string accelerator;
    std::string event;
    unsigned keycode = 0;
    unsigned modifiers = 0;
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

} // namespace

GlobalShortcuts::GlobalShortcuts(Notify notify) : notify_(std::move(notify)) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_ = gdk_x11_display_get_xdisplay(display);
    Bool supported = False;
    // A held key then repeats presses only, so its release is the real one.
    XkbSetDetectableAutoRepeat(xDisplay(display_), True, &supported);
    superMask_ = modifierFor(xDisplay(display_), XK_Super_L, Mod4Mask);
    numLockMask_ = modifierFor(xDisplay(display_), XK_Num_Lock, Mod2Mask);
    gdk_window_add_filter(nullptr, &GlobalShortcuts::filter, this);
}

GlobalShortcuts::~GlobalShortcuts() {
    if (!display_) return;
    gdk_window_remove_filter(nullptr, &GlobalShortcuts::filter, this);
    for (const Grab& grab : grabs_) ungrab(grab);
    XFlush(xDisplay(display_));
}

void GlobalShortcuts::add(const std::string& window, const std::string& accelerator, const std::string& event) {
    if (!display_) throw std::runtime_error("global shortcuts need an X11 display");
    Accelerator parsed;
    try {
        parsed = Accelerator::parse(accelerator);
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(error.what());
    }
    Display* display = xDisplay(display_);
    Grab grab;
    grab.window = window;
    grab.accelerator = accelerator;
    grab.event = event;
    grab.keycode = XKeysymToKeycode(display, parsed.keysym);
    if (grab.keycode == 0) throw std::runtime_error("the keyboard has no key for the shortcut " + accelerator);
    grab.modifiers = (parsed.super ? superMask_ : 0) | (parsed.control ? ControlMask : 0) | (parsed.alt ? Mod1Mask : 0) |
                     (parsed.shift ? ShiftMask : 0);
    for (const Grab& existing : grabs_) {
        if (existing.keycode == grab.keycode && existing.modifiers == grab.modifiers)
            throw std::runtime_error("the shortcut " + accelerator + " is registered already");
    }
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    for (unsigned locks : {0u, unsigned(LockMask), numLockMask_, numLockMask_ | LockMask})
        XGrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | locks, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(gdkDisplay) != 0) {
        ungrab(grab);
        throw std::runtime_error("the shortcut " + accelerator + " is taken by another application");
    }
    grabs_.push_back(std::move(grab));
}

void GlobalShortcuts::ungrab(const Grab& grab) {
    Display* display = xDisplay(display_);
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdkDisplay);
    for (unsigned locks : {0u, unsigned(LockMask), numLockMask_, numLockMask_ | LockMask})
        XUngrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | locks, DefaultRootWindow(display));
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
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
        if (grab.keycode != key.keycode) continue;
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
