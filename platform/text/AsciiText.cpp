/*
 * Changes ASCII case and trims; the case functions return new strings, while trimmed() returns a
 * view into the caller's text.
 */
#include "platform/text/AsciiText.h"

namespace tolvek::text {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowercased(c);
    return out;
}

std::string uppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = uppercased(c);
    return out;
}

std::string_view trimmed(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    // Empty or wholly trimmed text ends here, so the search for the last kept character below
    // succeeds.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

} // namespace tolvek::text
