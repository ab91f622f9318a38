/*
 * Loads a repository's compiled models from a local cache, downloading them when some are missing
 * and trying at most twice. loadModels runs loadModelsOnce; if that throws,
 * recoverAfterFirstFailure sorts the error with classifyLoadFailure, and just the corruptCache
 * class leads to a purge of the repository folder and a second attempt. When that attempt fails
 * too, afterSecondFailure compares the cached files with the sizes the hub lists and logs the
 * finding, then the second error goes to the caller. ensureCached does the check and download
 * without loading anything. Offline mode blocks the downloads and the purge, yet a complete cache
 * still loads.
 */
#include "speech/Shared/Download/ModelHub.h"

#include "speech/Shared/StringUtils.h"
#include "speech/Shared/SystemInfo.h"
#include "speech/Shared/SystemInfoReporter.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ProgressReporter.h"
#include "speech/Shared/Download/RetryPolicy.h"

#include <chrono>
#include <cstdio>

namespace kelvane::ModelHub {

namespace fs = std::filesystem;

namespace {

using StringUtils::startsWith;

// ["a", "b"]
std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// Set difference: {A, B, C} minus {B, D} gives {A, C}.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> result;
    for (const std::string& name : a) {
        if (!b.count(name)) result.insert(name);
    }
    return result;
}

// A hub answer that a fresh copy of the repository cannot change: an error page instead
// of a listing, or a refusal (missing credentials, no access, no such repository).
bool cannotBeFixedByDownload(const std::exception_ptr& error) {
    // An exception_ptr can be inspected only by rethrowing it, and rethrowing a null one is
    // undefined, so error must hold an exception.
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        if (e.kind() == DownloadError::Kind::htmlErrorResponse) return true;
        // The check for an underlying error has to come before the nested rethrow, for the same
        // null reason. A download failure without a recorded cause counts as fixable.
        if (e.kind() != DownloadError::Kind::downloadFailed || !e.underlying()) return false;
        try {
            std::rethrow_exception(e.underlying());
        } catch (const DomainError& underlying) {
            const int code = underlying.code();
            // The domain is compared as well because the same number from another domain is not an
            // HTTP status. A 404 from HTTP gives true, a 500 gives false.
            return underlying.domain() == DomainError::httpDomain && (code == 401 || code == 403 || code == 404);
        } catch (...) {
            return false;
        }
    } catch (...) {
        // Errors of other types, such as those a model load throws, are left to the corruptCache
        // fallback in classifyLoadFailure.
        return false;
    }
}

// One full attempt: check the cache, download if needed, then load. It handles no errors itself;
// they leave through loadModels, which decides about a retry.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            tolvek::ml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                            tolvek::ml::MLProductPrecision productPrecision) {
    detail::logHostOnce();
    fs::create_directories(directory);
    const std::string folderName = repo.folderName();
    const fs::path repoFolder = directory / folderName;
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    // The download call receives the variant plus these extra names. With required {A, B} and
    // modelNames {B, C}, extra is {C} and the cache is checked for {A, B, C}.
    const std::set<std::string> extra = minus(std::set<std::string>(modelNames.begin(), modelNames.end()), required);
    std::set<std::string> all = required;
    all.insert(extra.begin(), extra.end());

    const ProgressReporter reporter{progressHandler, 0.5};
    const auto missing = ModelCache::missingModels(repoFolder, all);
    if (!missing.empty()) {
        // The offline test sits inside the missing branch, so a cache that has everything is still
        // loaded without a network.
        if (offlineMode()) {
            logger().error("Offline mode: required models missing at " + repoFolder.string() + ": " + listText(missing));
            throw DownloadError::modelMissing(folderName, missing);
        }
        logger().info("Models not found in cache at " + repoFolder.string());
        download(repo, directory, variant, extra, config, progressHandler, std::nullopt);
    } else {
        logger().info("Found " + folderName + " locally, no download needed");
        reporter.reportDownloading(0, 0, 0, 0);
    }

    // One configuration serves all the models of this call; compute units and precision cannot
    // differ between them.
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.productPrecision = productPrecision;
    LoadedModels models;
    // Only the requested names are loaded. Files that are required but not requested are
    // downloaded and left on disk. A name listed twice is loaded twice, and the later model takes
    // its slot in the result.
    const int n = static_cast<int>(modelNames.size());
    for (int i = 0; i < n; ++i) {
        const std::string& name = modelNames[static_cast<std::size_t>(i)];
        const fs::path bundle = repoFolder / name;
        // The layout check comes before the load, so an exception from it also reaches the
        // recovery in loadModels.
        ModelCache::validateCompiledModelLayout(bundle, name);
        reporter.reportCompiling(i, n, name);
        // steady_clock keeps the measured time right even if the system clock is adjusted during a
        // long load.
        const auto started = std::chrono::steady_clock::now();
        models[name] = tolvek::ml::MLModel::load(bundle, configuration);
        const double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char elapsed[64];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    // Reached only when every requested model has loaded; an exception in the loop skips it and
    // discards the models loaded so far.
    reporter.reportCompilingFinished();
    return models;
}

} // namespace

