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
// matter. Main thread only.
class GlobalShortcuts {
public:
    using Notify = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;

    explicit GlobalShortcuts(Notify notify);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Throws std::runtime_error when the shortcut is malformed, registered already, or
    // taken by another application.
    void add(const std::string& window, const std::string& accelerator, const std::string& event);
    // Nothing happens for a shortcut that is not registered.
    void remove(const std::string& window, const std::string& accelerator);
    void removeAll(const std::string& window);

    struct Grab;

private:
    void ungrab(const Grab& grab);
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    Notify notify_;
    void* display_ = nullptr; // the X display, when there is one
    unsigned superMask_ = 0;
    unsigned numLockMask_ = 0;
    std::vector<Grab> grabs_;
};

} // namespace tolvek::app
