#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane {

// Paths named by the hub are outside input: before one becomes part of a local path it
// must stay inside the folder it is joined to.
namespace RepositoryPath {

// A "/"-separated relative path whose every component is a real name: not empty, not "."
// or "..", no backslash, no control character (and not absolute).
bool isSafe(std::string_view path);

// folder / path when the path is safe; nothing otherwise.
std::optional<std::filesystem::path> join(const std::filesystem::path& folder, std::string_view path);

} // namespace RepositoryPath

} // namespace kelvane
