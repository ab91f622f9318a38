/*
 * Drives FileDownloader against a fake hub with queued faults, and against a scripted peer where
 * the exact bytes on the wire matter. ensure() settles what needs no transfer, such as a present,
 * empty or fully received file, and otherwise fetches with retries. Received bytes go to a
 * .partial file, with the server's validator in a .partial.etag sidecar; together they let a later
 * attempt resume with Range and If-Range. A body refused as invalid takes its partial file with
 * it, while a dropped, stalled or cancelled transfer keeps it. Waits between attempts are
 * recorded, so tests compare them as numbers.
 */
#include "HubTestSupport.h"

#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/FileDownloader.h"
#include "speech/Shared/TaskCancellation.h"
#include "platform/http/TransportError.h"
#include "tests/support/Deflate.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::hubtest;
using Fault = FakeHub::Fault;
using Outcome = FileDownloader::Outcome;
using tolvek::testing::responseHead;
using tolvek::testing::ScriptedHttpServer;

namespace {

constexpr const char* repoId = "Drevani/fixture-coreml";

class FileDownloaderTest : public HubTest {
protected:
    // A size of -1 stands for a listing without sizes, which leaves no listed length to check the
    // file against.
    Outcome ensure(const std::string& path, std::int64_t size, DownloadConfig config = {}) {
        return FileDownloader::ensure({path, size}, repoId, root() / path, std::nullopt, config, std::nullopt, {});
    }

    // One attempt only, to look at what a failed attempt leaves behind.
    void singleAttempt(const std::string& path, std::int64_t size) {
        tolvek::http::Request request;
        request.url = ModelRegistry::resolveModel(repoId, path);
        // download() is called directly with a limit of 1, so no later attempt can resume or
        // replace what the first one left.
        FileDownloader::download(request, path, size, partialOf(path), {}, 1, 1.0, {}, std::nullopt);
    }

    // The validator the hub gives for a file, as a first attempt would have stored it.
    std::string serverValidator(const std::string& path) {
        tolvek::http::Request request;
        request.url = ModelRegistry::resolveModel(repoId, path);
        // This asks the hub for real, so the recorded requests are cleared afterwards and the
        // calling test counts from zero. The file must already be added and be served with an
        // ETag, since the header is dereferenced below.
        auto result = tolvek::http::Session().data(request);
        hub.clearRequests();
        return *result.response.header("ETag");
    }

    fs::path partialOf(const std::string& path) const { return root() / (path + ".partial"); }
    fs::path sidecarOf(const std::string& path) const { return root() / (path + ".partial.etag"); }

    // Mirror requests count as file requests whatever their path, because a redirected download no
    // longer goes to the hub's own listener.
    std::vector<FakeHub::RecordedRequest> fileRequests() const {
        std::vector<FakeHub::RecordedRequest> result;
        for (auto& request : hub.requests()) {
            if (request.path.find("/resolve/main/") != std::string::npos || request.listener == "mirror") {
                result.push_back(request);
            }
        }
        return result;
    }
};

// The first byte a "Range: bytes=N-" request asks for.
std::optional<std::int64_t> rangeStart(const ScriptedHttpServer::Request& request) {
    // For bytes=1000- the text from index 6 is 1000-, and stoll stops at the dash and gives 1000.
    // A missing header or another unit gives nullopt, which the scripted servers take as a request
    // from the start.
    const auto range = request.header("range");
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    return std::stoll(range->substr(6));
}

// Downloads from a scripted peer into the scratch folder, the partial file beside it.
fs::path downloadFrom(const ScriptedHttpServer& server, const fs::path& partial, std::int64_t expectedSize) {
    tolvek::http::Request request;
    request.url = server.baseUrl() + "/f.bin";
    // Up to four attempts are allowed, so a refused resume can be followed by a fresh fetch within
    // one call.
    return FileDownloader::download(request, "f.bin", expectedSize, partial, {}, 4, 1.0, {}, std::nullopt);
}

} // namespace

