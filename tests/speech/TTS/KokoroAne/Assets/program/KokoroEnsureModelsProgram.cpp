// Runs KokoroAneResourceDownloader::ensureModels once against a hub, for the tests of runs
// in separate processes:
//
//   kokoro_ane_ensure_models <hub base URL> <models root> <variant>
//
// Prints every message of the Kokoro download and migration loggers as
// "<category>: <message>", then "folder: <repository folder>"; exits 1 with the error on
// standard error when the call fails.
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
    using namespace kelvane;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <hub base URL> <models root> <variant>\n", argv[0]);
        return 2;
    }
    const auto variant = KokoroAneVariant::fromRawValue(argv[3]);
    if (!variant) {
        std::fprintf(stderr, "unknown variant\n");
        return 2;
    }
    static std::mutex outputMutex;
    AppLogger::setMessageObserver([](AppLogger::Level, const std::string& category, std::string_view message) {
        if (category != "KokoroAneModelCacheMigration" && category != "KokoroAneResourceDownloader") return;
        std::lock_guard lock(outputMutex);
        std::printf("%s: %.*s\n", category.c_str(), static_cast<int>(message.size()), message.data());
        std::fflush(stdout);
    });
    ModelRegistry::setBaseURL(argv[1]);
    try {
        const auto folder = KokoroAneResourceDownloader::ensureModels(*variant, std::filesystem::path(argv[2]));
        std::lock_guard lock(outputMutex);
        std::printf("folder: %s\n", folder.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
