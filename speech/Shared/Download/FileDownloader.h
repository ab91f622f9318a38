#pragma once

#include "platform/http/HttpRequest.h"
#include "platform/http/HttpResponse.h"
#include "platform/http/HttpSession.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/RemoteFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvane {

// Makes one file of a hub repository present on disk, and fetches small files into
// memory. A transfer streams into "<destination>.partial"; the server's validator is kept
// in "<destination>.partial.etag" so an interrupted transfer resumes with Range/If-Range;
// a stall watchdog cancels transfers that make too little progress; attempts are retried
// under RetryPolicy; and only bytes that pass validation (no HTML page, not empty, the
// listed size) are moved into place.
namespace FileDownloader {

enum class Outcome {
    alreadyPresent, // something was already at the destination; nothing was done
    createdEmpty,   // listed size 0: an empty file was written without a request
    downloaded,     // transferred (or completed from its partial file) and moved into place
};

const AppLogger& logger();

// Blocks the calling thread until the file is in place. `repoId` is the hub repository
// (ModelRegistry::resolveModel). With `recoveringBlockedPathsBelow`, plain files that
// block the destination's folder are replaced by folders, below that root only.
// `configuration` replaces the shared session's settings for the transfer.
Outcome ensure(const RemoteFile& file, const std::string& repoId, const std::filesystem::path& destination,
               const std::optional<std::filesystem::path>& recoveringBlockedPathsBelow, const DownloadConfig& config,
               const std::optional<tolvek::http::SessionConfiguration>& configuration, const ByteProgressHandler& onBytes);

// The body of an authorised GET, retried; for small files.
std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const std::optional<tolvek::http::SessionConfiguration>& configuration = std::nullopt);

// A retrying, resumable transfer into `partialFile` (a fresh file in the temporary folder
// when none is given); returns the completed partial file.
std::filesystem::path download(const tolvek::http::Request& request, const std::string& path, std::int64_t expectedSize,
                               std::optional<std::filesystem::path> partialFile, const ByteProgressHandler& onProgress,
                               int maxAttempts, double minBackoff, const DownloadConfig& config,
                               const std::optional<tolvek::http::SessionConfiguration>& configuration);

// One transfer attempt into `destination`, appending from `resumeOffset` when the server
// confirms the range (and, given the partial file's `partialValidator`, that it is still
// the same version of the file). The transfer stops as soon as the file passes
// `expectedSize` (when at least 1; else the size the response announces) with
// DownloadError::invalidArtifact.
tolvek::http::Response streamDownload(const tolvek::http::Request& request, const std::filesystem::path& destination,
                                      std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes,
                                      double stallWindow, const std::optional<tolvek::http::SessionConfiguration>& configuration,
                                      const ByteProgressHandler& onProgress,
                                      const std::function<void(const tolvek::http::Response&)>& onResponse,
                                      std::int64_t expectedSize = -1,
                                      const std::optional<std::string>& partialValidator = std::nullopt);

// Throws DownloadError::invalidArtifact for an HTML content type, an empty file, a body
// that begins with markup, or (expectedSize >= 1) a size other than expected.
void validateDownloadedArtifact(const std::filesystem::path& file, const tolvek::http::Response* response, const std::string& path,
                                std::int64_t expectedSize);

} // namespace FileDownloader

} // namespace kelvane
