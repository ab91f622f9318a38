/*
 * Checks how request paths become embedded files, first on a small hand-made table and then on the
 * pages built into the program. AssetTable::resolve gives the key it settled on along with the
 * body and content type, or nothing when even the index page is missing. Because an unknown path
 * falls back to the index page, a result alone does not prove that the file asked for exists; the
 * tests therefore compare the key too.
 */
#include "app/assets/AssetTable.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tolvek::app {
namespace {

// A small plain table for the fallback order; the embedded pages for the real content.
const unsigned char indexBody[] = "<main page>";
const unsigned char promptBody[] = "<prompt page>";
const unsigned char helpIndexBody[] = "<help index>";
const unsigned char helpBody[] = "<help page>";
const unsigned char scriptBody[] = "export {}";
// Both sizes leave out the NUL that ends a string literal, and they are equal because the content
// is stored plain. The script stands first so that a table of one entry has no index page.
const EmbeddedFile plainFiles[] = {
    {"/assets/x.js", scriptBody, sizeof scriptBody - 1, sizeof scriptBody - 1},
    {"/guide/index.html", helpIndexBody, sizeof helpIndexBody - 1, sizeof helpIndexBody - 1},
    {"/help.html", helpBody, sizeof helpBody - 1, sizeof helpBody - 1},
    {"/index.html", indexBody, sizeof indexBody - 1, sizeof indexBody - 1},
    {"/prompt.html", promptBody, sizeof promptBody - 1, sizeof promptBody - 1},
};

TEST(AssetTable, RequestPathsAndTheirFallbacks) {
    AssetTable table({plainFiles, std::size(plainFiles), false});
    struct Row {
        const char* path;
        const char* key;
        const char* body;
    };
    // The rows show the fallbacks: the path as it stands, with ".html" added ("/prompt"), with
    // "/index.html" added ("/guide"), and at last the main page ("/nowhere"). An empty path counts
    // as "/", and a doubled leading slash as one.
    const Row rows[] = {
        {"/", "/index.html", "<main page>"},
        {"", "/index.html", "<main page>"},
        {"/index.html", "/index.html", "<main page>"},
        {"/prompt", "/prompt.html", "<prompt page>"},
        {"/prompt.html", "/prompt.html", "<prompt page>"},
        {"/help", "/help.html", "<help page>"},
        {"/guide", "/guide/index.html", "<help index>"},
        {"/assets/x.js", "/assets/x.js", "export {}"},
        {"/nowhere", "/index.html", "<main page>"},
        {"/assets/missing-123.js", "/index.html", "<main page>"},
        {"//prompt", "/prompt.html", "<prompt page>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::optional<Asset> asset = table.resolve(row.path);
        // Stops the test here on an empty result, since the lines below dereference it.
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->key, row.key);
        EXPECT_EQ(asset->body, row.body);
    }
}

TEST(AssetTable, NothingWithoutAnIndexPage) {
    AssetTable table({plainFiles, 1, false}); // only /assets/x.js
    // The last fallback has nothing to fall back to, so the result is empty; an exact path still
    // resolves.
    EXPECT_FALSE(table.resolve("/nowhere"));
    EXPECT_TRUE(table.resolve("/assets/x.js"));
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
    // The last row has its dot in a folder name: ".d/noextension" must not be taken for an
    // extension, so the general binary type is expected.
    const std::pair<const char*, const char*> rows[] = {
        {"/index.html", "text/html"},
        {"/assets/main-CGD95_hf.js", "text/javascript"},
        {"/assets/main-CGD95_hf.css", "text/css"},
        {"/assets/icon.svg", "image/svg+xml"},
        {"/assets/icon.png", "image/png"},
        {"/data.json", "application/json"},
        {"/assets/file.bin", "application/octet-stream"},
        {"/assets.d/noextension", "application/octet-stream"},
    };
    for (const auto& [key, type] : rows) EXPECT_EQ(AssetTable::contentTypeFor(key), type) << key;
}

TEST(AssetTable, DamagedCompressedContentFailsInsteadOfServingGarbage) {
    const unsigned char junk[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
    // The entry holds 5 stored bytes and claims 100 unpacked ones.
    const EmbeddedFile files[] = {{"/index.html", junk, sizeof junk, 100}};
    AssetTable table({files, 1, true});
    // Building the table stands outside the expectation, so damage must show when the file is
    // asked for, not at construction.
    EXPECT_THROW(table.resolve("/"), std::runtime_error);
}

TEST(EmbeddedPages, EveryWindowPageIsThereWithItsOwnTitle) {
    AssetTable pages(embeddedPages());
    const std::pair<const char*, const char*> titles[] = {
        {"/index.html", "Tolvek"},     {"/prompt.html", "Meeting title"},     {"/popover.html", "Tolvek"},
        {"/widget.html", "Recording"}, {"/onboarding.html", "Set up Tolvek"}, {"/upgrade.html", "Updating Tolvek"},
    };
    for (const auto& [key, title] : titles) {
        SCOPED_TRACE(key);
        std::optional<Asset> page = pages.resolve(key);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->key, key);
        EXPECT_EQ(page->contentType, "text/html");
        // The tags are part of the search so that the whole title is compared: "Tolvek" alone
        // would also be found in "Set up Tolvek".
        EXPECT_NE(page->body.find(std::string("<title>") + title + "</title>"), std::string::npos);
        EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);
        EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "inline script";
    }
}

TEST(EmbeddedPages, EverythingAPageLoadsIsEmbeddedUnderAHashedName) {
    AssetTable pages(embeddedPages());
    // The pattern itself contains a closing bracket followed by a quote, which would end a plain
    // raw string early; hence the delimiter `re`. Group 1 is the path without its quotes.
    const std::regex reference(R"re((?:src|href)="(/assets/[^"]+)")re");
    // The name ends in a hyphen and eight characters before the extension, as in
    // "main-CGD95_hf.js".
    const std::regex hashed(R"(/assets/[A-Za-z0-9_]+-[A-Za-z0-9_-]{8}\.(js|css))");
    std::set<std::string> seen;
    for (const char* key : {"/index.html", "/prompt.html", "/popover.html", "/widget.html", "/onboarding.html", "/upgrade.html"}) {
        // The body is kept in a variable because the regex iterators point into it and must not
        // outlive it.
        std::string body = pages.resolve(key)->body;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), reference); it != std::sregex_iterator(); ++it) {
            std::string asset = (*it)[1];
            EXPECT_TRUE(pages.contains(asset)) << key << " loads " << asset;
            EXPECT_TRUE(std::regex_match(asset, hashed)) << asset;
            seen.insert(asset);
        }
    }
    // Without a single match the loops above would check nothing and still pass.
    EXPECT_FALSE(seen.empty());
    for (const std::string& asset : seen) {
        std::optional<Asset> served = pages.resolve(asset);
        // A missing asset would be answered with "/index.html" and a body that is not empty; the
        // key tells the two apart.
        EXPECT_EQ(served->key, asset);
        EXPECT_FALSE(served->body.empty());
    }
}

} // namespace
} // namespace tolvek::app
