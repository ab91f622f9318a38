/*
 * Puts PocketTTS language packs, cloning assets and single voices on disk, then returns their
 * paths or the loaded voice. ensureModels first looks for each required name: a complete pack only
 * loses its unused flow-LM bundle and gets extra files backfilled, an incomplete one goes through
 * the hub download. Model bundles come through ModelHub, single files through one GET in
 * fetchSingleFile. The file system is the only record of what is cached, so a path that exists
 * counts as present whatever it holds. ensureModels and ensureMimiEncoder check the repository
 * folder before their first write or delete below it.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/AssetDownloader.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"

#include <system_error>
#include <vector>

namespace kelvane::PocketTtsResourceDownloader {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;

namespace {

// The instance is built on first call, and C++ makes that initialisation thread-safe, so
// concurrent callers share one logger.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

const std::string kRepositoryId = "Drevani/pocket-tts-coreml";

std::string precisionName(PocketTtsPrecision precision) { return precision == PocketTtsPrecision::int8 ? "int8" : "fp16"; }

// An absent `directory` makes this call TtsCacheDirectory::ensure(), so the default cache folder
// is only asked for when no base was given.
fs::path modelsRoot(const std::optional<fs::path>& directory) {
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    return base / std::string(PocketTtsConstants::defaultModelsSubdirectory);
}

// The error_code overload returns false instead of throwing, so a path that cannot be examined
// counts as missing and leads to a fetch. Links are followed, so a dangling link is missing too.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// One GET of a repository file, written atomically to `destination`; returns the bytes.
std::size_t fetchSingleFile(const std::string& repositoryPath, const std::string& description, const fs::path& destination) {
    const std::string url = ModelRegistry::resolveModel(kRepositoryId, repositoryPath);
    const std::string body = AssetDownloader::fetchData(url, description, HFClient::session(), logger());
    AssetDownloader::defaultDataWriter()(body, destination);
    return body.size();
}

// Failures pass to the caller; ensureModels catches them and logs a warning, because only cloned
// voices need this row.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string raw = rawValue(language);
    const fs::path folder = languageRoot / Names::constantsBinDir;
    const fs::path destination = folder / "bos_before_voice.bin";
    if (present(destination)) return;
    fs::create_directories(folder);
    logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    const std::size_t bytes =
        fetchSingleFile("v2.1/" + raw + "/constants_bin/bos_before_voice.bin", "bos_before_voice.bin (" + raw + ")", destination);
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

// Unlike ensureBosBeforeVoice, this catches its own failures and logs them at debug level: a pack
// without the file is an accepted case, so ensureModels can call it unguarded.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string raw = rawValue(language);
    try {
        const fs::path folder = languageRoot / Names::constantsBinDir;
        const fs::path destination = folder / Names::speakerProjWeightFile;
        if (present(destination)) return;
        fs::create_directories(folder);
        const std::size_t bytes = fetchSingleFile("v2.1/" + raw + "/constants_bin/" + Names::speakerProjWeightFile,
                                                  Names::speakerProjWeightFile + " (" + raw + ")", destination);
        logger().info("Backfilled speaker_proj_weight.bin for " + raw + " (" + std::to_string(bytes) + " bytes)");
    } catch (const std::exception& error) {
        logger().debug("No speaker_proj_weight.bin for " + raw + " (" + error.what() +
                       "); voice cloning there is unaffected or unsupported.");
    }
}

// The file sits in the repository folder rather than in a pack, with no "v2.1/<language>" prefix
// on either side, so one copy serves all languages.
void ensureEncoderRecoverPinv(const fs::path& repoDir) {
    const fs::path destination = repoDir / Names::encoderRecoverPinvFile;
    if (present(destination)) return;
    fs::create_directories(repoDir);
    logger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
    const std::size_t bytes = fetchSingleFile(Names::encoderRecoverPinvFile, Names::encoderRecoverPinvFile, destination);
    logger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)");
}

// Turns a failed fetch into a warning, so that ensureModels still returns a usable pack when only
// this cloning asset is unavailable. The next ensureModels call for a 24-layer language tries
// again, since the file is still missing.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir) {
    try {
        ensureEncoderRecoverPinv(repoDir);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to fetch encoder_recover_pinv.bin: ") + error.what() +
                         ". Non-English live voice cloning will not re-project correctly until it is available; other paths are "
                         "unaffected.");
    }
}

// The pack folder under a repository folder checked to be the repository's own below `root`.
fs::path checkedPackFolder(const fs::path& root, PocketTtsLanguage language) {
    // The check runs even when the pack turns out to be fully cached, because ensureModels deletes
    // the unused variant on that path as well.
    const fs::path repoFolder = root / Repo(Repo::pocketTts).folderName();
    ModelCache::requireRepositoryFolder(repoFolder, Repo::pocketTts, root);
    return repoFolder / repoSubdirectory(language);
}

// Picks the bundle of the other precision: int8 deletes flowlmStepFile(fp16), fp16 deletes
// flowlmStepV2File. Swapping the two would delete the model about to be loaded.
void removeVariant(const fs::path& folder, PocketTtsPrecision precision) {
    const std::string name =
        precision == PocketTtsPrecision::int8 ? Names::flowlmStepFile(PocketTtsPrecision::fp16) : Names::flowlmStepV2File;
    const fs::path bundle = folder / name;
    std::error_code error;
    // symlink_status looks at the entry itself, so a dangling link is still found and removed. For
    // a link, remove_all deletes the link and not its target.
    if (!fs::exists(fs::symlink_status(bundle, error))) return;
    fs::remove_all(bundle, error);
    if (error) logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + error.message());
    else logger().info("Removed unused PocketTTS variant on disk: " + name);
}

} // namespace

// Only joins the path; the repository folder is neither created nor checked here, unlike in
// ensureModels.
fs::path repositoryFolder(const std::optional<fs::path>& directory) {
    return modelsRoot(directory) / Repo(Repo::pocketTts).folderName();
}

// Works on the repository path text alone, without touching the disk. The tests run in order and
// the first match skips the file; a path that matches none is downloaded.
bool shouldSkipAsset(const std::string& path, const ModelNames::NameSet& required) {
    std::vector<std::string> parts;
    // Splits at "/" and drops empty parts. For "a//b" it pushes "a", finds nothing between the
    // slashes at 1 and 2, pushes "b", then start becomes 5, past the size of 4, and the loop ends.
    // An empty path gives no parts.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    const std::string last = parts.empty() ? std::string() : parts.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    const std::string package = ".mlpackage";
    if (last.size() >= package.size() && last.compare(last.size() - package.size(), package.size(), package) == 0) return true;
    // The test above covers an entry named as a package; this one covers the files inside it, such
    // as "x.mlpackage/Manifest.json".
    if (path.find(package + "/") != std::string::npos) return true;
    const std::string compiled = ".mlmodelc";
    for (const std::string& part : parts) {
        if (part.size() >= compiled.size() && part.compare(part.size() - compiled.size(), compiled.size(), compiled) == 0) {
            // Compares the bundle's own name, not its full path, with the required names. The
            // first compiled bundle in the path decides, so anything nested inside a required
            // bundle is kept by this loop.
            if (!required.count(part)) return true;
            break;
        }
    }
    for (const std::string& part : parts)
        if (part == "constants") return true;
    return false;
}

void removeUnusedFlowlmVariant(const fs::path& folder, PocketTtsPrecision precision) { removeVariant(folder, precision); }

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory, PocketTtsPrecision precision,
                      PocketTtsModelPlacement placement, const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path packFolder = checkedPackFolder(root, language);
    // The pack lies two levels below the repository folder ("v2.1/<language>"), so two parent
    // steps lead back to it.
    const fs::path repoFolder = packFolder.parent_path().parent_path();
    const std::string raw = rawValue(language);
    const std::string precisionText = precisionName(precision);
    const ModelNames::NameSet required = Names::requiredModels(precision, placement);
    bool complete = true;
    for (const std::string& name : required)
        if (!present(packFolder / name)) complete = false;

    if (complete) {
        logger().info("PocketTTS " + raw + " (" + precisionText + ") models found in cache");
        removeVariant(packFolder, precision);
        // A failed backfill must not make a cached pack unusable: snapshot voices do not need this
        // row, and prefillKVCache reports its absence when a cloned voice does.
        try {
            ensureBosBeforeVoice(language, packFolder);
        } catch (const std::exception& error) {
            logger().warning(
                "Failed to backfill bos_before_voice.bin for " + raw + ": " + error.what() +
                ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot voices are unaffected.");
        }
        // Only the 24-layer languages get the two reprojection files; for others neither is
        // requested.
        if (transformerLayers(language) == 24) {
            ensureSpeakerProjWeight(language, packFolder);
            tryEnsureEncoderRecoverPinv(repoFolder);
        }
        return packFolder;
    }

    logger().info("Downloading PocketTTS " + raw + " (" + precisionText + ") language pack from HuggingFace (" +
                  repoSubdirectory(language) + ")...");
    // The filter captures `required` by value, so it holds its own copy of the names.
    ModelHub::downloadSubdirectory(Repo::pocketTts, repoSubdirectory(language), repoFolder, DownloadConfig::defaultConfig(),
                                   progressHandler, [required](const std::string& path) { return shouldSkipAsset(path, required); });
    removeVariant(packFolder, precision);
    // Checked only after the download, so a state model already put in the pack folder by hand
    // satisfies it. The error text names the exact path to install it at.
    if (placement == PocketTtsModelPlacement::aneState && !present(packFolder / Names::pocketStateFile)) {
        throw PocketTTSError::modelNotFound(
            "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. Install the "
            "hand-built multifunction state model (pocket_flowlm_mf_state.mlmodelc) as " +
            (packFolder / Names::pocketStateFile).string() + ".");
    }
    if (transformerLayers(language) == 24) tryEnsureEncoderRecoverPinv(repoFolder);
    return packFolder;
}

// A cached encoder is returned before the folder check, since nothing is written on that path. The
// check then has to precede create_directories and the download.
fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path root = modelsRoot(directory);
    const fs::path repoFolder = root / Repo(Repo::pocketTts).folderName();
    const fs::path encoder = repoFolder / Names::mimiEncoderFile;
    if (present(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    ModelCache::requireRepositoryFolder(repoFolder, Repo::pocketTts, root);
    fs::create_directories(repoFolder);
    logger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::downloadSubdirectory(Repo::pocketTts, Names::mimiEncoderFile, repoFolder, DownloadConfig::defaultConfig());
    if (!present(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language, const fs::path& languageRoot) {
    const std::string name = PocketTtsConstantsLoader::sanitizedVoiceName(voice);
    // Without this test, a name made only of dropped characters, such as "../", would lead to a
    // file called just ".safetensors".
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string raw = rawValue(language);
    const fs::path file = languageRoot / Names::constantsBinDir / (name + ".safetensors");
    // loadVoice gets the raw name and sanitises it itself; both sides use sanitizedVoiceName, so
    // the file fetched here is the one it opens.
    if (present(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
    logger().info("Downloading voice '" + name + "' for " + raw + " from HuggingFace (" + name + ".safetensors)...");
    const std::size_t bytes =
        fetchSingleFile("v2.1/" + raw + "/constants_bin/" + name + ".safetensors", name + " voice prompt (" + raw + ")", file);
    // Integer division rounds down: 2047 bytes are logged as 1 KB.
    logger().info("Downloaded voice '" + name + "' (" + std::to_string(bytes / 1024) + " KB)");
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

} // namespace kelvane::PocketTtsResourceDownloader