LoadFailureClass classifyLoadFailure(const std::exception_ptr& error) {
    // Order matters: the first match wins. Offline comes first because no failure can be repaired
    // by a download then, and corruptCache comes last as the answer for whatever nothing else
    // recognised. That is the one class that costs the user the cache, so a new kind of harmless
    // error needs a test above it.
    if (offlineMode()) return LoadFailureClass::offline;
    if (RetryPolicy::isCancellation(error)) return LoadFailureClass::cancellation;
    if (RetryPolicy::isRetryable(error)) return LoadFailureClass::transientNetwork;
    if (cannotBeFixedByDownload(error)) return LoadFailureClass::unfixableByDownload;
    return LoadFailureClass::corruptCache;
}

namespace detail {

// Runs up to three times per loadModels call, once there and once in each attempt; logIfNeeded
// decides whether anything is written.
void logHostOnce() { SystemInfoReporter::shared().logIfNeeded(logger()); }

// Unlike loadModelsOnce, this asks for incomplete files and not just missing models. It makes one
// download attempt, with no purge or retry, and errors go straight to the caller.
void ensureCached(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                  const std::optional<std::string>& variant, const DownloadConfig& config,
                  const DownloadProgressHandler& progressHandler) {
    const std::string folderName = repo.folderName();
    const fs::path repoFolder = directory / folderName;
    const auto incomplete = ModelCache::incompleteFiles(repoFolder, requiredFiles);
    if (incomplete.empty()) {
        logger().info("Found " + folderName + " locally, no download needed");
        return;
    }
    if (offlineMode()) {
        logger().error("Offline mode: required models missing or incomplete at " + repoFolder.string() + ": " + listText(incomplete));
        throw DownloadError::modelMissing(folderName, incomplete);
    }
    logger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " + listText(incomplete));
    // Names that the repository and variant already imply are removed, leaving just the additions
    // for download.
    const auto additional = minus(requiredFiles, ModelNames::getRequiredModelNames(repo, variant));
    download(repo, directory, variant, additional, config, progressHandler, std::nullopt);
}

// Returns true only after the cache was purged, which tells loadModels to try again. With false
// the caller rethrows the first error and the cache stays as it was.
bool recoverAfterFirstFailure(Repo repo, const fs::path& directory, const std::exception_ptr& error) {
    const std::string description = localizedDescription(error);
    switch (classifyLoadFailure(error)) {
    case LoadFailureClass::offline:
        logger().warning("Offline mode: load failed and re-download blocked. " + description);
        return false;
    case LoadFailureClass::cancellation: logger().info("Load cancelled; preserving model cache. " + description); return false;
    case LoadFailureClass::transientNetwork:
        logger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
        return false;
    case LoadFailureClass::unfixableByDownload:
        // Deleting the cache would throw away finished and resumable files for nothing.
        logger().warning("Load failed with an error a new download cannot fix; preserving model cache. " + description);
        return false;
    case LoadFailureClass::corruptCache: break;
    }
    logger().warning("First load failed: " + description);
    const fs::path folder = directory / repo.folderName();
    try {
        // This check must stay ahead of the purge: if it throws, the folder is not deleted.
        ModelCache::requireRepositoryFolder(folder, repo, directory);
    } catch (const std::exception& refusal) {
        // The first error is what the caller sees; nothing is deleted.
        logger().warning(std::string("Cache not deleted: ") + refusal.what());
        return false;
    }
    logger().info("Deleting cache and re-downloading\u2026");
    // The purge is given the whole repository folder, not just the models that failed to load.
    ModelCache::purgeCorruptedCache(folder);
    return true;
}

void afterSecondFailure(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                        const std::exception_ptr& error) {
    // A cancelled load should end promptly, and the diagnosis would start a new hub request.
    if (RetryPolicy::isCancellation(error)) return;
    logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
}

} // namespace detail

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        tolvek::ml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                        tolvek::ml::MLProductPrecision productPrecision) {
    detail::logHostOnce();
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, productPrecision);
    } catch (...) {
        // A bare throw passes on the original exception with its type intact.
        if (!detail::recoverAfterFirstFailure(repo, directory, std::current_exception())) throw;
    }
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, productPrecision);
    } catch (...) {
        // Rebuilds the same union of required and requested names that loadModelsOnce checked, so
        // the diagnosis covers the extra models too.
        std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
        required.insert(modelNames.begin(), modelNames.end());
        detail::afterSecondFailure(repo, directory, required, std::current_exception());
        throw;
    }
}

