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

} // namespace kelvane::TtsCacheDirectory
