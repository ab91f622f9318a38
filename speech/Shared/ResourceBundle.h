#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kelvane::ResourceBundle {

// The package's resource folder "Kelvane_Kelvane.bundle", looked up once per process
// beside the running program. Throws std::runtime_error("unable to find bundle named
// Kelvane_Kelvane") when it is not there (every call, without a second lookup).
const std::filesystem::path& module();

// The first candidate folder that holds a "Kelvane_Kelvane.bundle" folder; absent
// candidates are skipped.
std::optional<std::filesystem::path> find(const std::vector<std::optional<std::filesystem::path>>& candidates);

} // namespace kelvane::ResourceBundle
