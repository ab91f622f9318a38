#pragma once

#include <string>

namespace tolvek::app {

// A shortcut as the pages write it: modifiers ("Super", "Control", "Alt", "Shift") and a
// key named by its KeyboardEvent code ("KeyM", "Digit1", "F5", "Space", ...), joined by
// "+", e.g. "Super+Shift+KeyM".
struct Accelerator {
    bool super = false;
    bool control = false;
    bool alt = false;
    bool shift = false;
    unsigned long keysym = 0; // the X key symbol of the key on a US layout

    // Throws std::invalid_argument naming what is not understood.
    static Accelerator parse(const std::string& text);
};

} // namespace tolvek::app
