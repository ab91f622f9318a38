/*
 * Derives the snake_case key for a field name, looking at the character on each side of a capital
 * to decide whether a new word starts there.
 */
#include "engine/Protocol/EventCoding.h"

#include "platform/text/AsciiText.h"

#include <cctype>

namespace tolvek::protocol {

std::string EventEncoder::snakeCase(std::string_view key) {
    bool hasUpper = false;
    for (char c : key)
        if (std::isupper(static_cast<unsigned char>(c))) hasUpper = true;
    if (!hasUpper) return std::string(key);

    auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
    auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
    auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };

    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (i > 0 && isUpper(c)) {
            char prev = key[i - 1];
            bool nextLower = i + 1 < key.size() && isLower(key[i + 1]);
            // "modelURLPath" becomes "model_url_path": U follows a lower-case letter, R and L are
            // each followed by another capital, and P follows a capital but precedes a lower-case
            // letter.
            bool boundary = isLower(prev) || isDigit(prev) || (isUpper(prev) && nextLower);
            if (boundary && !out.empty() && out.back() != '_') out += '_';
        }
        out += tolvek::text::lowercased(c);
    }
    return out;
}

} // namespace tolvek::protocol
