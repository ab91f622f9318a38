/*
 * Runs HFTreeLister against a local fake hub over HTTP and checks both the files it returns and
 * the requests it made for them. A test first scripts listings, page links or faults on the hub,
 * then calls list(), which walks from a start folder and follows accepted folders and further
 * pages. Request counts matter as much as results, because they show that refused folders,
 * repeated pages and cycles are not fetched. The last test replaces the fake hub with a scripted
 * server that matches request targets exactly.
 */
#include "HubTestSupport.h"

#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFTreeLister.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;

namespace {

// The expected request paths and error texts below spell this id out, so changing it means
// changing them too.
constexpr const char* treeRepoId = "Drevani/tree-coreml";

class HFTreeListerTest : public HubTest {
protected:
    // By default the walk starts at the repository root and the rule accepts everything. The
    // requests reach the fake hub because HubTest::SetUp has made it the registry's base URL.
    std::vector<RemoteFile> list(
        const std::string& start = "", HFTreeLister::IncludePredicate include = [](const std::string&, bool) { return true; }) {
        return HFTreeLister::listTree(treeRepoId, start, include, HFTreeLister::fetch(HFClient::session()));
    }
    std::size_t listingRequests() const { return hub.countRequests("/api/models/"); }
};

// Keeps the order of the files, so comparing the result checks the order of the walk as well as
// its content.
std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
    std::vector<std::string> result;
    for (const auto& file : files) result.push_back(file.path);
    return result;
}

} // namespace

TEST_F(HFTreeListerTest, WalksFoldersDepthFirstAcrossPages) {
    // HubTest starts without a token. This inner scope sets one and returns to the unset state
    // when the test ends.
    EnvironmentScope secret{"HF_TOKEN", "hf_secret"};
    for (const char* path : {"a.json", "b/c.bin", "b/d/e.bin", "b/f.bin", "g.txt", "h.bin"}) hub.addFile(treeRepoId, path, "12345");
    hub.setPageSize(2);
    const auto files = list();
    // Folder b is opened as soon as it is met, so its files come before g.txt, which the root
    // lists later. In the same way b/d/e.bin comes between b/c.bin and b/f.bin.
    EXPECT_EQ(paths(files), (std::vector<std::string>{"a.json", "b/c.bin", "b/d/e.bin", "b/f.bin", "g.txt", "h.bin"}));
    EXPECT_EQ(files[0].size, 5);
    // Root (4 entries): 2 pages; b (3 entries): 2 pages; b/d: 1 page. Every page carries
    // the token: they are the hub's own.
    const auto requests = hub.requests();
    EXPECT_EQ(requests.size(), 5u);
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer hf_secret");
    EXPECT_EQ(requests.front().path, "/api/models/Drevani/tree-coreml/tree/main");
}

TEST_F(HFTreeListerTest, IncludeRuleDecidesFoldersAndFiles) {
    // A missing or fractional size becomes -1, meaning unknown, and the file is kept. An entry of
    // another type, or one whose path is not a string, is dropped without failing the listing. The
    // files of "kept" appear where the folder stood, before last.bin.
    hub.setListing(treeRepoId, "",
                   R"([{"type":"file","path":"nosize.bin"},
                       {"type":"file","path":"float.bin","size":1.5},
                       {"type":"symlink","path":"odd"},
                       {"type":"file","path":7},
                       {"type":"directory","path":"skipped"},
                       {"type":"directory","path":"kept"},
                       {"type":"file","path":"last.bin","size":3}])");
    hub.setListing(treeRepoId, "kept", R"([{"type":"file","path":"kept/x.bin","size":9}])");
    // The rule accepts every file but just one folder, which separates the two kinds of question
    // it is asked.
    const auto files = list("", [](const std::string& path, bool isDirectory) { return !isDirectory || path == "kept"; });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"nosize.bin", -1}, {"float.bin", -1}, {"kept/x.bin", 9}, {"last.bin", 3}}));
    // A refused folder is not requested at all, rather than fetched and then filtered.
    EXPECT_EQ(hub.countRequests("/api/models/Drevani/tree-coreml/tree/main/skipped"), 0u);
}

TEST_F(HFTreeListerTest, RepeatedCursorEndsTheFolder) {
    LogCapture log;
    const std::string self = hub.baseUrl() + "/api/models/Drevani/tree-coreml/tree/main";
    // The page names itself as the next one, which would loop forever if it were followed.
    hub.setListing(treeRepoId, "", R"([{"type":"file","path":"a.bin","size":1}])", 200, "<" + self + ">; rel=\"next\"");
    EXPECT_EQ(paths(list()), std::vector<std::string>{"a.bin"});
    // One request shows that the repeat is noticed before the page is fetched again, and the file
    // already read is kept.
    EXPECT_EQ(listingRequests(), 1u);
    EXPECT_TRUE(log.contains("HFTreeLister: Pagination cursor for repo root repeats " + self + "; stopping after 1 page(s)."));
    // The control case: an empty folder without a link is a valid result, not an error, and also
    // costs one request.
    hub.setListing(treeRepoId, "", "[]");
    hub.clearRequests();
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(listingRequests(), 1u);
}

