/*
 * Turns a shortcut's text into modifier flags and the X keyboard's name of the key's place. The
 * parser splits the text at "+", sets a flag for each modifier word and takes the one other part
 * as the key code. That code is translated by rule for letters, digits, keypad digits and function
 * keys, and by a table for the rest. An empty name stands for an unknown code inside, and the
 * parser turns it into an exception.
 */
#include "app/services/shortcuts/Accelerator.h"

#include "app/services/SplitText.h"

#include <map>
#include <stdexcept>

namespace tolvek::app {

namespace {

// Two digits, as the X keyboard numbers the keys of a row and the function keys.
std::string twoDigits(int number) { return std::string(1, char('0' + number / 10)) + char('0' + number % 10); }

// The X keyboard's name of the place `code` names, or "" for a code that names none. The
// names are those of the standard key-code sets: every code the pages' web view reports for
// a key that is not a modifier has one here.
std::string keyNameOf(const std::string& code) {
    // Each string lists a row from left to right, so a character's index plus 1 is its place
    // number. "1234567890" ends in 0 because that key stands tenth: "Digit1" gives AE01 and
    // "Digit0" AE10.
    static const std::string rowE = "1234567890", rowD = "QWERTYUIOP", rowC = "ASDFGHJKL", rowB = "ZXCVBNM";
    if (code.size() == 4 && code.compare(0, 3, "Key") == 0) {
        // Looks for the letter row by row: M has index 6 in the bottom row, so "KeyM" gives AB07,
        // and "KeyA" gives AC01. A lower-case letter is in none of the rows and yields no name.
        for (const auto& [row, letters] : {std::pair{"AD", &rowD}, std::pair{"AC", &rowC}, std::pair{"AB", &rowB}}) {
            size_t at = letters->find(code[3]);
            if (at != std::string::npos) return row + twoDigits(int(at) + 1);
        }
        return "";
    }
    if (code.size() == 6 && code.compare(0, 5, "Digit") == 0 && code[5] >= '0' && code[5] <= '9')
        return "AE" + twoDigits(int(rowE.find(code[5])) + 1);
    // Keypad names carry the digit itself, not a two-digit place: "Numpad7" gives KP7.
    if (code.size() == 7 && code.compare(0, 6, "Numpad") == 0 && code[6] >= '0' && code[6] <= '9') return std::string("KP") + code[6];
    // Takes F1 to F24, padded to two digits: "F5" gives FK05. A leading zero as in "F05" fails
    // this test, falls through to the table and is not found there either.
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0') {
        int number = 0;
        for (size_t i = 1; i < code.size(); ++i) {
            // Anything but digits after the F is no function key; the table below has no code this
            // short that begins with F.
            if (code[i] < '0' || code[i] > '9') return "";
            number = number * 10 + (code[i] - '0');
        }
        return number >= 1 && number <= 24 ? "FK" + twoDigits(number) : "";
    }
    static const std::map<std::string, std::string> named = {
        // The main block.
        {"Escape", "ESC"},
        {"Minus", "AE11"},
        {"Equal", "AE12"},
        {"Backspace", "BKSP"},
        {"Tab", "TAB"},
        {"BracketLeft", "AD11"},
        {"BracketRight", "AD12"},
        {"Enter", "RTRN"},
        {"Semicolon", "AC10"},
        {"Quote", "AC11"},
        {"Backquote", "TLDE"},
        {"Backslash", "BKSL"},
        {"Comma", "AB08"},
        {"Period", "AB09"},
        {"Slash", "AB10"},
        {"Space", "SPCE"},
        {"CapsLock", "CAPS"},
        {"ContextMenu", "COMP"},
        // The keys some national keyboards add: left of Z (ISO), the Japanese and Korean ones.
        {"IntlBackslash", "LSGT"},
        {"IntlRo", "AB11"},
        {"IntlYen", "AE13"},
        {"Convert", "HENK"},
        {"NonConvert", "MUHE"},
        {"KanaMode", "HKTG"},
        {"Lang1", "HNGL"},
        {"Lang2", "HJCV"},
        // Above and beside the arrows.
        {"PrintScreen", "PRSC"},
        {"ScrollLock", "SCLK"},
        {"Pause", "PAUS"},
        {"Insert", "INS"},
        {"Delete", "DELE"},
        {"Home", "HOME"},
        {"End", "END"},
        {"PageUp", "PGUP"},
        {"PageDown", "PGDN"},
        {"ArrowUp", "UP"},
        {"ArrowDown", "DOWN"},
        {"ArrowLeft", "LEFT"},
        {"ArrowRight", "RGHT"},
        // The keypad.
        {"NumLock", "NMLK"},
        {"NumpadDivide", "KPDV"},
        {"NumpadMultiply", "KPMU"},
        {"NumpadSubtract", "KPSU"},
        {"NumpadAdd", "KPAD"},
        {"NumpadEnter", "KPEN"},
        {"NumpadDecimal", "KPDL"},
        {"NumpadEqual", "KPEQ"},
        {"NumpadComma", "I129"},
        // Media, application and editing keys.
        {"AudioVolumeMute", "MUTE"},
        {"AudioVolumeDown", "VOL-"},
        {"AudioVolumeUp", "VOL+"},
        {"MediaPlayPause", "I172"},
        {"MediaStop", "I174"},
        {"MediaTrackNext", "I171"},
        {"MediaTrackPrevious", "I173"},
        {"Eject", "I169"},
        {"LaunchApp1", "I152"},
        {"LaunchApp2", "I148"},
        {"LaunchMail", "I163"},
        {"LaunchMediaPlayer", "I179"},
        {"BrowserBack", "I166"},
        {"BrowserForward", "I167"},
        {"BrowserRefresh", "I181"},
        {"BrowserHome", "I180"},
        {"BrowserSearch", "I225"},
        {"BrowserFavorites", "I164"},
        {"BrowserStop", "STOP"},
        {"WakeUp", "I151"},
        {"Again", "AGAI"},
        {"Props", "PROP"},
        {"Undo", "UNDO"},
        {"Select", "FRNT"},
        {"Copy", "COPY"},
        {"Open", "OPEN"},
        {"Paste", "PAST"},
        {"Find", "FIND"},
        {"Cut", "CUT"},
        {"Help", "HELP"},
    };
    // The match is exact, including case. Codes of modifier keys such as "ShiftLeft" are not in
    // the table, so they cannot serve as a shortcut's key.
    auto it = named.find(code);
    return it == named.end() ? "" : it->second;
}

} // namespace

