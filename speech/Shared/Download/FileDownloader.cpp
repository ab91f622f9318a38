/*
 * Downloads files over HTTP with retries, resuming from partial files, and checks each result
 * before it is accepted. For a file on disk, ensure() calls download(), which repeats attempt();
 * that streams through streamDownload() and finishes with validateDownloadedArtifact(). Attempts
 * share state on disk: the partial file, and a ".etag" sidecar naming the remote version its bytes
 * came from. Bytes are resumed only when both are usable. fetchData() is the in-memory route, with
 * similar checks but no resuming.
 */
#include "speech/Shared/Download/FileDownloader.h"

#include "platform/http/Url.h"
#include "platform/io/FileInput.h"
#include "platform/io/RegularFile.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/DownloadLogger.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/Download/StreamingDownloadDelegate.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/TaskCancellation.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>
#include <unistd.h>

namespace kelvane::FileDownloader {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file counts as 0 bytes, the same as an empty one.
std::int64_t fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Appends and does not replace: "a.bin" becomes "a.bin.partial", and its sidecar
// "a.bin.partial.etag".
fs::path withExtension(const fs::path& path, const char* extension) {
    fs::path result = path;
    result += extension;
    return result;
}

// The two files go together, since bytes without their validator cannot be resumed.
void clearPartialDownload(const fs::path& partial) {
    std::error_code error;
    fs::remove(partial, error);
    fs::remove(withExtension(partial, ".etag"), error);
}

// If-Range needs a strong validator, so a weak ETag (prefix W/) is passed over for Last-Modified.
// The result is empty when the response has neither.
std::optional<std::string> resumeValidator(const tolvek::http::Response& response) {
    if (auto etag = response.header("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    return response.header("Last-Modified");
}

// Writes beside the target, then renames: a reader sees the old text or the new one.
void writeAtomically(const fs::path& path, const std::string& text) {
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(std::random_device()());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::error_code error;
            fs::remove(temporary, error);
            return;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) fs::remove(temporary, error);
}

// True for empty text as well.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Leaves bytes outside A-Z alone and does not depend on the locale.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Random hex digits in the 8-4-4-4-12 layout of a UUID. With the hyphens that is 36 characters
// plus the terminator, which fits the 40-byte buffer.
std::string uuidText() {
    std::random_device device;
    std::mt19937_64 random(device());
    char text[40];
    const std::uint64_t a = random(), b = random();
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff), static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

// Without a configuration of its own, a call takes that of the shared session.
tolvek::http::SessionConfiguration sessionConfiguration(const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    return configuration ? *configuration : HFClient::session().configuration();
}

std::string statusText(int status) { return std::to_string(status); }

// When the response says how long to wait, the error is wrapped so that the wait travels with it;
// otherwise the plain error is thrown.
[[noreturn]] void throwRateLimited(const tolvek::http::Response& response, const std::string& message) {
    auto error = DownloadError::rateLimited(response.status, message);
    if (auto wait = HFClient::retryAfter(response)) {
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
    }
    throw error;
}

// One try at the file. It first decides from the partial file and sidecar whether to resume,
// restart or skip the request, then streams and validates. On success the partial file is complete
// and its sidecar is gone.
fs::path attempt(const tolvek::http::Request& original, const std::string& path, std::int64_t expectedSize, const fs::path& partial,
                 const ByteProgressHandler& onProgress, int attemptNumber, const DownloadConfig& config,
                 const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    tolvek::http::Request request = original;
    const fs::path sidecar = withExtension(partial, ".etag");
    const std::int64_t size = fileSize(partial);
    const std::optional<std::string> validator = tolvek::io::readWholeFile(sidecar, ModelFileLimits::description);

    std::int64_t start = 0;
    if (!validator) {
        // Nothing tells which remote version these bytes belong to, so they cannot be continued.
        if (size > 0) clearPartialDownload(partial);
    } else if (size <= 0) {
        // Validator without bytes: a plain request from the start. A full response then replaces
        // the sidecar.
        start = 0;
    } else if (isBlank(*validator)) {
        clearPartialDownload(partial);
    } else if (expectedSize >= 1 && size >= expectedSize) {
        try {
            validateDownloadedArtifact(partial, nullptr, path, expectedSize);
            std::error_code error;
            fs::remove(sidecar, error);
            return partial;
        } catch (const DownloadError&) {
            clearPartialDownload(partial);
        }
    } else {
        // With 400 bytes on disk this asks for "bytes=400-", as offsets count from 0.
        request.headers.set("Range", "bytes=" + std::to_string(size) + "-");
        // Makes the range conditional: if the remote file has changed, the server sends the whole
        // new body with 200 instead of a 206 that would not fit the old bytes.
        request.headers.set("If-Range", *validator);
        logger().info("Resuming " + path + " from byte " + std::to_string(size) + " (attempt " + std::to_string(attemptNumber) + ")");
        start = size;
    }

    const auto onResponse = [sidecar](const tolvek::http::Response& response) {
        // A 206 continues the same version, so its sidecar stays valid. An error response says
        // nothing about the file's version.
        if (response.status == 206 || !response.isSuccess()) return;
        if (auto value = resumeValidator(response)) {
            // A full body starts a new version, so its validator is stored before the transfer
            // ends; an interrupted download can then be resumed.
            writeAtomically(sidecar, *value);
        } else {
            std::error_code error;
            // An old validator must not stay beside new bytes, or a later resume could join two
            // versions.
            fs::remove(sidecar, error);
        }
    };
    tolvek::http::Response response;
    // Errors of other kinds leave the partial file and sidecar in place, so the next attempt can
    // continue from there.
    try {
        response = streamDownload(request, partial, start, path, config.minStallBytes, config.stallWindow, configuration, onProgress,
                                  onResponse, expectedSize, start > 0 ? validator : std::nullopt);
    } catch (const DownloadError& error) {
        // A body that did not continue the partial file was not written; start over.
        if (error.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
        throw;
    }

    const int status = response.status;
    // Tested before the general failure below, which would also match but lose the wait time. The
    // partial file is kept.
    if (status == 429 || status == 503) {
        throwRateLimited(response, "Rate limited while downloading " + path + " (HTTP " + statusText(status) + ")");
    }
    if (status == 416) {
        // Asking for the same range again would fail the same way, so the next attempt has to
        // begin at byte 0.
        clearPartialDownload(partial);
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (!response.isSuccess()) {
        throw DownloadError::downloadFailed(path, std::make_exception_ptr(DomainError::http(status)));
    }
    try {
        validateDownloadedArtifact(partial, &response, path, expectedSize);
    } catch (...) {
        // Bytes that failed validation must not be resumed, whatever the exception.
        clearPartialDownload(partial);
        throw;
    }
    std::error_code error;
    fs::remove(sidecar, error);
    return partial;
}

} // namespace

const AppLogger& logger() { return downloadLogger(); }

// Makes sure the file exists at destination and tells how it got there. The content of a file
// already present is not checked.
Outcome ensure(const RemoteFile& file, const std::string& repoId, const fs::path& destination,
               const std::optional<fs::path>& recoveringBlockedPathsBelow, const DownloadConfig& config,
               const std::optional<tolvek::http::SessionConfiguration>& configuration, const ByteProgressHandler& onBytes) {
    std::error_code error;
    // Links are not followed, so even a dangling one counts as present.
    if (fs::exists(fs::symlink_status(destination, error))) return Outcome::alreadyPresent;

    const fs::path parent = destination.parent_path();
    if (recoveringBlockedPathsBelow) {
        ModelCache::createDirectoryRobustly(parent, *recoveringBlockedPathsBelow);
    } else {
        fs::create_directories(parent);
    }
    // An empty file is created without a request, because validation rejects empty downloads.
    if (file.size == 0) {
        std::ofstream(destination, std::ios::binary | std::ios::trunc);
        return Outcome::createdEmpty;
    }

    tolvek::http::Request request;
    request.url = ModelRegistry::resolveModel(repoId, tolvek::http::percentEncodePath(file.path));
    request.timeout = config.timeout;
    HFClient::authorize(request);

    // The partial file's name comes from the destination, so a later run finds it and resumes. It
    // also lies in the same folder, which keeps the final rename on one file system. Up to 4
    // attempts are allowed, with a minimum backoff of 1.0.
    const fs::path completed =
        download(request, file.path, file.size, withExtension(destination, ".partial"), onBytes, 4, 1.0, config, configuration);
    // Something may have appeared at the destination during the transfer. A folder there would
    // make the rename fail, so it is removed with its contents.
    fs::remove_all(destination, error);
    fs::rename(completed, destination);
    return Outcome::downloaded;
}

std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    const std::string operation = "fetchFile(" + description + ")";
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
    tolvek::http::Request request;
    request.url = url;
    request.timeout = 1800;
    HFClient::authorize(request);
    // own keeps a custom session alive until the retries are over, since session is just a
    // reference to it or to the shared one.
    const std::optional<tolvek::http::Session> own =
        configuration ? std::optional<tolvek::http::Session>(tolvek::http::Session(*configuration)) : std::nullopt;
    const tolvek::http::Session& session = own ? *own : HFClient::session();

    return RetryPolicy::withRetry(description, maxAttempts, minBackoff, logger(), [&](int) {
        // Asked again on each attempt, because offline mode may be switched on between retries.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
        auto result = session.data(request, [] { return TaskCancellation::isCancelled(); });
        const int status = result.response.status;
        if (status == 429 || status == 503) {
            throwRateLimited(result.response, "Rate limited while fetching " + description + " (HTTP " + statusText(status) + ")");
        }
        if (!result.response.isSuccess()) {
            throw DownloadError::downloadFailed(description, std::make_exception_ptr(DomainError::http(status)));
        }
        // An error page can arrive with a success status, so the declared type is checked here and
        // the start of the body below.
        if (auto type = result.response.header("Content-Type")) {
            const std::string lower = lowerAscii(*type);
            if (lower.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lower);
            }
        }
        if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(result.body)) {
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        }
        return std::move(result.body);
    });
}

