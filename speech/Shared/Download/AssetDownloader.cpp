/*
 * Fetches a URL either into memory or into a file, checks the HTTP status, and only then lets a
 * replaceable writer or mover touch the destination. ensure() picks the route from the
 * descriptor's transfer mode; fetchData() returns the body without storing it. Requests stop when
 * the current task is cancelled. A failed transfer or move deletes its temporary file and passes
 * the exception on.
 */
#include "speech/Shared/Download/AssetDownloader.h"

#include "platform/http/Url.h"
#include "speech/Shared/AtomicFile.h"
#include "speech/Shared/TaskCancellation.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

tolvek::http::Request plainGet(const std::string& url) {
    tolvek::http::Request request;
    request.url = url;
    return request;
}

// Hands the session a function to poll, so cancellation is seen while a request is running and not
// just before it starts.
std::function<bool()> cancelCheck() {
    return [] { return TaskCancellation::isCancelled(); };
}

// Staying in the destination's folder keeps the later rename on one file system. The random suffix
// keeps parallel writers from sharing a name.
fs::path siblingTemporary(const fs::path& destination) {
    fs::path temporary = destination;
    temporary += ".tmp-" + std::to_string(std::random_device()());
    return temporary;
}

void writeFileWithDownloadMode(const std::string& data, const fs::path& destination) { writeFileAtomically(data, destination, 0644); }

// Tries a plain rename first and falls back to copying only when the two paths lie on different
// file systems.
void moveIntoPlace(const fs::path& temporary, const fs::path& destination) {
    std::error_code error;
    // A file cannot be renamed over a directory, so a real one is removed first. symlink_status
    // does not follow links: a link to a folder is not a directory here, and the rename replaces
    // the link itself, leaving its target alone.
    if (fs::is_directory(fs::symlink_status(destination, error))) fs::remove_all(destination);
    fs::rename(temporary, destination, error);
    if (!error) return;
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move into place", temporary, destination, error);
    // Another file system: copy beside the destination, then rename, so the old file stays
    // until the new one is complete.
    const fs::path sibling = siblingTemporary(destination);
    try {
        fs::copy_file(temporary, sibling, fs::copy_options::overwrite_existing);
        fs::rename(sibling, destination);
    } catch (...) {
        // Removes a half-written copy. The error_code overload keeps this from throwing over the
        // exception being passed on.
        fs::remove(sibling, error);
        throw;
    }
    // The copy is already in place, so failing to delete the source is not an error.
    fs::remove(temporary, error);
}

} // namespace

AssetDownloader::TransferMode AssetDownloader::TransferMode::data(DataWriter writer) {
    TransferMode mode;
    mode.kind = Kind::data;
    mode.writer = std::move(writer);
    return mode;
}

AssetDownloader::TransferMode AssetDownloader::TransferMode::file(FileMover mover) {
    TransferMode mode;
    mode.kind = Kind::file;
    mode.mover = std::move(mover);
    return mode;
}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(const std::string& description, int statusCode) {
    return Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description, description,
                 statusCode);
}

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
    static const DataWriter writer = writeFileWithDownloadMode;
    return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
    static const FileMover mover = moveIntoPlace;
    return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const tolvek::http::Session& session, const AppLogger& logger) {
    std::error_code error;
    // symlink_status also counts a dangling link as existing, so nothing is fetched over it.
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(descriptor.destinationURL, error))) {
        return descriptor.destinationURL;
    }
    fs::create_directories(descriptor.destinationURL.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        auto result = session.data(plainGet(descriptor.remoteURL), cancelCheck());
        // Checked before the writer runs, so the body of an error page never reaches the
        // destination.
        if (!result.response.isSuccess()) throw Error::invalidResponse(descriptor.description, result.response.status);
        descriptor.transferMode.writer(result.body, descriptor.destinationURL);
    } else {
        const char* tmpdir = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/kelvane-asset-XXXXXX";
        // mkstemp creates and opens the file and replaces the X's inside pattern, which is why the
        // path is taken from pattern afterwards.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw fs::filesystem_error("cannot create a temporary file", pattern, std::error_code(errno, std::generic_category()));
        const fs::path temporary = pattern;
        const auto discard = [&] {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        };
        tolvek::http::Response response;
        try {
            auto transfer = session.makeTransfer(plainGet(descriptor.remoteURL));
            tolvek::http::Transfer::Handler handler;
            // Each chunk goes straight to the descriptor, so memory use does not grow with the
            // size of the file. Returning true keeps the transfer going.
            handler.onData = [&](const char* data, std::size_t size) {
                writeAllToDescriptor(fd, data, size, temporary);
                return true;
            };
            response = transfer->run(handler, cancelCheck());
            ::close(fd);
        } catch (...) {
            ::close(fd);
            discard();
            throw;
        }
        // The handler does not look at the status, so the temporary file may hold an error body by
        // now. It is dropped here, before the mover sees it.
        if (!response.isSuccess()) {
            discard();
            throw Error::invalidResponse(descriptor.description, response.status);
        }
        try {
            // On success nothing here deletes the temporary file, so a custom mover has to rename
            // or remove it.
            descriptor.transferMode.mover(temporary, descriptor.destinationURL);
        } catch (...) {
            discard();
            throw;
        }
    }
    logger.info("Cached " + descriptor.description + " at " + descriptor.destinationURL.string());
    return descriptor.destinationURL;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description, const tolvek::http::Session& session,
                                       const AppLogger& logger) {
    // User info in the URL is redacted before it reaches the log.
    logger.debug("Fetching " + description + " from " + tolvek::http::redactUserInfo(url));
    auto result = session.data(plainGet(url), cancelCheck());
    if (!result.response.isSuccess()) throw Error::invalidResponse(description, result.response.status);
    // The body is a member of result, not a local of its own, so it would be copied without the
    // move.
    return std::move(result.body);
}

} // namespace kelvane