TEST_F(FileDownloaderTest, DroppedTransferResumesWithRangeAndEndsByteIdentical) {
    const std::int64_t size = 3 << 20;
    hub.addGeneratedFile(repoId, "Encoder.mlmodelc/weights/weight.bin", size);
    // The connection drops after 1,572,864 of 3,145,728 bytes. The first request uses the fault
    // up, so the second is answered normally.
    hub.pushFault(repoId, "Encoder.mlmodelc/weights/weight.bin", Fault::dropAfter(size / 2));
    std::vector<std::int64_t> progress;
    const auto outcome =
        FileDownloader::ensure({"Encoder.mlmodelc/weights/weight.bin", size}, repoId, root() / "Encoder.mlmodelc/weights/weight.bin",
                               std::nullopt, {}, std::nullopt, [&](std::int64_t written, std::int64_t expected) {
                                   // The expected total stays the size of the whole file while
                                   // resuming too, not the length of the remaining range.
                                   EXPECT_EQ(expected, size);
                                   progress.push_back(written);
                               });
    EXPECT_EQ(outcome, Outcome::downloaded);
    EXPECT_EQ(readFile(root() / "Encoder.mlmodelc/weights/weight.bin"), FakeHub::generatedContent(0, size));
    EXPECT_FALSE(fs::exists(partialOf("Encoder.mlmodelc/weights/weight.bin")));
    EXPECT_FALSE(fs::exists(sidecarOf("Encoder.mlmodelc/weights/weight.bin")));
    EXPECT_EQ(sleeps(), std::vector<double>{1});

    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("range"));
    // The range starts exactly after the bytes already on disk; one byte more or less would shift
    // the rest of the file.
    EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(size / 2) + "-");
    // If-Range carries the validator from the sidecar, so that a server whose file has changed can
    // send the whole new one instead of a range.
    EXPECT_TRUE(requests[1].header("if-range").has_value());
    // The resumed transfer reports from the resumed offset on, never from 0 again.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), size);
}

TEST_F(FileDownloaderTest, RateLimitWaitsAsTheServerAsksThenSucceeds) {
    hub.addFile(repoId, "vocab.json", "{\"a\":1}");
    // Faults are served in the order they were pushed, one per request, and the fourth request
    // gets the file. The back-off doubles from 1 s, which makes the third wait 4 s.
    hub.pushFault(repoId, "vocab.json", Fault::statusCode(429, "7"));
    hub.pushFault(repoId, "vocab.json", Fault::statusCode(503, "90"));
    hub.pushFault(repoId, "vocab.json", Fault::statusCode(500));
    EXPECT_EQ(ensure("vocab.json", 7), Outcome::downloaded);
    EXPECT_EQ(readFile(root() / "vocab.json"), "{\"a\":1}");
    // 429 asks for 7 s (more than the 1 s back-off); 503 asks for 90 s, capped at 30; the
    // 500 has no hint and waits the back-off of the third attempt.
    EXPECT_EQ(sleeps(), (std::vector<double>{7, 30, 4}));
}

