/*
 * Cuts a text at each delimiter into views that copy nothing, so the parts are valid only while
 * the original characters live.
 */
#include "app/services/SplitText.h"

namespace tolvek::app {

std::vector<std::string_view> splitText(std::string_view text, char delimiter) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            // After a trailing delimiter `start` equals the size, where substr still gives an
            // empty part: "a/" becomes "a" and "".
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace tolvek::app
