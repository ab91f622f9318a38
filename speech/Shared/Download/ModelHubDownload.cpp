/*
 * Fetches repository files from the hub into local folders and clears them again. Both downloads
 * follow the same path: refuse in offline mode, list the tree through an include rule, add up the
 * sizes for progress, then hand each file to FileDownloader. download works file by file, drops
 * the sub-path from local names and checks the required names at the end; downloadSubdirectory
 * runs files in parallel, keeps the listed paths and cancels the group on the first failure.
 * Cancellation reaches the transfers through TaskCancellation.
 */
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/StringUtils.h"

#include "platform/dispatch/WorkerPool.h"
#include "platform/http/Url.h"
#include "speech/Shared/Download/ConcurrentProgress.h"
#include "speech/Shared/Download/DownloadLogger.h"
#include "speech/Shared/Download/FileDownloader.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ProgressReporter.h"
#include "speech/Shared/Download/RepositoryPath.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kelvane::ModelHub {

namespace fs = std::filesystem;

namespace {

using StringUtils::startsWith;

// The size test guards the subtraction, which would wrap round for a text shorter than the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The session settings of one download call: the caller's, or the shared session's.
tolvek::http::SessionConfiguration settingsFor(const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    return configuration ? *configuration : HFClient::session().configuration();
}

} // namespace

bool offlineMode() { return HFClient::offlineMode(); }

void setOfflineMode(bool on) { HFClient::setOfflineMode(on); }

const tolvek::http::Session& session() { return HFClient::session(); }

const AppLogger& logger() { return downloadLogger(); }

HFTreeLister::IncludePredicate repoIncludeRule(const std::optional<std::string>& subPath, const std::vector<std::string>& patterns) {
    // Captured by value because the rule outlives this call and its arguments.
    return [subPath, patterns](const std::string& path, bool isDirectory) {
        // True for a bundle folder and for anything inside one, such as
        // "Enc.mlmodelc/weights/weight.bin".
        const bool inBundle = endsWith(path, ".mlmodelc") || endsWith(path, ".mlpackage") ||
                              path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
        const auto anyPattern = [&](const auto& test) {
            for (const std::string& pattern : patterns) {
                if (test(pattern)) return true;
            }
            return false;
        };
        // Patterns end in "/", so a required plain file "vocab.json" gives "vocab.json/", which
        // matches no file path; such files are kept by their ending below.
        const auto matchesFile = [&] { return anyPattern([&](const std::string& p) { return startsWith(path, p); }); };
        const auto leadsToPattern = [&] {
            // Accepts both directions: a folder inside a pattern, and a parent on the way to one.
            // For the pattern "v1/Enc.mlmodelc/" the folder "v1" must be entered or the bundle
            // would not be reached.
            return anyPattern([&](const std::string& p) { return startsWith(path, p) || startsWith(p, path + "/"); });
        };
        if (isDirectory) {
            if (!subPath) return patterns.empty() || leadsToPattern();
            if (inBundle && !patterns.empty()) {
                // Listed folder paths carry no final "/", so one is added to let "v1/Enc.mlmodelc"
                // match its own pattern. This test precedes the wider one below, which would also
                // enter bundles of the sub-folder that nobody requires.
                return anyPattern([&](const std::string& p) { return startsWith(path + "/", p) || startsWith(p, path + "/"); });
            }
            // Takes the sub-folder, ordinary folders below it and the parents leading to it.
            return path == *subPath || startsWith(path, *subPath + "/") || (!patterns.empty() && leadsToPattern());
        }
        if (!subPath) return patterns.empty() || matchesFile() || endsWith(path, ".json") || endsWith(path, ".txt");
        if (!startsWith(path, *subPath + "/")) return false;
        // Comes before the endings are tried, so a ".json" or ".bin" inside a bundle that is not
        // required is left out.
        if (inBundle) return patterns.empty() || matchesFile();
        return patterns.empty() || matchesFile() || endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin");
    };
}