// Only writes log lines. It runs inside the catch block of loadModels, so an exception escaping
// from here would replace the load error the caller needs to see; a failed listing is therefore
// logged and dropped.
void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles) {
    if (offlineMode()) return;
    const std::string folderName = repo.folderName();
    const fs::path repoFolder = directory / folderName;
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> expected;
    // Listed paths start at the repository root, so the names get the subfolder in front: subPath
    // "x" and name "a" give "x/a".
    for (const std::string& name : requiredFiles) expected.push_back(subPath ? *subPath + "/" + name : name);
    const auto rule = [&expected](const std::string& path, bool isDirectory) {
        for (const std::string& e : expected) {
            // The added slash stops "x/enc" from matching "x/encoder", while "x/enc/weights" still
            // matches.
            if (path == e || startsWith(path, e + "/")) return true;
            // Parent folders of an expected path pass as well, but only as directories: for
            // "v3/fp16/m" both "v3" and "v3/fp16" are accepted, so a walk from the top can get
            // down to the model.
            if (isDirectory && startsWith(e, path + "/")) return true;
        }
        return false;
    };
    std::vector<RemoteFile> listed;
    try {
        listed = HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""), rule, HFTreeLister::fetch(HFClient::session()));
    } catch (...) {
        logger().warning("Load-failure size diagnosis unavailable: " + localizedDescription(std::current_exception()));
        return;
    }
    const auto undersized = ModelCache::undersizedFiles(listed, repoFolder, subPath);
    if (!undersized.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < undersized.size(); ++i) joined += (i ? ", " : "") + undersized[i];
        logger().error("Load still failing and " + std::to_string(undersized.size()) + " " + folderName +
                       " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                       "clear it (ModelHub.clearCache) and re-download: " +
                       joined);
        return;
    }
    logger().error("Load still failing but all " + std::to_string(listed.size()) + " required " + folderName +
                   " files match their published HuggingFace sizes \u2014 the download is intact and re-downloading "
                   "cannot fix this. The model likely cannot run on this hardware/OS; try a different precision or "
                   "variant.");
}

} // namespace kelvane::ModelHub
