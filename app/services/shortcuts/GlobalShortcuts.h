#pragma once

#include <gdk/gdk.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tolvek::app {

// System-wide shortcuts through a key grab on the X root window. A registered shortcut
// reaches its window as the named event with {shortcut, state: "Pressed" | "Released"};
// a held key repeats "Pressed" and ends with one "Released". Caps Lock and Num Lock do not
// matter. The key is the one at the place the accelerator's code names, whatever the
// layout; when the keyboard's mapping changes the grabs follow it. Main thread only.
class GlobalShortcuts {
public:
    using Notify = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;

    explicit GlobalShortcuts(Notify notify);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Throws std::runtime_error when the shortcut is malformed, its key is not on the
    // keyboard, it is registered already, or another application holds it.
    void add(const std::string& window, const std::string& accelerator, const std::string& event);
    // Nothing happens for a shortcut that is not registered.
    void remove(const std::string& window, const std::string& accelerator);
    void removeAll(const std::string& window);

    struct Grab;

private:
    void readModifiers();
    // Grabs the grab's key as the keyboard maps it now; false when the key is missing or
    // another client holds it, and then nothing of it stays grabbed.
    bool grabKeys(Grab& grab);
    void ungrab(Grab& grab);
    static void keysChanged(GdkKeymap* keymap, gpointer self);
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    Notify notify_;
    void* display_ = nullptr; // the X display, when there is one
    GdkKeymap* keymap_ = nullptr;
    gulong keysChangedHandler_ = 0;
    unsigned superMask_ = 0;
    unsigned altMask_ = 0;
    unsigned numLockMask_ = 0;
    std::vector<Grab> grabs_;
};

} // namespace tolvek::app
