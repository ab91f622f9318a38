/*
 * Walks a repository's folders on the hub and returns the files found with their listed sizes.
 * listTree sets up a Walk, and listFolder gets each folder page by page through the given
 * FetchOperation, checks the answer and descends into accepted folders at once, so a folder's
 * files appear where it was listed. The set of folders in Walk is shared by the whole recursion
 * and, with the depth limit and the pages remembered per folder, keeps the walk from circling.
 * Unusable entries are skipped, while a bad page throws and the files gathered so far are lost.
 * fetch builds the operation that uses the network.
 */
#include "speech/Shared/Download/HFTreeLister.h"

#include "platform/http/Url.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/RepositoryPath.h"
#include "speech/Shared/TaskCancellation.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

namespace kelvane::HFTreeLister {

namespace {

const AppLogger& logger() {
    static const AppLogger log("HFTreeLister");
    return log;
}

// Listed paths are outside text: keep control characters out of log lines.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // The cast matters where char is signed: bytes of multi-byte characters would be negative
        // there and be replaced as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// Holds references to listTree's arguments, so it must not outlive that call.
struct Walk {
    const std::string& repoRemotePath;
    const IncludePredicate& include;
    const FetchOperation& fetch;
    std::set<std::string> listedFolders;
};

void listFolder(Walk& walk, const std::string& folder, int depth, std::vector<RemoteFile>& result) {
    // Listed folder names are outside text: spaces, "%" and letters beyond ASCII travel
    // escaped, as file paths do.
    const std::string firstPage = ModelRegistry::apiModels(
        walk.repoRemotePath, folder.empty() ? "tree/main" : "tree/main/" + tolvek::http::percentEncodePath(folder));
    // Kept per folder, unlike walk.listedFolders, since it guards only this folder's chain of
    // pages.
    std::set<std::string> requested;
    std::optional<std::string> page = firstPage;
    while (page) {
        // A repeated address would loop for ever. The files collected up to here are kept and the
        // walk goes on.
        if (requested.count(*page)) {
            logger().warning("Pagination cursor for " + (folder.empty() ? std::string("repo root") : folder) + " repeats " +
                             tolvek::http::redactUserInfo(*page) + "; stopping after " + std::to_string(requested.size()) +
                             " page(s).");
            break;
        }
        requested.insert(*page);
        const FetchResult fetched = walk.fetch(*page);
        const int status = fetched.response.status;
        // Tested before the body, because a rate-limit answer may be an HTML page and would
        // otherwise be reported as markup.
        if (status == 429 || status == 503) {
            throw DownloadError::rateLimited(status, (folder.empty() ? std::string("Rate limited while listing files")
                                                                     : "Rate limited while listing files in " + folder) +
                                                         " (HTTP " + std::to_string(status) + ")");
        }
        HFClient::validateJSONResponse(fetched.body, folder);
        const nlohmann::json entries = nlohmann::json::parse(fetched.body);
        if (!entries.is_array()) throw DownloadError::invalidResponse();
        if (!fetched.response.isSuccess()) {
            // An error answer can hold an array too ("[]" from a failing proxy); it is no
            // listing, and an empty one would pass for an empty folder.
            const auto parts = tolvek::http::parseUrl(*page);
            throw DownloadError::downloadFailed("listTree(" + (parts ? parts->path : *page) + ")",
                                                std::make_exception_ptr(DomainError::http(status)));
        }
        // A separate pass, so that a malformed entry late in the page throws before any subfolder
        // of that page is requested.
        for (const auto& entry : entries) {
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        }
        for (const auto& entry : entries) {
            const auto path = entry.find("path");
            const auto type = entry.find("type");
            if (path == entry.end() || !path->is_string() || type == entry.end() || !type->is_string()) continue;
            const std::string entryPath = path->get<std::string>();
            const std::string entryType = type->get<std::string>();
            if (entryType != "directory" && entryType != "file") continue;
            // Tested ahead of the predicate and the recursion, so both see only paths that passed.
            if (!RepositoryPath::isSafe(entryPath)) {
                logger().warning("Skipping listed path that would leave the repository folder: " + printable(entryPath));
                continue;
            }
            if (entryType == "directory") {
                if (!walk.include(entryPath, true)) continue;
                // insert reports false for a folder already in the set, which stops a listing that
                // names itself or a parent.
                if (!walk.listedFolders.insert(entryPath).second) {
                    logger().warning("Folder " + printable(entryPath) + " is listed again; not following it twice.");
                    continue;
                }
                // The starting folder has depth 0. Folders at depth maxFolderDepth are still
                // listed, those one level below are not.
                if (depth + 1 > maxFolderDepth) {
                    logger().warning("Folder " + printable(entryPath) + " lies more than " + std::to_string(maxFolderDepth) +
                                     " levels deep; not listed.");
                    continue;
                }
                listFolder(walk, entryPath, depth + 1, result);
            } else if (walk.include(entryPath, false)) {
                const auto size = entry.find("size");
                // An unsigned value above INT64_MAX would not fit the signed size, so
                // 9223372036854775808 is stored as -1, as is a missing or fractional size.
                const bool hasSize = size != entry.end() && size->is_number_integer() &&
                                     !(size->is_number_unsigned() && size->get<std::uint64_t>() > INT64_MAX);
                result.push_back({entryPath, hasSize ? size->get<std::int64_t>() : -1});
            }
        }
        page = HFClient::nextPageURL(fetched.response);
    }
}

} // namespace

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt, const IncludePredicate& include,
                                 const FetchOperation& fetch) {
    Walk walk{repoRemotePath, include, fetch, {}};
    // The starting folder counts as listed from the outset, so an entry that names it again is not
    // followed.
    walk.listedFolders.insert(startingAt);
    std::vector<RemoteFile> result;
    listFolder(walk, startingAt, 0, result);
    return result;
}

// The returned operation keeps a reference to the session, which must outlive it. The offline flag
// is read on each call, so switching it also affects operations made earlier.
FetchOperation fetch(const tolvek::http::Session& session) {
    return [&session](const std::string& url) {
        if (HFClient::offlineMode()) {
            const auto parts = tolvek::http::parseUrl(url);
            throw DownloadError::networkDisabled("listTree(" + (parts ? parts->path : url) + ")");
        }
        tolvek::http::Request request;
        request.url = url;
        request.timeout = 1800;
        HFClient::authorize(request);
        FetchResult result;
        auto transfer = session.makeTransfer(request);
        tolvek::http::Transfer::Handler handler;
        handler.onData = [&](const char* data, std::size_t size) {
            // Comparing with the room left avoids a sum that could overflow, and the body never
            // grows past the limit, so the difference cannot wrap. A chunk that fills the page
            // exactly is accepted.
            if (size > maxPageBytes - result.body.size()) {
                const auto parts = tolvek::http::parseUrl(url);
                throw DownloadError::downloadFailed(
                    "listTree(" + (parts ? parts->path : url) + ")",
                    std::make_exception_ptr(std::runtime_error("the listing page is larger than 32 MiB")));
            }
            result.body.append(data, size);
            return true;
        };
        result.response = transfer->run(handler, [] { return TaskCancellation::isCancelled(); });
        // The status is not judged here; listFolder does that.
        return result;
    };
}

} // namespace kelvane::HFTreeLister
