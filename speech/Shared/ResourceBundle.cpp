#include "speech/Shared/ResourceBundle.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace kelvane::ResourceBundle {

namespace {

constexpr const char* kBundleFolder = "Kelvane_Kelvane.bundle";

// The program's own folder. A program here is a single file, so its resource folder, the
// folder of the code that asks, and the program's folder are all this one.
std::optional<std::filesystem::path> programFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return executable.parent_path();
}

} // namespace

std::optional<std::filesystem::path> find(const std::vector<std::optional<std::filesystem::path>>& candidates) {
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        const auto bundle = *candidate / kBundleFolder;
        std::error_code error;
        if (std::filesystem::is_directory(bundle, error)) return bundle;
    }
    return std::nullopt;
}

const std::filesystem::path& module() {
    static std::once_flag once;
    static std::optional<std::filesystem::path> found;
    std::call_once(once, [] {
        const auto folder = programFolder();
        found = find({folder, folder, folder});
    });
    if (!found) throw std::runtime_error("unable to find bundle named Kelvane_Kelvane");
    return *found;
}

} // namespace kelvane::ResourceBundle