// "Super+Shift+KeyM" sets super and shift and gives AB07. Modifiers may come in any order, and
// repeating one changes nothing.
Accelerator Accelerator::parse(const std::string& text) {
    Accelerator accelerator;
    std::string key;
    for (std::string_view part : splitText(text, '+')) {
        // Reached when a part follows the key, whether a modifier or a second key: "KeyM+Shift"
        // and "KeyA+KeyB" both fail here.
        if (!key.empty()) throw std::invalid_argument("invalid shortcut " + text + ": the key must come last");
        // The words are compared exactly, so "shift" is taken for a key and ends as an unknown
        // one.
        if (part == "Super" || part == "Meta" || part == "Command") accelerator.super = true;
        else if (part == "Control" || part == "Ctrl") accelerator.control = true;
        else if (part == "Alt" || part == "Option") accelerator.alt = true;
        else if (part == "Shift") accelerator.shift = true;
        else key = part;
    }
    // Also catches a text of modifiers alone: the key is then still empty, has no name, and the
    // message says "(none)".
    accelerator.keyName = keyNameOf(key);
    if (accelerator.keyName.empty())
        throw std::invalid_argument("invalid shortcut " + text + ": unknown key " + (key.empty() ? "(none)" : key));
    return accelerator;
}

} // namespace tolvek::app
