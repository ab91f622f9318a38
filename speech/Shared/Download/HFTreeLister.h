#pragma once

#include "platform/http/HttpResponse.h"
#include "platform/http/HttpSession.h"
#include "speech/Shared/Download/RemoteFile.h"

#include <functional>
#include <string>
#include <vector>

namespace kelvane {

// Lists the files of one hub repository by walking its folder tree through the hub's
// tree-listing endpoint, page by page and folder by folder, one request at a time.
namespace HFTreeLister {

// (path, isDirectory): for a folder, whether to list it; for a file, whether to keep it.
using IncludePredicate = std::function<bool(const std::string& path, bool isDirectory)>;

struct FetchResult {
    std::string body;
    tolvek::http::Response response;
};
using FetchOperation = std::function<FetchResult(const std::string& url)>;

// Folders nested deeper than this below the starting folder are not listed.
inline constexpr int maxFolderDepth = 32;

// Every accepted file at or below `startingAt` ("" for the root), in the hub's order with
// a folder's files at the place of the folder's entry. Entries whose path could leave
// the repository folder once stored, folders already listed in this call and folders
// too deep are skipped with a warning.
std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt, const IncludePredicate& include,
                                 const FetchOperation& fetch);

// The largest listing page taken; a listing never holds more than one page at a time.
inline constexpr std::size_t maxPageBytes = std::size_t{32} << 20;

// One GET per URL through the session, authorised for the hub; refuses in offline mode.
// A body passing maxPageBytes stops the transfer with DownloadError::downloadFailed.
FetchOperation fetch(const tolvek::http::Session& session);

} // namespace HFTreeLister

} // namespace kelvane
