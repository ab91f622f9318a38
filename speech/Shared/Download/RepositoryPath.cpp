/*
 * Checks a "/"-separated path one component at a time and joins it to a local folder only if every
 * component passes.
 */
#include "speech/Shared/Download/RepositoryPath.h"

namespace kelvane::RepositoryPath {

bool isSafe(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // Read as unsigned, bytes of 0x80 and above pass; as signed char they would be negative and
    // fail the first test.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The empty test also turns down "a//b" and "a/".
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<std::filesystem::path> join(const std::filesystem::path& folder, std::string_view path) {
    // This must come first, since operator/ discards the folder when the right side is absolute.
    if (!isSafe(path)) return std::nullopt;
    return folder / std::filesystem::path(std::string(path));
}

} // namespace kelvane::RepositoryPath
