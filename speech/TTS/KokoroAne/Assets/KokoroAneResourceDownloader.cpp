/*
 * Resolves folders in the local model cache and fills in what is missing, looking for files by
 * path before starting a transfer. Whole repositories go through ModelHub::download, while single
 * files are turned into a hub URL, fetched into memory and handed to a data writer. The voice pack
 * and Mandarin functions take a repository folder such as the one ensureModels returns, so
 * ensureModels normally runs first. Needed assets let their errors out; the jieba, g2pW and
 * English lexicon functions turn a std::exception into an empty result, so the caller can carry on
 * with less. Apart from the logger, the state they share is what lies on disk.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"

#include "platform/http/TransportError.h"
#include "speech/Shared/Download/AssetDownloader.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"
#include "speech/TTS/Shared/TtsText.h"

#include <functional>
#include <system_error>
#include <vector>

namespace kelvane::KokoroAneResourceDownloader {

namespace fs = std::filesystem;

namespace {

// Names both the local file and the path in the hub repository, so a change here moves both.
const std::string lexiconFile = "us_lexicon_cache.json";

// A directory given by the caller is the root itself, with no "Models" added.
// TtsCacheDirectory::ensure() runs only when none is given, so its errors can arise only then.
fs::path modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

// Looks at the entry itself without following a symbolic link, so a link counts as present
// whatever its target. The error_code overload does not throw for a path that cannot be examined:
// the status is then unknown and the result is false, as for a missing file.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Stops at the first missing name; an empty set counts as complete.
bool allExist(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const std::string& name : names)
        if (!existsAt(folder / name)) return false;
    return true;
}

// For callers that hold just the repository folder: the root is worked out from the folder and the
// repository before the check runs.
void requireRepositoryFolder(const fs::path& repoDirectory, Repo repo) {
    ModelCache::requireRepositoryFolder(repoDirectory, repo, ModelCache::rootAbove(repoDirectory, repo));
}

// Whether a failed cache repair failed only for want of the hub: offline mode or a
// transfer that got no answer. HTTP statuses, cancellation and everything else are real
// failures.
bool isOfflineOrNetworkFailure(const std::exception_ptr& error) {
    // Walks down a chain of wrapped errors. For a downloadFailed around a TransportError, the
    // first turn steps to the inner error and the second lets RetryPolicy judge it. A null inner
    // error ends the loop, and so does the eighth level; both count as a real failure.
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 8; ++depth) {
        try {
            // An exception_ptr does not reveal its type, so each level is thrown again and sorted
            // by the handlers below.
            std::rethrow_exception(current);
        } catch (const DownloadError& e) {
            switch (e.kind()) {
            case DownloadError::Kind::networkDisabled:
            case DownloadError::Kind::stalled: return true;
            // This `continue` belongs to the for loop, not the switch: the next turn examines the
            // wrapped error.
            case DownloadError::Kind::downloadFailed: current = e.underlying(); continue;
            default: return false;
            }
        } catch (const tolvek::http::TransportError&) {
            // Connection, name lookup, time-out and TLS failures; not a cancelled request.
            return RetryPolicy::isRetryable(current);
        } catch (const DomainError& e) {
            // An error of the URL domain is judged as it stands. Other domains are taken as
            // wrappers and opened one level further.
            if (e.domain() == DomainError::urlDomain) return RetryPolicy::isRetryable(current);
            current = e.underlying();
        } catch (...) {
            // Other types, file system errors among them, are not the network's doing, so the
            // caller must see them.
            return false;
        }
    }
    return false;
}

// One GET of a file of the Kokoro hub repository, written to a temporary file beside the
// destination and renamed into place; returns the byte count.
std::size_t fetchFile(const std::string& remotePath, const fs::path& destination, const std::string& description) {
    // The repository is fixed to g2pRemoteRepo, so this helper suits only the assets kept there.
    // Voice packs and the English lexicon build their own URLs from their Repo.
    const std::string url = ModelRegistry::resolveModel(KokoroAneConstants::g2pRemoteRepo, remotePath);
    const std::string data = AssetDownloader::fetchData(url, description, HFClient::session(), logger());
    AssetDownloader::defaultDataWriter()(data, destination);
    return data.size();
}

// Whole kilobytes, rounded down: 2047 bytes give "1" and 1023 give "0". Used for log lines only.
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

// Fetches each missing file of `names` from "<remoteFolder>/<name>" into `folder`, with the
// info line before each fetch that `announce` gives (none when empty).
void fetchMissing(const fs::path& folder, const std::vector<std::string>& names, const std::string& remoteFolder,
                  const std::string& descriptionPrefix, const std::function<std::string(const std::string&)>& announce) {
    // The first failing fetch throws out of the loop, leaving later names untried. A repeated call
    // skips what is already on disk and so resumes at the missing file.
    for (const std::string& name : names) {
        const fs::path destination = folder / name;
        if (existsAt(destination)) continue;
        // Calling an empty std::function would throw std::bad_function_call, so the test is needed
        // for callers that pass `{}`.
        if (announce) logger().info(announce(name));
        const std::size_t size = fetchFile(remoteFolder + "/" + name, destination, descriptionPrefix + name);
        logger().info("Cached " + name + " (" + kilobytes(size) + " KB)");
    }
}

// The folder `name` inside a Mandarin repository folder, created when absent.
fs::path mandarinSubfolder(const fs::path& repoDirectory, const std::string& name) {
    // Must stay ahead of create_directories, which would otherwise create folders below a path the
    // check refuses.
    requireRepositoryFolder(repoDirectory, Repo::kokoroAneZh);
    const fs::path folder = repoDirectory / name;
    fs::create_directories(folder);
    return folder;
}

std::string describe(const std::exception& error) { return error.what(); }

} // namespace

// Built on the first call, which the language makes thread-safe, so no other static object's
// initialisation order matters.
const AppLogger& logger() {
    static const AppLogger instance{"KokoroAneResourceDownloader"};
    return instance;
}

fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const Repo repo = variant.repo();
    const fs::path folder = root / repo.folderName();
    // Comes before the repair as well as the download, since both may change what is in the
    // folder.
    ModelCache::requireRepositoryFolder(folder, repo, root);

    try {
        // Has to run before the presence test below: that test sees names only and would accept
        // bundles of an older conversion as complete.
        KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repo, root, folder, progressHandler);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The handlers inside the helper have finished by now, so the plain `throw` passes on the
        // original exception with its type intact.
        if (!isOfflineOrNetworkFailure(error)) throw;
        // The repair has put the legacy bundles back; they still synthesise.
        logger().warning("Kokoro ANE bundles lack flexible-shape metadata and could not be replaced (" + localizedDescription(error) +
                         "); using them as they are");
    }

    const std::string word = variant.rawValue();
    // A single missing required name is enough to start the download below.
    if (allExist(folder, ModelNames::getRequiredModelNames(repo, std::nullopt))) {
        logger().info("Kokoro ANE models (" + word + ") found in cache at " + folder.string() + " (conversion by Drevani)");
        return folder;
    }
    logger().info("Downloading Kokoro ANE models (" + word + ", conversion by Drevani) from HuggingFace...");
    // Stands outside the try block on purpose of control flow: being offline is tolerated for the
    // repair, but when required files are missing the same failure reaches the caller.
    ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler, std::nullopt);
    return folder;
}

// The result becomes part of a file path. "../af_heart" turns into "af_heart", and "af_heart.bin"
// into "af_heartbin", so callers should pass the name without its extension.
std::string cleanVoiceName(const std::string& name) {
    std::string clean;
    for (const std::string& character : MandarinText::characters(name)) {
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isLetter(first) || TtsText::isNumber(first) || character == "_") clean += character;
    }
    return clean;
}

fs::path ensureVoicePack(const std::string& voice, const fs::path& repoDirectory, KokoroAneVariant variant) {
    const std::string clean = cleanVoiceName(voice);
    // Tested before a path is built, since an empty name would still produce one. The message
    // carries the name as the caller gave it.
    if (clean.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const std::string relative = variant.voicePackRelativePath(clean);
    const fs::path destination = repoDirectory / relative;
    // A pack already on disk is returned here, before the folder check, which guards the writing
    // below.
    if (existsAt(destination)) return destination;

    const Repo repo = variant.repo();
    requireRepositoryFolder(repoDirectory, repo);
    // The relative path may hold a folder of its own, such as "voices/", so the parent of the file
    // is created and not just repoDirectory.
    fs::create_directories(destination.parent_path());
    logger().info("Downloading voice pack '" + clean + "' (" + variant.rawValue() + ") from HuggingFace...");
    const auto subPath = repo.subPath();
    // The sub-path goes into the remote path only. Locally the pack lies at `relative` directly
    // under repoDirectory, so adding the sub-path there would put it in the wrong place.
    const std::string remotePath = subPath ? *subPath + "/" + relative : relative;
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), remotePath);
    const std::string data = AssetDownloader::fetchData(url, clean + " voice pack", HFClient::session(), logger());
    AssetDownloader::defaultDataWriter()(data, destination);
    logger().info("Downloaded voice pack '" + clean + "' (" + kilobytes(data.size()) + " KB)");
    return destination;
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler& /*progressHandler*/) {
    using namespace KokoroAneConstants;
    // Nothing is caught in this function: unlike the HMM tables and g2pW, the pinyin dictionaries
    // have no fallback here.
    const fs::path folder = mandarinSubfolder(repoDirectory, g2pSubdir);
    fetchMissing(folder, {g2pPinyinPhrasesFile, g2pPinyinSingleFile}, g2pRemoteSubdir, "Mandarin G2P asset ",
                 [](const std::string& name) {
                     return "Downloading Mandarin G2P asset '" + name + "' from " + g2pRemoteRepo + "/" + g2pRemoteSubdir + "/...";
                 });
    return folder;
}

