/*
 * Works on path text alone, so links are not followed and ".." simply drops the component before
 * it. Joining ends in normalisation, while the functions that take a path apart work on the text
 * as given.
 */
#include "app/services/paths/PosixPath.h"

#include "app/services/SplitText.h"

namespace tolvek::app::PosixPath {

namespace {

// Stops at one character, so the root "/" stays whole.
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

} // namespace

std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    bool absolute = path.front() == '/';
    bool trailing = path.back() == '/';
    std::vector<std::string_view> kept;
    for (std::string_view part : splitText(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // "a/../b" gives "b" and "/../b" gives "/b", but "../../b" keeps both: a leading ".."
            // in a relative path has nothing to cancel.
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else if (!absolute) kept.push_back(part);
            continue;
        }
        kept.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    if (out.empty()) out.push_back('.');
    // "a/b/" keeps its slash and "a/../" becomes "./", while "/" is not doubled.
    if (trailing && out.back() != '/') out += '/';
    return out;
}

// A later part starting with "/" does not restart the path: "a" and "/b" give "a/b".
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

// "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".".
std::string dirname(std::string_view path) {
    if (path.empty()) return ".";
    std::string_view trimmed = withoutTrailingSlashes(path);
    size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(trimmed.substr(0, slash));
}

// Strips every trailing slash, unlike the helper above, so "/" gives "".
std::string basename(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extname(std::string_view path) {
    std::string name = basename(path);
    size_t dot = name.rfind('.');
    // "a.tar.gz" gives "gz"; ".profile" has its only dot at 0 and gives "".
    if (dot == std::string::npos || dot == 0) return "";
    return name.substr(dot + 1);
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

} // namespace tolvek::app::PosixPath
