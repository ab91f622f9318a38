#pragma once

#include <string>

namespace tolvek::app {

// A shortcut as the pages write it: modifiers ("Super", "Control", "Alt", "Shift") and a
// key named by its KeyboardEvent code ("KeyM", "Digit1", "F5", "Space", ...), joined by
// "+", e.g. "Super+Shift+KeyM".
//
// A code names a place on the keyboard, not a character: "KeyZ" is the key left of "KeyX"
// whether the layout prints Z, Y (German) or W (French) on it. So the key is kept as the
// X keyboard's name of that place, and the shortcut fires on the key the user pressed when
// recording it, under any layout and after any layout switch.
struct Accelerator {
    bool super = false;
    bool control = false;
    bool alt = false;
    bool shift = false;
    std::string keyName; // the X keyboard's name of the key's place, e.g. "AB07" for KeyM

    // Throws std::invalid_argument naming what is not understood.
    static Accelerator parse(const std::string& text);
};

} // namespace tolvek::app
