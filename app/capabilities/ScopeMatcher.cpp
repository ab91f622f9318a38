/*
 * Decides whether a path or URL falls under a scope pattern. canonicalize walks a path component
 * by component, replacing links with their targets; matchesPath does the same to the literal head
 * of its pattern and then compares both sides as component lists, backtracking over wildcards. The
 * path given to matchesPath must already have been through canonicalize, as it is only split
 * there. URLs are compared as plain text, without any normalising.
 */
#include "app/capabilities/ScopeMatcher.h"

#include "app/services/SplitText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace tolvek::app::ScopeMatcher {

namespace {

// The 41st link in one path ends the walk, so a link that points to itself cannot keep it going
// for ever.
constexpr int maxLinkHops = 40;

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    for (std::string_view part : splitText(path, '/')) {
        if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    return parts;
}

// The root is its own parent, so ".." cannot climb above it.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& base, const std::string& name) { return base == "/" ? "/" + name : base + "/" + name; }

std::optional<std::string> readLink(const std::string& path) {
    std::string target(4096, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    // A full buffer may hold a cut-off target, so it counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    return target;
}

bool hasWildcard(std::string_view component) { return component.find_first_of("*?") != std::string_view::npos; }

// One component against one pattern component, "*" and "?" never crossing "/".
bool matchesComponent(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the latest "*" takes one more character and the rest is tried again:
            // for "*.md" on "a.b.md" it grows from "" to "a.b" before ".md" fits.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matchesComponents(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& path, size_t t) {
    if (p == pattern.size()) return t == path.size();
    if (pattern[p] == "**") {
        for (size_t skip = t; skip <= path.size(); ++skip) {
            if (matchesComponents(pattern, p + 1, path, skip)) return true;
        }
        return false;
    }
    return t < path.size() && matchesComponent(pattern[p], path[t]) && matchesComponents(pattern, p + 1, path, t + 1);
}

} // namespace

std::optional<std::string> canonicalize(std::string_view path, LastComponent last) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::deque<std::string> pending;
    for (std::string& part : components(path)) pending.push_back(std::move(part));
    std::string current = "/";
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            // Links before this point are already resolved: with /a/l linking to /b/c, "/a/l/../x"
            // gives "/b/x", not "/a/x".
            current = parentOf(current);
            continue;
        }
        std::string candidate = joined(current, name);
        if (pending.empty() && last == LastComponent::link) {
            current = candidate;
            break;
        }
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            std::optional<std::string> target = readLink(candidate);
            if (!target || ++hops > maxLinkHops) return std::nullopt;
            // A relative target goes on from current, which is still the folder holding the link.
            if (target->front() == '/') current.assign(1, '/');
            std::vector<std::string> targetParts = components(*target);
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            continue;
        }
        current = candidate;
    }
    return current;
}

bool matchesPath(std::string_view pattern, std::string_view canonicalPath) {
    if (pattern.empty() || pattern.front() != '/') return false;
    std::vector<std::string> parts = components(pattern);
    std::string literal;
    size_t firstWild = 0;
    while (firstWild < parts.size() && !hasWildcard(parts[firstWild])) {
        if (parts[firstWild] == "..") return false;
        literal += "/" + parts[firstWild];
        ++firstWild;
    }
    std::optional<std::string> base = canonicalize(literal.empty() ? "/" : literal);
    if (!base) return false;
    std::vector<std::string> resolved = components(*base);
    // Only the head was resolved; the components from the first wildcard on are added back
    // unchanged.
    resolved.insert(resolved.end(), parts.begin() + static_cast<std::ptrdiff_t>(firstWild), parts.end());
    return matchesComponents(resolved, 0, components(canonicalPath), 0);
}

bool matchesUrl(std::string_view pattern, std::string_view url) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == url;
    // Only a trailing "*" is meaningful in the URL scopes; any other is taken literally.
    if (star + 1 != pattern.size()) return pattern == url;
    // "mailto:*" compares the first 7 characters; a shorter URL gives a shorter piece and fails.
    return url.substr(0, star) == pattern.substr(0, star);
}

} // namespace tolvek::app::ScopeMatcher