fs::path download(const tolvek::http::Request& request, const std::string& path, std::int64_t expectedSize,
                  std::optional<fs::path> partialFile, const ByteProgressHandler& onProgress, int maxAttempts, double minBackoff,
                  const DownloadConfig& config, const std::optional<tolvek::http::SessionConfiguration>& configuration) {
    // Chosen once, outside the retry loop, so all attempts work on the same file. A random name
    // allows resuming within this call only; a path from the caller also allows it across calls.
    const fs::path partial = partialFile ? *partialFile : fs::temp_directory_path() / (uuidText() + ".partial");
    return RetryPolicy::withRetry(path, maxAttempts, minBackoff, logger(), [&](int attemptNumber) {
        return attempt(request, path, expectedSize, partial, onProgress, attemptNumber, config, configuration);
    });
}

// Runs one transfer in a session of its own. The delegate receives the events and decides the
// outcome.
tolvek::http::Response streamDownload(const tolvek::http::Request& request, const fs::path& destination, std::int64_t resumeOffset,
                                      const std::string& path, std::int64_t minStallBytes, double stallWindow,
                                      const std::optional<tolvek::http::SessionConfiguration>& configuration,
                                      const ByteProgressHandler& onProgress,
                                      const std::function<void(const tolvek::http::Response&)>& onResponse, std::int64_t expectedSize,
                                      const std::optional<std::string>& partialValidator) {
    auto delegate = std::make_shared<StreamingDownloadDelegate>(destination, resumeOffset, path, minStallBytes, stallWindow,
                                                                onProgress, onResponse, expectedSize, partialValidator);
    const tolvek::http::Session session(sessionConfiguration(configuration));
    auto transfer = session.makeTransfer(request);
    // Attached before run(), so the delegate knows its transfer when the first event arrives.
    delegate->attach(transfer);
    std::optional<tolvek::http::Response> response;
    std::exception_ptr transportError;
    try {
        response = transfer->run(delegate->handler(), [] { return TaskCancellation::isCancelled(); });
    } catch (...) {
        // Kept and not thrown, so that complete() sees transport failures too and settles the
        // final result or error in one place.
        transportError = std::current_exception();
    }
    return delegate->complete(std::move(response), transportError);
}