std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    using namespace KokoroAneConstants;
    fs::path folder;
    try {
        // A refused folder raises filesystem_error, which derives from std::exception, so it ends
        // in the handler below like a failed directory creation.
        folder = mandarinSubfolder(repoDirectory, g2pSubdir);
    } catch (const std::exception& error) {
        logger().warning("Could not create jieba HMM cache dir: " + describe(error));
        return std::nullopt;
    }
    for (const std::string& name : {jiebaHmmStartFile, jiebaHmmTransFile, jiebaHmmEmitFile}) {
        try {
            // One name per call, so that the warning can tell which table failed. Tables fetched
            // before the failure stay on disk and are skipped next time, yet the folder is
            // returned only once all three are present.
            fetchMissing(folder, {name}, g2pRemoteSubdir, "jieba HMM asset ", [](const std::string& file) {
                return "Downloading jieba HMM asset '" + file + "' from " + g2pRemoteRepo + "/" + g2pRemoteSubdir + "/...";
            });
        } catch (const std::exception& error) {
            logger().warning("Jieba HMM asset '" + name + "' unavailable (" + describe(error) + "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) {
    using namespace KokoroAneConstants;
    fs::path folder;
    try {
        folder = mandarinSubfolder(repoDirectory, g2pwSubdir);
    } catch (const std::exception& error) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + describe(error) + ")");
        return std::nullopt;
    }
    for (const std::string& name : {g2pwVocabFile, g2pwPolyphonicCharsFile}) {
        try {
            // The empty last argument means no line is logged before the fetch; the "Cached" line
            // still follows it.
            fetchMissing(folder, {name}, g2pwRemoteSubdir, "Mandarin g2pW asset ", {});
        } catch (const std::exception& error) {
            logger().info("g2pW asset '" + name + "' unavailable (" + describe(error) + ") \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // Tested after the text files, so these may be fetched and kept even though the result is
    // nothing.
    const fs::path bundle = folder / g2pwModelBundle;
    if (existsAt(bundle)) return folder;
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    // Asks for the G2P models alone, not for everything the repository requires. When they are all
    // present, neither the folder check nor the hub is reached.
    if (allExist(folder, ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    ModelCache::requireRepositoryFolder(folder, Repo::kokoro, root);
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaultConfig(), progressHandler,
                       std::nullopt);
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // The try block also covers modelsRoot, because finding or creating the default cache
    // directory can fail too.
    try {
        const fs::path root = modelsRoot(directory);
        const fs::path folder = root / Repo(Repo::kokoro).folderName();
        ModelCache::requireRepositoryFolder(folder, Repo::kokoro, root);
        // Makes the function independent of ensureG2PAssets: either may run first, and the folder
        // need not exist yet.
        fs::create_directories(folder);
        const fs::path file = folder / lexiconFile;
        if (existsAt(file)) return folder;
        AssetDownloader::Descriptor descriptor;
        descriptor.description = lexiconFile;
        // Taken from the kokoro repository's own remote path rather than g2pRemoteRepo, which is
        // why fetchFile is not used.
        descriptor.remoteURL = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), lexiconFile);
        descriptor.destinationURL = file;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
        return folder;
    } catch (const std::exception& error) {
        logger().warning("English lexicon cache unavailable (" + describe(error) + ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

} // namespace kelvane::KokoroAneResourceDownloader
