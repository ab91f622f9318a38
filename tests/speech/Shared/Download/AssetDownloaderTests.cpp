/*
 * Runs AssetDownloader::ensure against the fake hub and checks what ends up on disk and how many
 * requests were sent. A descriptor joins a hub URL, a destination under the scratch root and a
 * transfer mode, which either writes received data or moves a received file. With skipIfExists a
 * file already present ends the call without a request; otherwise a good answer replaces it.
 */
#include "HubTestSupport.h"

#include "speech/Shared/Download/AssetDownloader.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;

namespace {

class AssetDownloaderTest : public HubTest {
protected:
    // The destination stays cache/deep/lexicon.json whatever path is asked for, so a request for
    // missing.json still aims at the file the test put there.
    AssetDownloader::Descriptor descriptor(const std::string& path, AssetDownloader::TransferMode mode, bool skipIfExists = true) {
        return {"lexicon", hub.baseUrl() + "/Drevani/tts-coreml/resolve/main/" + path, root() / "cache/deep/lexicon.json",
                skipIfExists, std::move(mode)};
    }
    const tolvek::http::Session session;
    const AppLogger logger{"Lexicon"};
};

} // namespace

TEST_F(AssetDownloaderTest, FetchesOnceIntoNewFolders) {
    hub.addFile("Drevani/tts-coreml", "lexicon.json", "{\"a\":[\"A\"]}");
    for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
                      AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
        // Without this the file left by the first mode would satisfy the second, and creating the
        // parent folders would not be tested again.
        fs::remove_all(root() / "cache");
        hub.clearRequests();
        const auto d = descriptor("lexicon.json", mode);
        EXPECT_EQ(AssetDownloader::ensure(d, session, logger), d.destinationURL);
        EXPECT_EQ(readFile(d.destinationURL), "{\"a\":[\"A\"]}");
        EXPECT_EQ(AssetDownloader::ensure(d, session, logger), d.destinationURL); // present: no request
        EXPECT_EQ(hub.requests().size(), 1u);

        writeFile(d.destinationURL, "old");
        AssetDownloader::ensure(descriptor("lexicon.json", mode, false), session, logger);
        EXPECT_EQ(readFile(d.destinationURL), "{\"a\":[\"A\"]}");
    }
}

TEST_F(AssetDownloaderTest, BadStatusLeavesTheDestinationAlone) {
    // skipIfExists is false below, because this file would otherwise end the call before the 404
    // is met.
    writeFile(root() / "cache/deep/lexicon.json", "kept");
    try {
        AssetDownloader::ensure(
            descriptor("missing.json", AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover()), false), session,
            logger);
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading lexicon");
        EXPECT_EQ(error.statusCode(), 404);
    }
    EXPECT_EQ(readFile(root() / "cache/deep/lexicon.json"), "kept");

    hub.addFile("Drevani/tts-coreml", "empty.json", "");
    // An empty body with a good status counts as a valid asset here and replaces the old file.
    const auto d = descriptor("empty.json", AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()), false);
    AssetDownloader::ensure(d, session, logger);
    EXPECT_EQ(fs::file_size(d.destinationURL), 0u);
}
