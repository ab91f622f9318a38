/*
 * Locates and creates the cache folders: ensureModelsRoot builds on ensure, and ensure on root, so
 * the place of both is decided in root alone.
 */
#include "speech/TTS/Shared/TtsCacheDirectory.h"

#include "speech/Shared/MLModelConfigurationUtils.h"

namespace kelvane::TtsCacheDirectory {

namespace fs = std::filesystem;

fs::path root() { return MLModelConfigurationUtils::cacheHome() / "kelvane"; }

fs::path ensure() {
    const fs::path folder = root();
    if (!fs::exists(folder)) fs::create_directories(folder);
    return folder;
}

fs::path ensureModelsRoot() {
    const fs::path models = ensure() / "Models";
    if (!fs::exists(models)) fs::create_directories(models);
    return models;
}

} // namespace kelvane::TtsCacheDirectory
