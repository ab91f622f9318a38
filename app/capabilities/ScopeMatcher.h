#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::app::ScopeMatcher {

// How the last component of a path is treated: `follow` resolves it when it is a symbolic
// link (reading or writing through it reaches the target); `link` keeps it (lstat, remove
// and rename act on the link itself).
enum class LastComponent { follow, link };

// The path as the system would reach it: absolute, no "." or "..", no symbolic link in any
// component (links are resolved, also dangling ones, so a write through a link is judged
// where it lands). Components that do not exist are taken as written. Nothing for a
// relative path or a link loop.
std::optional<std::string> canonicalize(std::string_view path, LastComponent last = LastComponent::follow);

// A path pattern: "*" matches within one component, "**" (a whole component) any number
// of components, "?" one character. The literal leading part of the pattern is
// canonicalised like a path, so a scope folder that is itself a link still matches.
bool matchesPath(std::string_view pattern, std::string_view canonicalPath);

// A URL pattern: "*" matches any remainder, "/" included; everything else literally.
bool matchesUrl(std::string_view pattern, std::string_view url);

} // namespace tolvek::app::ScopeMatcher