void download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    const std::string folderName = repo.folderName();
    // Refused before any folder is created, so offline mode leaves the disk as it was.
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const tolvek::http::Session callSession(settingsFor(configuration));

    const fs::path repoFolder = to / folderName;
    fs::create_directories(repoFolder);

    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> patterns;
    // With the sub-path "v1", the name "Enc.mlmodelc" becomes "v1/Enc.mlmodelc/"; the final "/"
    // keeps "Enc.mlmodelc2" from matching.
    for (const std::string& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    // Downloading fills the lower half of the progress range; loadModels reports the upper half.
    const ProgressReporter reporter{progressHandler, 0.5};
    reporter.reportListing();
    const auto fetch = HFTreeLister::fetch(callSession);
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""), repoIncludeRule(subPath, patterns), fetch);

    if (subPath) {
        // Plain files a sub-folder repository needs may sit at the repository root.
        std::set<std::string> listedNames;
        for (const RemoteFile& file : files) listedNames.insert(lastComponent(file.path));
        std::set<std::string> missing;
        for (const std::string& name : required) {
            // The listing holds files, not folders, so a bundle's own name would always look
            // missing here.
            if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
            if (!listedNames.count(lastComponent(name))) missing.insert(lastComponent(name));
        }
        if (!missing.empty()) {
            const auto fallback = [&missing](const std::string& path, bool isDirectory) {
                // Refusing folders keeps the second listing to the repository root, where the path
                // is the bare file name.
                return !isDirectory && missing.count(lastComponent(path)) > 0;
            };
            for (RemoteFile& file : HFTreeLister::listTree(repo.remotePath(), "", fallback, fetch)) {
                files.push_back(std::move(file));
            }
        }
    }

    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files to download");
    std::int64_t totalBytes = 0;
    // Sizes that are not positive add nothing, so they cannot pull the total down.
    for (const RemoteFile& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
    std::int64_t completedBytes = 0;

    for (int i = 0; i < n; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        std::string relative = file.path;
        // "v1/Enc.mlmodelc/x" is stored as "Enc.mlmodelc/x", since the check at the end looks for
        // required names directly below the repository folder. Files found at the repository root
        // have no prefix to drop.
        if (subPath && startsWith(relative, *subPath + "/")) relative = relative.substr(subPath->size() + 1);
        const auto destination = RepositoryPath::join(repoFolder, relative);
        if (!destination) throw DownloadError::invalidResponse();
        const ByteProgressHandler onBytes =
            progressHandler ? reporter.liveBytesCallback(completedBytes, totalBytes, i, n) : ByteProgressHandler{};
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), *destination, to, config, configuration, onBytes);
        if (outcome == FileDownloader::Outcome::alreadyPresent) {
            // Files already present count towards the bytes, so the next report starts from the
            // right place, but send no report themselves.
            completedBytes += std::max<std::int64_t>(file.size, 0);
        } else if (outcome == FileDownloader::Outcome::downloaded) {
            completedBytes += std::max<std::int64_t>(file.size, 0);
            // With 23 files to fetch, this logs after 10, 20 and 23.
            if ((i + 1) % 10 == 0 || i == n - 1) {
                logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
            }
            reporter.reportDownloading(completedBytes, totalBytes, i + 1, n);
        }
    }

    // A name the hub never listed causes no error in the loop, so the required names are checked
    // on disk. The error carries the first missing name in sorted order.
    const auto stillMissing = ModelCache::missingModels(repoFolder, required);
    if (!stillMissing.empty()) throw DownloadError::modelNotFound(stillMissing.front());
    logger().info("Downloaded all required models for " + folderName);
}

void downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
                          const DownloadProgressHandler& progressHandler, const std::function<bool(const std::string&)>& shouldSkip,
                          const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    const std::string folderName = repo.folderName();
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
    const tolvek::http::Session callSession(settingsFor(configuration));
    ProgressReporter{progressHandler, 1.0}.reportListing();
    // Also asked for folders, so skipping a folder leaves out all that lies below it.
    const auto rule = [&shouldSkip](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); };
    const std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), subdirectory, rule, HFTreeLister::fetch(callSession));

    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const RemoteFile& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, n);
    // With no files there is no later completion to report, so progress goes straight to 1.0.
    if (progressHandler) progressHandler({n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});

    // The files run as one task group: the first failure cancels the tasks still running
    // and is the error the caller sees.
    const std::vector<TaskCancellation::Token> callerTokens = TaskCancellation::current();
    TaskCancellation::Token group;
    std::mutex failureMutex;
    std::exception_ptr firstFailure;
    const auto task = [&](std::size_t index) {
        // The caller's tokens were collected on the calling thread; each task installs them
        // together with the group token, so both the caller's cancellation and a failed sibling
        // can stop it.
        std::vector<TaskCancellation::Token> tokens = callerTokens;
        tokens.push_back(group);
        TaskCancellation::Scope scope(std::move(tokens));
        try {
            const RemoteFile& file = files[index];
            const int i = static_cast<int>(index);
            // The listed path is kept whole here, sub-folder included, unlike in download.
            const auto destination = RepositoryPath::join(to, file.path);
            if (!destination) throw DownloadError::invalidResponse();
            const ByteProgressHandler onBytes =
                file.size > 0 && progressHandler ? progress.liveBytesCallback(i) : ByteProgressHandler{};
            const auto outcome =
                FileDownloader::ensure(file, repo.remotePath(), *destination, std::nullopt, config, configuration, onBytes);
            // The count comes from the shared progress, not from the index, because parallel files
            // finish in any order.
            const int completed = progress.fileCompleted(i, file.size);
            if (outcome != FileDownloader::Outcome::alreadyPresent && (completed % 5 == 0 || completed == n)) {
                logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " " + subdirectory + " files");
            }
        } catch (...) {
            {
                // The error is stored before the group is cancelled. The other way round, a
                // sibling stopped by that cancellation could store its own error first and hide
                // the real cause.
                std::lock_guard lock(failureMutex);
                if (!firstFailure) firstFailure = std::current_exception();
            }
            group.cancel();
            throw;
        }
    };
    // A setting of 0 or less still gives one file at a time.
    const std::size_t width = static_cast<std::size_t>(std::max(config.maxConcurrentFiles, 1));
    try {
        // The task refers to locals of this function, so this call must not return while tasks are
        // still running.
        tolvek::dispatch::WorkerPool::shared().parallelFor(files.size(), width, task);
    } catch (...) {
        std::lock_guard lock(failureMutex);
        // The stored error is preferred over the one the pool passes on, which may come from a
        // cancelled sibling. With nothing stored, the failure arose outside the tasks and is
        // passed on unchanged.
        if (firstFailure) std::rethrow_exception(firstFailure);
        throw;
    }
    logger().info("Downloaded " + subdirectory + " from " + folderName);
}

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff);
}

tolvek::http::Session::DataResult fetchWithAuth(const std::string& url) {
    // Any user name and password in the URL are removed before it goes into the error text.
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + tolvek::http::redactUserInfo(url) + ")");
    tolvek::http::Request request;
    request.url = url;
    request.timeout = 1800;
    HFClient::authorize(request);
    // The callback lets the transfer ask whether the calling task has been cancelled.
    return HFClient::session().data(request, [] { return TaskCancellation::isCancelled(); });
}

void clearCache(Repo repo, const fs::path& directory) {
    const fs::path folder = directory / repo.folderName();
    try {
        // The check throws when the folder is not the repository's own below the directory; that
        // is logged and nothing is deleted.
        ModelCache::requireRepositoryFolder(folder, repo, directory);
    } catch (const std::exception& refusal) {
        logger().warning(std::string("Cache not cleared: ") + refusal.what());
        return;
    }
    std::error_code error;
    fs::remove_all(folder, error);
}

void clearAllCaches() {
    std::error_code error;
    // An empty path means there is no models folder to remove, and the speech cache below is still
    // cleared.
    if (const fs::path models = MLModelConfigurationUtils::defaultModelsDirectory(); !models.empty()) {
        fs::remove_all(models, error);
    }
    fs::remove_all(TtsCacheDirectory::root(), error);
    logger().info("All model caches cleared");
}

} // namespace kelvane::ModelHub
