/*
 * Feeds performHttp literal replies from a scripted peer and checks what it returns or throws.
 * Requests start from get, and failureOf turns a throw into its text so that refusals can be
 * compared as strings. The framing cases form a table that expectAnswers walks, with a fresh
 * server for each row, while the tests of codings and header values script their own servers.
 */
#include "app/services/http/HttpClient.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using tolvek::app::HttpRequest;
using tolvek::app::HttpResponse;
using tolvek::app::performHttp;
using tolvek::testing::responseHead;
using tolvek::testing::ScriptedHttpServer;

namespace {

// The explicit length keeps the last byte, a NUL. Built from the pointer alone, the string would
// stop there at three bytes and no longer match the Content-Length: 4 sent with it.
const std::string gzipStart("\x1f\x8b\x08\x00", 4);

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = 30000;
    request.timeoutMs = 60000;
    return request;
}

// The error performHttp throws, or "" when it answers.
std::string failureOf(const HttpRequest& request) {
    // Stays false throughout, so a text returned from here comes from the exchange itself and not
    // from a cancellation.
    std::atomic<bool> cancelled{false};
    try {
        performHttp(request, cancelled);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// One row of a table. The reply is the whole answer as raw bytes, head included, so a row can
// contradict itself; when status is 0 the body is not compared.
struct Scripted {
    const char* name;
    std::string reply;
    long status; // 0: the request must fail
    std::string body;
};

// Each case's reply from a peer of its own, asked with `configure`'s request: a failure
// with `failure` (any text when empty), or the status and body of the case.
void expectAnswers(const std::vector<Scripted>& cases, const std::function<void(HttpRequest&)>& configure,
                   const std::string& failure = "") {
    for (const Scripted& scripted : cases) {
        SCOPED_TRACE(scripted.name);
        ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) { return scripted.reply; });
        HttpRequest request = get(server.baseUrl() + "/a");
        // Runs after get has filled in the URL and the time limits, so a test can override those
        // as well.
        configure(request);
        if (scripted.status == 0) {
            const std::string error = failureOf(request);
            if (failure.empty()) {
                EXPECT_NE(error, "");
            } else {
                EXPECT_EQ(error, failure);
            }
            // A failing row ends here; going on would repeat the request outside failureOf, and
            // its exception would leave the loop with the later rows untried.
            continue;
        }
        std::atomic<bool> cancelled{false};
        const HttpResponse response = performHttp(request, cancelled);
        EXPECT_EQ(response.status, scripted.status);
        EXPECT_EQ(response.body, scripted.body);
    }
}

} // namespace

// Responses a server library would not send: each is either read for what it says or
// refused, never taken for a body it is not.
TEST(AppHttpClient, BodiesAreFramedAsTheResponseSaysOrRefused) {
    // In the chunked row, "3;name=value" announces three bytes and the extension is dropped, "abc"
    // and "de" are joined, and the 0 chunk ends the body, so the trailer X-Sum stays out of
    // "abcde". With a length of 3 and "abcdef" sent, only "abc" is the body.
    const std::vector<Scripted> cases = {
        {"a body coded though no coding was asked for",
         responseHead("200 OK", {"Content-Encoding: gzip", "Content-Length: 4"}) + gzipStart, 0, ""},
        {"two Content-Length fields that disagree", responseHead("200 OK", {"Content-Length: 3", "Content-Length: 6"}) + "abcdef", 0,
         ""},
        {"one length repeated in one field", responseHead("200 OK", {"Content-Length: 3, 3"}) + "abc", 200, "abc"},
        {"a body shorter than its length", responseHead("200 OK", {"Content-Length: 10"}) + "abc", 0, ""},
        {"a body longer than its length", responseHead("200 OK", {"Content-Length: 3"}) + "abcdef", 200, "abc"},
        {"chunks with extensions and trailers",
         responseHead("200 OK", {"Transfer-Encoding: chunked"}) + "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 1\r\n\r\n", 200,
         "abcde"},
        {"chunks cut before the last", responseHead("200 OK", {"Transfer-Encoding: chunked"}) + "3\r\nabc\r\n", 0, ""},
        {"an HTTP/1.0 body ended by closing", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", 200,
         "until the end"},
        {"100 Continue before the answer", "HTTP/1.1 100 Continue\r\n\r\n" + responseHead("201 Created", {"Content-Length: 2"}) + "ok",
         201, "ok"},
        {"a 3xx without Location", responseHead("302 Found", {"Content-Length: 0"}), 302, ""},
    };
    // Following redirects is switched on so that the 302 row means something: with no Location
    // there is nowhere to go, and the response itself is handed back.
    expectAnswers(cases, [](HttpRequest& request) { request.maxRedirects = 5; });
}

TEST(AppHttpClient, ACodedBodyIsRefusedWithItsCodingUnlessTheCallerAskedForCodings) {
    const std::string coded = responseHead("200 OK", {"Content-Encoding: gzip", "Content-Length: 4"}) + gzipStart;
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) { return coded; });
    EXPECT_EQ(failureOf(get(server.baseUrl() + "/a")), "the body came with Content-Encoding: gzip, which was not asked for");

    // A page that asks for gzip reads the coded bytes and the coding as they came.
    HttpRequest asking = get(server.baseUrl() + "/a");
    asking.headers.emplace_back("Accept-Encoding", "gzip");
    std::atomic<bool> cancelled{false};
    const HttpResponse response = performHttp(asking, cancelled);
    // The four bytes are only the start of a gzip stream, so getting exactly them back shows that
    // nothing tried to decode the body.
    EXPECT_EQ(response.body, gzipStart);

    // An error page is read as it came: the caller shows the status, not the body.
    ScriptedHttpServer failing([](const ScriptedHttpServer::Request&) {
        return responseHead("503 Service Unavailable", {"Content-Encoding: gzip", "Content-Length: 2", "Retry-After: 5"}) + "xx";
    });
    // The coding was not asked for here either, yet the call returns instead of throwing.
    EXPECT_EQ(performHttp(get(failing.baseUrl() + "/a"), cancelled).status, 503);
}

TEST(AppHttpClient, HeaderValuesAreTrimmedAndFoldedLinesJoinTheFieldBefore) {
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&) {
        // A line that begins with a blank continues the one before: Link and its rel part are
        // joined by a single space. X-Two starts empty and takes its whole value from the next
        // line, whose own colon does not start a new field.
        return responseHead("429 Too Many Requests", {"Retry-After: 120 \t", "Link: <https://a.example/next>;", " rel=\"next\"",
                                                      "X-Two:", "\tlines: here", "Content-Length: 0"});
    });
    std::atomic<bool> cancelled{false};
    const HttpResponse response = performHttp(get(server.baseUrl() + "/a"), cancelled);
    const tolvek::app::HttpHeaders expected = {
        {"Retry-After", "120"}, {"Link", "<https://a.example/next>; rel=\"next\""}, {"X-Two", "lines: here"}, {"Content-Length", "0"}};
    // Compares the whole list, so an extra, missing or reordered field fails too.
    EXPECT_EQ(response.headers, expected);
    EXPECT_EQ(response.statusText, "Too Many Requests");
}
