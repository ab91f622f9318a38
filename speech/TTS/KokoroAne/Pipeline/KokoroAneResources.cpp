/*
 * Binds each fetch slot of the resource table to the downloader function of the same name; the
 * lambdas capture nothing, so the returned table can be copied and can outlive this call.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneResources.h"

#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"

namespace kelvane {

KokoroAneResources KokoroAneResources::standard() {
    namespace downloader = KokoroAneResourceDownloader;
    KokoroAneResources resources;
    // Assigning a slot fetches nothing; work starts when the slot is called, and what the
    // downloader throws reaches that caller. A slot left unassigned would throw
    // std::bad_function_call when used.
    resources.ensureModels = [](KokoroAneVariant variant, const OptionalPath& directory) {
        return downloader::ensureModels(variant, directory);
    };
    resources.ensureVoicePack = [](const std::string& voice, const Path& repoDirectory, KokoroAneVariant variant) {
        return downloader::ensureVoicePack(voice, repoDirectory, variant);
    };
    resources.ensureMandarinG2P = [](const Path& repoDirectory) { return downloader::ensureMandarinG2P(repoDirectory); };
    resources.ensureMandarinJiebaHmm = [](const Path& repoDirectory) { return downloader::ensureMandarinJiebaHmm(repoDirectory); };
    resources.ensureMandarinG2pw = [](const Path& repoDirectory) { return downloader::ensureMandarinG2pw(repoDirectory); };
    resources.ensureG2PAssets = [] { downloader::ensureG2PAssets(); };
    resources.ensureEnglishLexicon = [] { return downloader::ensureEnglishLexicon(); };
    return resources;
}

} // namespace kelvane