TEST_F(HFTreeListerTest, PagesOnAnotherHostGetNoToken) {
    EnvironmentScope secret{"HF_TOKEN", "hf_secret"};
    // The first page comes from the hub and sends the walk to a second listener, which counts as
    // another host.
    hub.setListing(treeRepoId, "", "[]", 200, "<" + hub.mirrorUrl() + "/mirror/elsewhere>; rel=\"next\"");
    EXPECT_ANY_THROW(list()); // the other host answers no listing
    const auto requests = hub.requests();
    // Two requests mean the foreign link was followed, just without the token. The check is fatal
    // because requests[1] is read next.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].listener, "mirror");
    EXPECT_FALSE(requests[1].header("authorization"));
}

TEST_F(HFTreeListerTest, ResponsesThatAreNoListing) {
    // Status 503 is reported as a rate limit, and the message names the folder that was asked for.
    hub.pushListingFault(treeRepoId, "ANE", FakeHub::Fault::statusCode(503, "", R"({"error":"busy"})"));
    auto error = downloadError([&] { list("ANE"); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::rateLimited);
    EXPECT_STREQ(error.what(), "Hugging Face rate limit encountered: Rate limited while listing files in ANE (HTTP 503)");

    hub.pushListingFault(treeRepoId, "", FakeHub::Fault::htmlPage());
    EXPECT_EQ(downloadError([&] { list(); }).kind(), DownloadError::Kind::htmlErrorResponse);

    // Here the body is an object where an array is expected, which gives invalidResponse, unlike
    // the array with status 500 further down.
    hub.setListing(treeRepoId, "gone", R"({"error":"Entry not found"})", 404);
    EXPECT_EQ(downloadError([&] { list("gone"); }).kind(), DownloadError::Kind::invalidResponse);

    // An error answer that happens to be an array is no empty folder.
    hub.setListing(treeRepoId, "failing", "[]", 500);
    error = downloadError([&] { list("failing"); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_STREQ(
        error.what(),
        "Failed to download listTree(/api/models/Drevani/tree-coreml/tree/main/failing): The operation couldn\u2019t be completed. (HTTP error 500.)");

    hub.clearRequests();
    // Offline mode is process-wide and is switched off again in HubTest::TearDown, so this step
    // comes last in the test.
    HFClient::setOfflineMode(true);
    EXPECT_STREQ(downloadError([&] { list("a/b"); }).what(),
                 "Kelvane offline mode: listTree(/api/models/Drevani/tree-coreml/tree/main/a/b) blocked");
    // The block takes effect before any connection is made, so the hub saw nothing.
    EXPECT_TRUE(hub.requests().empty());
}

// A listing page is held whole while it is read: past 32 MiB the transfer stops.
TEST_F(HFTreeListerTest, ListingPagesOver32MiBAreRefused) {
    // The blanks and the two brackets add up to exactly 33,554,432 bytes, the largest page still
    // accepted. White space before the array is valid JSON, so nothing but the size can make the
    // second, larger page fail.
    hub.setListing(treeRepoId, "", std::string((std::size_t{32} << 20) - 2, ' ') + "[]");
    EXPECT_TRUE(list().empty()) << "32 MiB are still read";
    hub.setListing(treeRepoId, "", std::string(std::size_t{45} << 20, ' ') + "[]");
    const auto error = downloadError([&] { list(); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_STREQ(error.what(),
                 "Failed to download listTree(/api/models/Drevani/tree-coreml/tree/main): the listing page is larger than 32 MiB");
}

TEST_F(HFTreeListerTest, PathsThatWouldLeaveTheRepositoryAreSkipped) {
    LogCapture log;
    // In the raw string the backslashes are JSON escapes: "a\\b" is read as a\b, and "\n" as a
    // real line break. The refused names show a parent step, an absolute path, an empty part, a
    // backslash and a control character.
    hub.setListing(treeRepoId, "",
                   R"([{"type":"file","path":"../escape.json","size":1},
                       {"type":"file","path":"/etc/passwd","size":1},
                       {"type":"file","path":"a//b.json","size":1},
                       {"type":"file","path":"a\\b.json","size":1},
                       {"type":"file","path":"bad\nname.json","size":1},
                       {"type":"directory","path":".."},
                       {"type":"file","path":"ok.json","size":1}])");
    EXPECT_EQ(paths(list()), std::vector<std::string>{"ok.json"});
    // The folder ".." is refused before it is asked for, so the root is the single request.
    EXPECT_EQ(listingRequests(), 1u);
    // The line break in the name is logged as "?", so a listed name cannot split a log line in
    // two.
    EXPECT_TRUE(log.contains("Skipping listed path that would leave the repository folder: bad?name.json"));
}

TEST_F(HFTreeListerTest, FolderCyclesAndDepthAreBounded) {
    hub.setListing(treeRepoId, "", R"([{"type":"directory","path":"loop"}])");
    // The folder lists itself again. It has been visited by then, so there are two requests, one
    // for the root and one for "loop", and its file is still found.
    hub.setListing(treeRepoId, "loop", R"([{"type":"directory","path":"loop"},{"type":"file","path":"loop/f.bin","size":2}])");
    EXPECT_EQ(paths(list()), std::vector<std::string>{"loop/f.bin"});
    EXPECT_EQ(listingRequests(), 2u);

    hub.clearRequests();
    std::string deep;
    // Puts the file five levels deeper than the limit allows.
    for (int i = 0; i < HFTreeLister::maxFolderDepth + 5; ++i) deep += "d/";
    hub.addFile("Drevani/deep-coreml", deep + "f.bin", "x");
    const auto files = HFTreeLister::listTree(
        "Drevani/deep-coreml", "", [](const std::string&, bool) { return true; }, HFTreeLister::fetch(HFClient::session()));
    EXPECT_TRUE(files.empty());
    // The root counts as level 0, so the walk asks for maxFolderDepth + 1 folders. Deeper ones are
    // left out quietly: the result is empty and nothing is thrown.
    EXPECT_EQ(listingRequests(), static_cast<std::size_t>(HFTreeLister::maxFolderDepth + 1));
}

// Listings as a hub may write them: a "next" link relative to the page, keys this client
// does not know, and folder names with spaces, "%" and letters beyond ASCII, which must be
// asked for escaped.
TEST_F(HFTreeListerTest, RelativePageLinksAndUnusualFolderNames) {
    using tolvek::testing::responseHead;
    using tolvek::testing::ScriptedHttpServer;
    const std::string tree = "/api/models/Drevani/tree-coreml/tree/main";
    // The keys are the exact targets the client must send. "100%" is asked for as 100%25, and "Ü"
    // as its UTF-8 bytes %C3%9C, while the cursor's %3D must not be escaped twice. A link of just
    // "?cursor=x" keeps the path of the page it came from. Listed file paths are taken literally,
    // so "e%20.bin" stays as it is. The map is declared before the server, whose handler refers to
    // it.
    const std::map<std::string, std::pair<std::string, std::string>> pages = {
        {tree,
         {"Link: <" + tree + "?cursor=Mg%3D%3D>; rel=\"next\"",
          R"([{"type":"file","path":"a.bin","size":3,"oid":"1f","lfs":{"oid":"ab","size":3},"xetHash":null,"new":[1]}])"}},
        {tree + "?cursor=Mg%3D%3D",
         {"", R"([{"type":"directory","path":"my folder"},{"type":"directory","path":"100%"},{"type":"directory","path":"Ünï"}])"}},
        {tree + "/my%20folder", {"Link: <?cursor=x>; rel=next", R"([{"type":"file","path":"my folder/b c.bin","size":1}])"}},
        {tree + "/my%20folder?cursor=x", {"", R"([{"type":"file","path":"my folder/d.bin","size":1}])"}},
        {tree + "/100%25", {"", R"([{"type":"file","path":"100%/e%20.bin","size":2}])"}},
        {tree + "/%C3%9Cn%C3%AF", {"", R"([{"type":"file","path":"Ünï/ß.bin","size":4}])"}},
    };
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
        const auto page = pages.find(request.target);
        if (page == pages.end()) return responseHead("404 Not Found", {"Content-Type: application/json"}) + "{}";
        std::vector<std::string> lines = {"Content-Type: application/json"};
        // An empty line would end the HTTP head early, so a page without a link adds none.
        if (!page->second.first.empty()) lines.push_back(page->second.first);
        return responseHead("200 OK", lines) + page->second.second;
    });
    // Takes the place of the base URL set by the fixture; HubTest::TearDown resets it.
    ModelRegistry::setBaseURL(server.baseUrl());
    const auto files = list();
    EXPECT_EQ(files, (std::vector<RemoteFile>{
                         {"a.bin", 3}, {"my folder/b c.bin", 1}, {"my folder/d.bin", 1}, {"100%/e%20.bin", 2}, {"Ünï/ß.bin", 4}}));
    // All files were found with as many requests as there are pages, six, so no page was missed or
    // fetched twice.
    EXPECT_EQ(server.requests().size(), pages.size());
}
