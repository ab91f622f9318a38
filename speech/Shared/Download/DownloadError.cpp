/*
 * Builds each kind of download error through a named factory, since the constructor is private. A
 * factory fills in the fields its kind uses and leaves the others at their defaults. The full text
 * is composed up front, so what() just returns a stored string and cannot fail. Strings are moved
 * into their fields only after the text has been built from them.
 */
#include "speech/Shared/Download/DownloadError.h"

#include "speech/Shared/Download/DomainError.h"

#include <cmath>

namespace kelvane {

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError error(Kind::rateLimited);
    error.statusCode_ = statusCode;
    error.description_ = "Hugging Face rate limit encountered: " + message;
    // Moved last: the line above still reads message.
    error.subject_ = std::move(message);
    return error;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError error(Kind::downloadFailed);
    // The cause is flattened into the text here and also kept as an exception, so callers can
    // still examine its type. A null cause reads as "unknown error".
    error.description_ = "Failed to download " + path + ": " + localizedDescription(underlying);
    error.subject_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError error(Kind::modelNotFound);
    error.description_ = "Model file not found: " + path;
    error.subject_ = std::move(path);
    return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError error(Kind::htmlErrorResponse);
    error.description_ = "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet;
    error.subject_ = std::move(path);
    error.detail_ = std::move(snippet);
    return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError error(Kind::invalidArtifact);
    error.description_ = "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.";
    error.subject_ = std::move(path);
    error.detail_ = std::move(reason);
    return error;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    DownloadError error(Kind::stalled);
    // Converting NaN or infinity to an integer is undefined, so those show as 0. The fraction is
    // cut off: 120.9 reads as "120s", while window() keeps 120.9.
    const long long wholeSeconds = std::isfinite(window) ? static_cast<long long>(window) : 0;
    error.description_ =
        "Download of " + path + " stalled (no meaningful progress for " + std::to_string(wholeSeconds) + "s); cancelled for retry.";
    error.subject_ = std::move(path);
    error.window_ = window;
    return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError error(Kind::networkDisabled);
    error.description_ = "Kelvane offline mode: " + operation + " blocked";
    error.subject_ = std::move(operation);
    return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    DownloadError error(Kind::modelMissing);
    std::string joined;
    // The separator goes before every name but the first, so a and b give "a, b" and an empty list
    // gives no text.
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    error.description_ = "Kelvane offline mode: required models missing for " + repo + ": " + joined;
    error.subject_ = std::move(repo);
    error.missing_ = std::move(missing);
    return error;
}

DownloadError DownloadError::invalidResponse() {
    DownloadError error(Kind::invalidResponse);
    error.description_ = "Received an invalid response from Hugging Face.";
    return error;
}

} // namespace kelvane
