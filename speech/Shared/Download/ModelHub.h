#pragma once

#include "platform/http/HttpSession.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/HFTreeLister.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane {

// The package's client for the model hub: downloads repositories into the local model
// folders and loads their compiled models with one purge-and-download recovery. Every
// operation runs (and blocks) on the caller's thread; TaskCancellation cancels it.
namespace ModelHub {

// The process-wide offline switch (HFClient::offlineMode): while on, nothing reaches the
// network and loaders with missing files fail with DownloadError::modelMissing.
bool offlineMode();
void setOfflineMode(bool on);

const tolvek::http::Session& session();

const AppLogger& logger();

// Fills "<to>/<folderName>" with every listed file the repository needs (its required
// names for `variant`, plus `additionalModelNames`), one file after another. Files
// already present are kept. Reports 0.0 while listing and 0...0.5 while downloading.
// Throws DownloadError::modelNotFound when a required name is still missing.
void download(Repo repo, const std::filesystem::path& to, const std::optional<std::string>& variant = std::nullopt,
              const std::set<std::string>& additionalModelNames = {}, const DownloadConfig& config = DownloadConfig::defaultConfig(),
              const DownloadProgressHandler& progressHandler = {},
              const std::optional<tolvek::http::SessionConfiguration>& configuration = std::nullopt);

// Fetches every file under a folder of the repository into "<to>/<listed path>", at most
// max(config.maxConcurrentFiles, 1) at a time, reporting 0...1. `shouldSkip` (asked for
// folders too) leaves paths out.
void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                          const DownloadProgressHandler& progressHandler = {},
                          const std::function<bool(const std::string&)>& shouldSkip = {},
                          const std::optional<tolvek::http::SessionConfiguration>& configuration = std::nullopt);

// The body of an authorised GET, retried.
std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts = 4, double minBackoff = 1.0);

// One authorised GET, without retry or status check.
tolvek::http::Session::DataResult fetchWithAuth(const std::string& url);

// Removes "<directory>/<folderName>"; failures are ignored.
void clearCache(Repo repo, const std::filesystem::path& directory);
// Removes the package's models folder and "$XDG_CACHE_HOME/kelvane"; failures are ignored.
void clearAllCaches();

// The include rule of the repository download: `patterns` are "<name>/" or
// "<subPath>/<name>/" folder prefixes of the required names.
HFTreeLister::IncludePredicate repoIncludeRule(const std::optional<std::string>& subPath, const std::vector<std::string>& patterns);

// --- Loading with recovery ---

// How the first failure of a load is treated.
enum class LoadFailureClass {
    offline,             // offline mode: rethrow, keep the cache
    cancellation,        // rethrow, keep the cache
    transientNetwork,    // retryable network error: rethrow, keep the cache for resume
    unfixableByDownload, // an HTML error page or HTTP 401/403/404: rethrow, keep the cache
    corruptCache,        // anything else: purge, download again, load once more
};
LoadFailureClass classifyLoadFailure(const std::exception_ptr& error);

namespace detail {
// The steps of loadWithRecovery around the caller's load operation.
void ensureCached(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                  const std::optional<std::string>& variant, const DownloadConfig& config,
                  const DownloadProgressHandler& progressHandler);
// Logs the first failure; true when the cache was purged and a second attempt follows.
bool recoverAfterFirstFailure(Repo repo, const std::filesystem::path& directory, const std::exception_ptr& error);
void afterSecondFailure(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                        const std::exception_ptr& error);
void logHostOnce();
} // namespace detail

// Makes sure the repository's files are cached (downloading what is missing or
// incomplete), then runs `load`. When that fails for a reason a fresh copy may cure,
// deletes the repository folder, downloads it again and loads once more; a second failure
// is explained in the log (truncated files or not) and thrown.
template <class Load>
auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                      const std::optional<std::string>& variant, const DownloadConfig& config,
                      const DownloadProgressHandler& progressHandler, Load&& load) -> decltype(load()) {
    detail::logHostOnce();
    detail::ensureCached(repo, directory, requiredFiles, variant, config, progressHandler);
    try {
        return load();
    } catch (...) {
        if (!detail::recoverAfterFirstFailure(repo, directory, std::current_exception())) throw;
    }
    detail::ensureCached(repo, directory, requiredFiles, variant, config, progressHandler);
    try {
        return load();
    } catch (...) {
        detail::afterSecondFailure(repo, directory, requiredFiles, std::current_exception());
        throw;
    }
}

using LoadedModels = std::map<std::string, std::shared_ptr<tolvek::ml::MLModel>>;

// Downloads what is missing and loads each named compiled model with the compute units and
// product precision, with the recovery of loadWithRecovery. Reports 0.5 + 0.5 x i/n before
// model i, then 1.0.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        tolvek::ml::MLComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
                        const DownloadConfig& config = DownloadConfig::defaultConfig(),
                        const DownloadProgressHandler& progressHandler = {},
                        tolvek::ml::MLProductPrecision productPrecision = tolvek::ml::MLProductPrecision::float32Activations);

// After a load failed twice: lists the repository and logs whether cached files are
// smaller than the hub says. Never throws; silent in offline mode.
void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles);

} // namespace ModelHub

} // namespace kelvane
