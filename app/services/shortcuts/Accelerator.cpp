#include "app/services/shortcuts/Accelerator.h"

#include "app/services/SplitText.h"

#include <X11/keysym.h>

#include <map>
#include <stdexcept>

namespace tolvek::app {

namespace {

unsigned long keysymOf(const std::string& code) {
    if (code.size() == 4 && code.compare(0, 3, "Key") == 0 && code[3] >= 'A' && code[3] <= 'Z')
        return XK_a + static_cast<unsigned long>(code[3] - 'A');
    if (code.size() == 6 && code.compare(0, 5, "Digit") == 0 && code[5] >= '0' && code[5] <= '9')
        return XK_0 + static_cast<unsigned long>(code[5] - '0');
    if (code.size() == 7 && code.compare(0, 6, "Numpad") == 0 && code[6] >= '0' && code[6] <= '9')
        return XK_KP_0 + static_cast<unsigned long>(code[6] - '0');
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int number = 0;
        for (size_t i = 1; i < code.size(); ++i) {
            if (code[i] < '0' || code[i] > '9') return 0;
            number = number * 10 + (code[i] - '0');
        }
        return number >= 1 && number <= 24 ? XK_F1 + static_cast<unsigned long>(number - 1) : 0;
    }
    static const std::map<std::string, unsigned long> named = {{"Space", XK_space},
                                                               {"Enter", XK_Return},
                                                               {"Escape", XK_Escape},
                                                               {"Backspace", XK_BackSpace},
                                                               {"Tab", XK_Tab},
                                                               {"Minus", XK_minus},
                                                               {"Equal", XK_equal},
                                                               {"BracketLeft", XK_bracketleft},
                                                               {"BracketRight", XK_bracketright},
                                                               {"Backslash", XK_backslash},
                                                               {"Semicolon", XK_semicolon},
                                                               {"Quote", XK_apostrophe},
                                                               {"Backquote", XK_grave},
                                                               {"Comma", XK_comma},
                                                               {"Period", XK_period},
                                                               {"Slash", XK_slash},
                                                               {"ArrowUp", XK_Up},
                                                               {"ArrowDown", XK_Down},
                                                               {"ArrowLeft", XK_Left},
                                                               {"ArrowRight", XK_Right},
                                                               {"Home", XK_Home},
                                                               {"End", XK_End},
                                                               {"PageUp", XK_Prior},
                                                               {"PageDown", XK_Next},
                                                               {"Insert", XK_Insert},
                                                               {"Delete", XK_Delete},
                                                               {"PrintScreen", XK_Print},
                                                               {"ScrollLock", XK_Scroll_Lock},
                                                               {"Pause", XK_Pause},
                                                               {"NumpadAdd", XK_KP_Add},
                                                               {"NumpadSubtract", XK_KP_Subtract},
                                                               {"NumpadMultiply", XK_KP_Multiply},
                                                               {"NumpadDivide", XK_KP_Divide},
                                                               {"NumpadDecimal", XK_KP_Decimal},
                                                               {"NumpadEnter", XK_KP_Enter}};
    auto it = named.find(code);
    return it == named.end() ? 0 : it->second;
}

} // namespace

Accelerator Accelerator::parse(const std::string& text) {
    Accelerator accelerator;
    std::string key;
    for (std::string_view part : splitText(text, '+')) {
        if (!key.empty()) throw std::invalid_argument("invalid shortcut " + text + ": the key must come last");
        if (part == "Super" || part == "Meta" || part == "Command") accelerator.super = true;
        else if (part == "Control" || part == "Ctrl") accelerator.control = true;
        else if (part == "Alt" || part == "Option") accelerator.alt = true;
        else if (part == "Shift") accelerator.shift = true;
        else key = part;
    }
    accelerator.keysym = keysymOf(key);
    if (accelerator.keysym == 0)
        throw std::invalid_argument("invalid shortcut " + text + ": unknown key " + (key.empty() ? "(none)" : key));
    return accelerator;
}

} // namespace tolvek::app