// Throws invalidArtifact for a file that is empty, looks like HTML or has the wrong size. A null
// response, used for a file finished earlier, skips the Content-Type check.
void validateDownloadedArtifact(const fs::path& file, const tolvek::http::Response* response, const std::string& path,
                                std::int64_t expectedSize) {
    if (response) {
        if (auto type = response->header("Content-Type")) {
            const std::string lower = lowerAscii(*type);
            if (lower.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lower);
            }
        }
    }
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    std::string reason;
    // Only the first 512 bytes are examined. If the file cannot be opened, this check is skipped.
    if (const tolvek::io::FileDescriptor in(tolvek::io::openRegularFile(file.string(), reason)); in) {
        std::string head(512, '\0');
        ssize_t got = 0;
        // A read interrupted by a signal is repeated.
        do {
            got = ::pread(in.get(), head.data(), head.size(), 0);
        } while (got < 0 && errno == EINTR);
        // A failed read returns -1, which is raised to 0 before the unsigned conversion and leaves
        // an empty head.
        head.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (HFClient::looksLikeHTML(head)) {
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
        }
    }
    // Comes last so that an HTML page is reported as such and not as a size mismatch. An expected
    // size below 1 means the size is unknown and is not compared.
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) + " bytes, got " +
                                                       std::to_string(size) + ")");
    }
}

} // namespace kelvane::FileDownloader
