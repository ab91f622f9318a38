#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::testing {

// How the fake hub serves one file.
struct FakeHubFileOptions {
    enum class Validator { strongETag, weakETag, lastModified, none };
    Validator validator = Validator::strongETag;
    // Size reported by the listing when it should differ from the content (-1: no "size"
    // key at all).
    std::optional<std::int64_t> listedSize;
    std::string contentType = "application/octet-stream";
};

// A model hub on 127.0.0.1 for tests: fixture repositories served through the hub's two
// endpoints, plus scripted faults.
//
//   GET /api/models/<owner>/<name>/tree/main[/<folder>]   folder listing (JSON array of
//       {"type": "file"|"directory", "path", "size", "oid"}), paged with Link headers
//       when a page size is set
//   GET /<owner>/<name>/resolve/main/<path>               file body; honours
//       "Range: bytes=N-" with "If-Range" like the real hub (206 + Content-Range, 416)
//
// A second listener on another port (mirrorUrl()) serves the same files under
// "/mirror/<owner>/<name>/<path>"; the redirect fault points there, so a test can see
// whether credentials followed a redirect to another host. Every request of both
// listeners is recorded with its headers.
//
// Point the code under test at baseUrl() (REGISTRY_URL or ModelRegistry's base).
class FakeHub {
public:
    using FileOptions = FakeHubFileOptions;

    // One scripted answer, used by exactly one request (faults queue per file or folder).
    struct Fault {
        enum class Kind { status, htmlPage, htmlBody, dropAfter, trickle, redirectToMirror, wrongRangeStart };
        Kind kind = Kind::status;
        int status = 0;
        std::string retryAfter; // "Retry-After" value, when not empty
        std::string body;
        std::int64_t bytes = 0; // dropAfter: bytes sent; trickle: bytes per step
        double stepSeconds = 0; // trickle: pause between steps

        // That status with an optional Retry-After header and body.
        static Fault statusCode(int status, std::string retryAfter = {}, std::string body = {});
        // 200 with "Content-Type: text/html; charset=UTF-8" and an error page.
        static Fault htmlPage();
        // 200 with a binary content type but an HTML page as the body.
        static Fault htmlBody();
        // Announces the whole length (or the rest of it, for a range) but closes the
        // connection after `bytes` bytes of body.
        static Fault dropAfter(std::int64_t bytes);
        // Sends the body `bytes` at a time with a pause after each piece, until the client
        // goes away or the body is complete.
        static Fault trickle(std::int64_t bytes, double stepSeconds);
        // 302 to the same file on the second listener.
        static Fault redirectToMirror();
        // Answers a range request with 206 starting at byte 0 instead of the byte asked for.
        static Fault wrongRangeStart();
    };

    struct RecordedRequest {
        std::string listener;                       // "hub" or "mirror"
        std::string path;                           // decoded path
        std::string query;                          // raw query string, without "?"
        std::map<std::string, std::string> headers; // lower-case names

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:<port>", no trailing "/".
    std::string baseUrl() const;
    std::string mirrorUrl() const;

    // Adds or replaces a file of a repository ("<owner>/<name>"); folders follow from the
    // paths.
    void addFile(const std::string& repoId, const std::string& path, std::string content, FileOptions options = {});
    // A file of `size` bytes whose content is generatedContent(); nothing is stored, so it
    // may be gigabytes long.
    void addGeneratedFile(const std::string& repoId, const std::string& path, std::int64_t size, FileOptions options = {});
    void removeFile(const std::string& repoId, const std::string& path);

    // The bytes [offset, offset + length) of every generated file.
    static std::string generatedContent(std::int64_t offset, std::int64_t length);

    // Entries per listing page; 0 (the default) lists every folder in one page.
    void setPageSize(std::size_t entries);

    // Serves this body for the listing of a folder ("" is the root) instead of the one the
    // files give, with that status, content type and an optional Link header: for
    // listings no real repository would produce.
    void setListing(const std::string& repoId, const std::string& folder, std::string body, int status = 200, std::string link = {},
                    std::string contentType = "application/json");

    // Queues a fault for the next request of a file, or of a folder's listing.
    void pushFault(const std::string& repoId, const std::string& path, Fault fault);
    void pushListingFault(const std::string& repoId, const std::string& folder, Fault fault);

    std::vector<RecordedRequest> requests() const;
    // Requests whose path begins with the prefix.
    std::size_t countRequests(std::string_view pathPrefix) const;
    void clearRequests();
    // Most file bodies being served at the same time so far.
    int peakConcurrentDownloads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tolvek::testing