TEST_F(FileDownloaderTest, FailuresThatRetryingCannotFixEndAtOnce) {
    const auto error = downloadError([&] { ensure("missing.bin", 10); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_STREQ(error.what(), "Failed to download missing.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
    EXPECT_EQ(fileRequests().size(), 1u);
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(FileDownloaderTest, InvalidBodiesAreNeverCached) {
    struct Case {
        Fault fault;
        const char* reason;
    };
    const Case cases[] = {
        {Fault::htmlPage(), "server returned Content-Type: text/html; charset=utf-8"},
        {Fault::htmlBody(), "response body begins with HTML markup"},
    };
    for (const Case& c : cases) {
        hub.addFile(repoId, "model.bin", std::string(4000, 'x'));
        // One fault for each of the four attempts. A fifth request would get the good file, so the
        // count below also shows that retrying stops there.
        for (int i = 0; i < 4; ++i) hub.pushFault(repoId, "model.bin", c.fault);
        hub.clearRequests();
        const auto error = downloadError([&] { ensure("model.bin", 4000); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(error.detail(), c.reason);
        EXPECT_EQ(fileRequests().size(), 4u);
        // Neither name may exist: a kept partial could be resumed, adding good bytes to a page of
        // markup.
        EXPECT_FALSE(fs::exists(root() / "model.bin"));
        EXPECT_FALSE(fs::exists(partialOf("model.bin")));
    }
    // A body of the wrong size is refused too, then fetched again.
    hub.addFile(repoId, "short.bin", "12345");
    const auto error = downloadError([&] { ensure("short.bin", 9); });
    EXPECT_EQ(error.detail(), "size mismatch (expected 9 bytes, got 5)");
}

// A server that sends far more than the listing promised cannot fill the disk: the
// transfer stops as soon as the file would pass its listed size.
TEST_F(FileDownloaderTest, ABodyLargerThanListedIsCutOffRightThere) {
    hub.addGeneratedFile(repoId, "tiny.bin", std::int64_t{64} << 20);
    std::int64_t most = 0;
    const auto error = downloadError([&] {
        FileDownloader::ensure({"tiny.bin", 64}, repoId, root() / "tiny.bin", std::nullopt, {}, std::nullopt,
                               [&](std::int64_t written, std::int64_t) { most = std::max(most, written); });
    });
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
    // The transfer was stopped early, so the message can give just a lower bound, and that number
    // depends on how much had arrived. The test therefore compares the start of the text alone.
    EXPECT_EQ(error.detail().rfind("size mismatch (expected 64 bytes, got at least ", 0), 0u) << error.detail();
    EXPECT_LE(most, 64) << "nothing past the listed size reached the disk";
    EXPECT_FALSE(fs::exists(root() / "tiny.bin"));
    EXPECT_FALSE(fs::exists(partialOf("tiny.bin")));
    EXPECT_EQ(fileRequests().size(), 4u) << "each attempt stops early; four attempts in all";
}

TEST_F(FileDownloaderTest, RangeRejectedByTheServerStartsOver) {
    const std::string content(1000, 'q');
    hub.addFile(repoId, "a.bin", content);
    // A partial file as long as the whole file, for a listing without sizes: the resume
    // asks for a range past the end.
    writeFile(partialOf("a.bin"), content);
    // The stored validator is the hub's own, so If-Range matches and the range itself is judged. A
    // file of 1000 bytes ends at offset 999, so bytes=1000- has nothing to return and is rejected.
    writeFile(sidecarOf("a.bin"), serverValidator("a.bin"));
    // With a listed size of 1000 the partial would be taken as complete and no request made; -1
    // keeps it from being recognised.
    EXPECT_EQ(ensure("a.bin", -1), Outcome::downloaded);
    EXPECT_EQ(readFile(root() / "a.bin"), content);
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "bytes=1000-");
    EXPECT_FALSE(requests[1].header("range"));
}

TEST_F(FileDownloaderTest, RangeAnswerStartingElsewhereIsNotAppended) {
    const std::string content = FakeHub::generatedContent(0, 5000);
    hub.addFile(repoId, "a.bin", content);
    writeFile(partialOf("a.bin"), content.substr(0, 1200));
    writeFile(sidecarOf("a.bin"), serverValidator("a.bin"));
    hub.pushFault(repoId, "a.bin", Fault::wrongRangeStart());
    // A single attempt keeps the error and the deleted partial visible; with retries the next
    // attempt would fetch the file whole and hide both.
    const auto error = downloadError([&] { singleAttempt("a.bin", 5000); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(error.detail(), "server resumed at byte 0 instead of byte 1200");
    EXPECT_FALSE(fs::exists(partialOf("a.bin")));

    EXPECT_EQ(ensure("a.bin", 5000), Outcome::downloaded);
    EXPECT_EQ(readFile(root() / "a.bin"), content);
}

// The trickle gives at most 50,000 bytes a second, a quarter of the least a window must
// bring; the resumed transfer brings the rest at once. A window as short as the whole
// transfer took the resumed one for stalled too on a loaded machine, and one in which the
// trickle had not begun left nothing to resume from.
TEST_F(FileDownloaderTest, StalledTransferIsCancelledAndResumed) {
    LogCapture log;
    const std::int64_t size = 1 << 20;
    hub.addGeneratedFile(repoId, "slow.bin", size);
    // 500 bytes every 0.01 s: at this rate the 1,048,576 bytes would need about 21 s, so the
    // transfer is still running when the first window of 1 s ends.
    hub.pushFault(repoId, "slow.bin", Fault::trickle(500, 0.01));
    DownloadConfig config;
    config.minStallBytes = 200000;
    config.stallWindow = 1.0;
    EXPECT_EQ(ensure("slow.bin", size, config), Outcome::downloaded);
    EXPECT_EQ(readFile(root() / "slow.bin"), FakeHub::generatedContent(0, size));
    EXPECT_TRUE(log.contains("DownloadUtils: Download of slow.bin stalled (<200000 bytes in 1s); cancelling for retry."));
    EXPECT_TRUE(log.contains("Download attempt 1 for slow.bin failed: Download of slow.bin stalled"));
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].header("range").has_value());
}

TEST_F(FileDownloaderTest, SidecarKeepsOnlyStrongValidators) {
    using Validator = FakeHub::FileOptions::Validator;
    struct Case {
        Validator validator;
        std::optional<std::string> sidecar;
    };
    // A weak ETag promises equivalent content, not equal bytes, so it cannot guard a resume and
    // the Last-Modified date is stored in its place. With neither, no sidecar is written.
    const Case cases[] = {{Validator::weakETag, "Wed, 21 Oct 2015 07:28:00 GMT"}, {Validator::none, std::nullopt}};
    for (const Case& c : cases) {
        FakeHub::FileOptions options;
        options.validator = c.validator;
        hub.addGeneratedFile(repoId, "v.bin", 100000, options);
        hub.pushFault(repoId, "v.bin", Fault::dropAfter(1000));
        EXPECT_ANY_THROW(singleAttempt("v.bin", 100000));
        // The received bytes stay on disk in both cases; without a sidecar a later call starts
        // over instead of resuming them.
        EXPECT_TRUE(fs::exists(partialOf("v.bin")));
        if (c.sidecar) {
            EXPECT_EQ(readFile(sidecarOf("v.bin")), *c.sidecar);
        } else {
            EXPECT_FALSE(fs::exists(sidecarOf("v.bin")));
        }
        fs::remove(partialOf("v.bin"));
        fs::remove(sidecarOf("v.bin"));
    }
}

TEST_F(FileDownloaderTest, LeftoverPartialFiles) {
    const std::string content(1000, 'm');
    hub.addFile(repoId, "p.bin", content);
    struct Case {
        std::string partial;
        std::optional<std::string> sidecar;
        std::size_t requests;
        std::optional<std::string> range;
    };
    // Only the first row needs no request: its 1000 bytes match the listed size and do not look
    // like markup. The second row is just as long, 6 + 994 characters, so its content must give it
    // away. The two rows of 500 bytes have no usable validator, so nothing shows that they belong
    // to the file the hub has now.
    const Case cases[] = {
        {content, "\"v\"", 0, std::nullopt},                          // complete already: promoted, no request
        {"<html>" + std::string(994, ' '), "\"v\"", 1, std::nullopt}, // complete size but markup: fetched again
        {std::string(1200, 'm'), "\"v\"", 1, std::nullopt},           // too long: fetched again
        {std::string(500, 'm'), std::nullopt, 1, std::nullopt},       // no validator: never resumed
        {std::string(500, 'm'), "  \n", 1, std::nullopt},             // blank validator
    };
    for (const Case& c : cases) {
        fs::remove(root() / "p.bin");
        writeFile(partialOf("p.bin"), c.partial);
        if (c.sidecar) writeFile(sidecarOf("p.bin"), *c.sidecar);
        hub.clearRequests();
        EXPECT_EQ(ensure("p.bin", 1000), Outcome::downloaded);
        EXPECT_EQ(readFile(root() / "p.bin"), content);
        EXPECT_EQ(fileRequests().size(), c.requests) << c.partial.substr(0, 10);
        if (c.requests) {
            EXPECT_EQ(fileRequests()[0].header("range"), c.range);
        }
        // A sidecar left behind here would give the row without one the validator of the row
        // before.
        EXPECT_FALSE(fs::exists(sidecarOf("p.bin")));
    }
}

TEST_F(FileDownloaderTest, TokenStaysWithTheHubWhenRedirected) {
    EnvironmentScope secret{"HF_TOKEN", "hf_secret"};
    hub.addFile(repoId, "big.bin", std::string(5000, 'z'));
    // The redirect leads to a second listener in the role of another host: the authorization
    // header has to be dropped on that hop while the download still completes.
    hub.pushFault(repoId, "big.bin", Fault::redirectToMirror());
    EXPECT_EQ(ensure("big.bin", 5000), Outcome::downloaded);
    EXPECT_EQ(readFile(root() / "big.bin"), std::string(5000, 'z'));
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].listener, "hub");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer hf_secret");
    EXPECT_EQ(requests[1].listener, "mirror");
    EXPECT_FALSE(requests[1].header("authorization"));
}

TEST_F(FileDownloaderTest, OfflineModeBlocksOnlyRealTransfers) {
    HFClient::setOfflineMode(true);
    // One byte against 10 listed: a file under its final name counts as present because it exists,
    // and its size is not compared.
    writeFile(root() / "present.bin", "x");
    EXPECT_EQ(ensure("present.bin", 10), Outcome::alreadyPresent);
    // A listed size of 0 needs no transfer, so the file and its parent folder are made locally
    // even when offline.
    EXPECT_EQ(ensure("sub/empty.bin", 0), Outcome::createdEmpty);
    EXPECT_EQ(fs::file_size(root() / "sub/empty.bin"), 0u);
    const auto error = downloadError([&] { ensure("a.bin", 10); });
    EXPECT_STREQ(error.what(), "Kelvane offline mode: download(a.bin) blocked");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, FetchDataValidatesSmallBodies) {
    hub.addFile(repoId, "parakeet_vocab.json", "[\"a\"]");
    const std::string url = ModelRegistry::resolveModel(repoId, "parakeet_vocab.json");
    EXPECT_EQ(FileDownloader::fetchData(url, "vocabulary", 4, 1.0), "[\"a\"]");
    hub.pushFault(repoId, "parakeet_vocab.json", Fault::htmlPage());
    // The first call above adds no wait, so the recorded 1 and 2 are the back-offs after the page
    // and after the 429, which names no delay of its own.
    hub.pushFault(repoId, "parakeet_vocab.json", Fault::statusCode(429));
    EXPECT_EQ(FileDownloader::fetchData(url, "vocabulary", 4, 1.0), "[\"a\"]");
    EXPECT_EQ(sleeps(), (std::vector<double>{1, 2}));
    HFClient::setOfflineMode(true);
    const auto error = downloadError([&] { FileDownloader::fetchData(url, "vocabulary", 4, 1.0); });
    EXPECT_STREQ(error.what(), "Kelvane offline mode: fetchFile(vocabulary) blocked");
}

TEST_F(FileDownloaderTest, CancellationKeepsThePartialFileForLater) {
    const std::int64_t size = 1 << 20;
    hub.addGeneratedFile(repoId, "c.bin", size);
    {
        tolvek::dispatch::CancellationToken token;
        TaskCancellation::Scope scope(token);
        token.cancel();
        EXPECT_THROW(ensure("c.bin", size), CancellationError); // before the request: nothing sent
        EXPECT_TRUE(hub.requests().empty());
    }

    tolvek::dispatch::CancellationToken later;
    // 1000 bytes every 0.01 s would take about 10 s for the whole file, so the cancel from the
    // progress callback lands in the middle of the transfer.
    hub.pushFault(repoId, "c.bin", FakeHub::Fault::trickle(1000, 0.01));
    try {
        TaskCancellation::Scope scope(later);
        FileDownloader::ensure({"c.bin", size}, repoId, root() / "c.bin", std::nullopt, {}, std::nullopt,
                               [&](std::int64_t written, std::int64_t) {
                                   if (written >= 3000) later.cancel();
                               });
        FAIL() << "no error";
    } catch (const tolvek::http::TransportError& error) {
        // A cancel during the transfer surfaces as a TransportError of kind cancelled, while one
        // before the request gives CancellationError; callers have to expect both.
        EXPECT_EQ(error.kind(), tolvek::http::TransportError::Kind::cancelled);
    }
    // The callback reports bytes already written, so at least the 3000 that set off the cancel are
    // on disk. The sidecar must stay with them, or a later call could not resume.
    EXPECT_GE(fs::file_size(partialOf("c.bin")), 3000u);
    EXPECT_TRUE(fs::exists(sidecarOf("c.bin")));
    EXPECT_FALSE(fs::exists(root() / "c.bin"));
}

// The file changed on the server after the first attempt broke off. A server that ignores
// If-Range still answers the range, from the new version: appending that would splice
// two versions into one file. A server that ignores Range altogether (HTTP/1.0, as
// Python's http.server) sends the whole new version, which replaces the partial file.
TEST_F(FileDownloaderTest, ResumeNeverSplicesTwoVersionsOfAFile) {
    const std::string oldVersion = FakeHub::generatedContent(0, 3000);
    // Both versions have 3000 bytes, so 1000 old bytes followed by 2000 new ones would pass a size
    // check; comparing the content is what tells a splice apart.
    const std::string newVersion = FakeHub::generatedContent(7, 3000);
    struct Case {
        const char* name;
        std::string storedValidator;
        std::vector<std::string> validatorLines; // of the new version
        bool honoursRange;
        bool http10;
    };
    // In the third row the date is unchanged but the stored validator is an ETag, so the equal
    // date must not count as a match. In the last row the 200 answer to a range request has to
    // replace the 1000 bytes on disk, not follow them.
    const Case cases[] = {
        {"ETag changed", "\"v1\"", {"ETag: \"v2\""}, true, false},
        {"Last-Modified changed", "Thu, 01 Jan 2026 00:00:00 GMT", {"Last-Modified: Fri, 02 Jan 2026 00:00:00 GMT"}, true, false},
        {"ETag changed, Last-Modified as before",
         "\"v1\"",
         {"ETag: \"v2\"", "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT"},
         true,
         false},
        {"range ignored", "Thu, 01 Jan 2026 00:00:00 GMT", {"Last-Modified: Fri, 02 Jan 2026 00:00:00 GMT"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
            std::vector<std::string> lines = c.validatorLines;
            const auto start = rangeStart(request);
            if (start && c.honoursRange) {
                // For a start of 1000 this gives bytes 1000-2999/3000 and a length of 2000. The
                // reply does not look at If-Range, so the client has to notice the changed
                // validator and ask again without a range.
                lines.push_back("Content-Range: bytes " + std::to_string(*start) + "-2999/3000");
                lines.push_back("Content-Length: " + std::to_string(3000 - *start));
                return responseHead("206 Partial Content", lines) + newVersion.substr(static_cast<std::size_t>(*start));
            }
            if (c.http10) {
                // No Content-Length is sent here, so the closing of the connection marks the end
                // of the body.
                std::string head = "HTTP/1.0 200 OK\r\n";
                for (const auto& line : lines) head += line + "\r\n";
                return head + "\r\n" + newVersion;
            }
            lines.push_back("Content-Length: 3000");
            return responseHead("200 OK", lines) + newVersion;
        });
        const fs::path partial = root() / "f.bin.partial";
        writeFile(partial, oldVersion.substr(0, 1000));
        writeFile(fs::path(partial.string() + ".etag"), c.storedValidator);
        const fs::path done = downloadFrom(server, partial, 3000);
        EXPECT_EQ(readFile(done), newVersion);
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // This proves that the first request tried to resume; a client that discarded the partial
        // at once would also end with the right content.
        EXPECT_EQ(requests.front().header("if-range"), c.storedValidator);
        fs::remove(done);
    }
}

// A server may answer a range with less than the rest of the file ("bytes 100-199/300").
// The transfer ends well, but the file is not complete: what came is kept and the rest
// asked for, even when no listing gave the size.
TEST_F(FileDownloaderTest, ShortRangeAnswersAreResumedUntilTheFileIsWhole) {
    const std::string content = FakeHub::generatedContent(0, 300);
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
        const std::int64_t start = rangeStart(request).value_or(0);
        // An answer holds at most 100 bytes: a start of 100 gives an end of 200, sent as bytes
        // 100-199/300 because the last position is inclusive.
        const std::int64_t end = std::min<std::int64_t>(start + 100, 300);
        return responseHead("206 Partial Content",
                            {"ETag: \"v1\"", "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/300",
                             "Content-Length: " + std::to_string(end - start)}) +
               content.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    });
    const fs::path partial = root() / "f.bin.partial";
    writeFile(partial, content.substr(0, 100));
    writeFile(fs::path(partial.string() + ".etag"), "\"v1\"");
    // No size is listed, so the 300 after the slash is what tells the client that 200 bytes are
    // not the whole file.
    EXPECT_EQ(readFile(downloadFrom(server, partial, -1)), content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "bytes=100-");
    EXPECT_EQ(requests[1].header("range"), "bytes=200-");
}

// Bodies as servers frame them on the wire: all give the file's own bytes, or an error
// and nothing saved. A content coding nobody asked for would otherwise be saved as the
// file (its Content-Length counts the coded bytes, so even the size looks right), and of
// two lengths that disagree the transfer would take one and report success.
TEST_F(FileDownloaderTest, BodiesFramedAnyWayGiveTheFilesOwnBytes) {
    const std::string content = FakeHub::generatedContent(0, 5000);
    const std::string coded = tolvek::testing::deflated(content, 31);
    struct Case {
        const char* name;
        std::string reply;
        std::int64_t listedSize;
        const char* error; // part of the error's text; none when the file arrives whole
    };
    // The chunk sizes are hexadecimal: 7d0 is 2000 and bb8 is 3000, together 5000, and the text
    // after a semicolon is an extension to skip. A length repeated with the same value is
    // accepted, two different ones are refused. The chunked gzip reply has an empty body, so its
    // header alone must cause the refusal.
    const Case cases[] = {
        {"HTTP/1.0, ended by closing", "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + content, -1, nullptr},
        {"chunked, extensions and trailers",
         responseHead("200 OK", {"Transfer-Encoding: chunked", "Trailer: X-Checksum"}) + "7d0;part=1\r\n" + content.substr(0, 2000) +
             "\r\nbb8 ; part=\"two\"\r\n" + content.substr(2000) + "\r\n0\r\nX-Checksum: 1234\r\n\r\n",
         5000, nullptr},
        {"interim 100 Continue, headers in odd case",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-LENGTH: 5000\r\nETAG: \"x\"\r\nEtag: \"y\"\r\n\r\n" + content, 5000,
         nullptr},
        {"one length given twice", responseHead("200 OK", {"Content-Length: 5000, 5000"}) + content, -1, nullptr},
        {"gzip, unlisted size",
         responseHead("200 OK", {"Content-Encoding: gzip", "Content-Length: " + std::to_string(coded.size())}) + coded, -1,
         "the body came with Content-Encoding: gzip, which was not asked for"},
        {"gzip, chunked", responseHead("200 OK", {"Transfer-Encoding: chunked", "Content-Encoding: gzip"}) + "0\r\n\r\n", 5000,
         "Content-Encoding: gzip"},
        {"two lengths", responseHead("200 OK", {"Content-Length: 5000", "Content-Length: 3000"}) + content, -1,
         "conflicting Content-Length fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) { return c.reply; });
        const fs::path partial = root() / "f.bin.partial";
        if (c.error) {
            try {
                downloadFrom(server, partial, c.listedSize);
                // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave
                // the test.
                ADD_FAILURE() << "the body passed for the file";
            } catch (const tolvek::http::TransportError& error) {
                EXPECT_EQ(error.kind(), tolvek::http::TransportError::Kind::badServerResponse);
                EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            }
            // An empty partial may remain, since it holds no bytes that a later attempt could
            // resume from.
            EXPECT_FALSE(fs::exists(partial) && fs::file_size(partial) > 0);
        } else {
            const fs::path done = downloadFrom(server, partial, c.listedSize);
            EXPECT_EQ(readFile(done), content);
            fs::remove(done);
        }
        // identity asks for an uncoded body, which is why a gzip answer counts as not asked for.
        // The check covers the failing rows and repeated attempts too.
        for (const auto& request : server.requests()) EXPECT_EQ(request.header("accept-encoding"), "identity");
    }
}
