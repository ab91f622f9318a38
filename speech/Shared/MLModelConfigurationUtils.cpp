/*
 * Builds model configurations and works out the user's data and cache folders from the
 * environment, falling back to folders under the home folder. Paths are only put together here,
 * not created on disk.
 */
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
    // A set, non-empty HOME wins; otherwise the account entry of the real user id is used, and "/"
    // when that gives nothing.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // getpwuid_r stores the entry's strings in this buffer, so pw_dir must be copied into the
    // returned path before the buffer goes away. An entry too large for it makes the call fail.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return "/";
}

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
fs::path dataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
    return homeFolder() / ".local" / "share";
}

} // namespace

fs::path MLModelConfigurationUtils::cacheHome() {
    // A relative value such as "cache" is ignored, since it would depend on the working directory.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return xdg;
    return homeFolder() / ".cache";
}

MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits computeUnits) {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = computeUnits;
    return configuration;
}

fs::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    fs::path folder = dataHome() / "Kelvane" / "Models";
    if (repo) folder /= repo->folderName();
    return folder;
}

std::shared_ptr<tolvek::ml::MLFeatureProvider> compatPrediction(const tolvek::ml::MLModel& model,
                                                                const tolvek::ml::MLFeatureProvider& input,
                                                                const tolvek::ml::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

} // namespace kelvane
