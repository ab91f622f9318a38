/*
 * Builds one refusal text for paths that are not UTF-8; the throwing checks reuse it, so their
 * wording stays the same.
 */
#include "engine/Utf8Path.h"

#include "platform/text/Utf8.h"

#include <stdexcept>

namespace tolvek::engine {

std::optional<std::string> utf8PathRefusal(const std::string& role, const std::string& path) {
    if (text::isValidUtf8(path)) return std::nullopt;
    return "the " + role + " \"" + text::escapeInvalidUtf8(path) +
           "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8";
}

void requireUtf8Path(const std::string& role, const std::string& path) {
    if (auto refusal = utf8PathRefusal(role, path)) throw std::runtime_error(*refusal);
}

void requireFolderPath(const std::string& role, const std::string& path) {
    // Emptiness needs its own test, and comes first, because an empty string is valid UTF-8 and
    // would pass the check below.
    if (path.empty()) throw std::runtime_error("the " + role + " is an empty path; name a folder");
    requireUtf8Path(role, path);
}

} // namespace tolvek::engine
