// The HTTP service against a server on 127.0.0.1. The product's scope allows only the
// problem-report URL, so these calls go to the service with the URL as the access check
// would have settled it; that the check refuses every other URL is the capability table's.
#include "LocalServer.h"
#include "ServiceHarness.h"

#include "app/services/Services.h"
#include "app/services/http/HttpRequests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <glib.h>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::Answer;

// Runs the HTTP commands through the harness against a local server whose handlers record what
// arrived. The handlers run on the server's threads, so what they record, and the release flag,
// are touched under mutex.
class HttpServiceTest : public ::testing::Test {
protected:
    testing::ServiceHarness harness;
    HttpRequests requests;
    testing::LocalServer local;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::map<std::string, std::string> fields;
    std::string fileName, fileType, userAgent, cookie;
    int elsewhereHits = 0;

    void SetUp() override {
        registerHttpCommands(harness.commands, requests);
        // Answers with an error status, an extra header and a body, so one report also shows that
        // all three get back to the caller.
        local.server.Post("/api/v1/reports", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            // The map holds plain fields as well as files; only a part with a file name sets
            // fileName and fileType.
            for (const auto& [name, part] : request.files) {
                fields[name] = part.content;
                if (!part.filename.empty()) {
                    fileName = part.filename;
                    fileType = part.content_type;
                }
            }
            userAgent = request.get_header_value("User-Agent");
            cookie = request.get_header_value("Cookie");
            response.status = 429;
            response.set_header("Retry-After", "120");
            response.set_content(R"({"errors":{}})", "application/json");
        });
        local.server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "/elsewhere");
        });
        local.server.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex);
            ++elsewhereHits;
            response.set_content("here", "text/plain");
        });
        local.server.Get("/hang", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex);
            // Waiting gives the mutex up, so other handlers and TearDown can take it. The
            // predicate also covers a release that came before the wait began.
            released.wait(lock, [this] { return release; });
            response.set_content("late", "text/plain");
        });
        local.start();
    }

    // Lets a handler still waiting in /hang finish; nothing else sets release. Setting it under
    // the mutex means a handler cannot miss the notification between testing the flag and going to
    // sleep.
    void TearDown() override {
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    }

    // Makes a request and returns its id; sending it is a separate step. The URL goes in twice,
    // once among the page's arguments and once as the value the access check would have settled. A
    // refusal is recorded as a failure and gives 0.
    uint64_t fetch(const std::string& path, const json& args) {
        json withUrl = args;
        withUrl["url"] = local.url(path);
        Answer made = harness.direct("main", "http.fetch", withUrl, {{"url", local.url(path)}});
        EXPECT_TRUE(made.ok) << made.text;
        return made.ok ? made.value.get<uint64_t>() : 0;
    }
};

// The length is passed along, so zero bytes in the data are encoded too.
std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

TEST_F(HttpServiceTest, AMultipartReportArrivesWithItsFieldsAndFile) {
    // The 14 counts the thirteen bytes written here and the literal's closing NUL, so the file has
    // a zero byte both inside and at its end.
    std::string zip("PK\x03\x04\x00\xff binary", 14);
    uint64_t rid = fetch("/api/v1/reports", {{"method", "POST"},
                                             {"headers", {{"User-Agent", "Tolvek"}}},
                                             {"connectTimeout", 30000},
                                             {"body",
                                              {{"multipart",
                                                {{{"name", "description"}, {"value", "The widget vanished\nafter a while"}},
                                                 {{"name", "email"}, {"value", "ana@example.org"}},
                                                 {{"name", "app_version"}, {"value", "0.5.5"}},
                                                 {{"name", "diagnostics"},
                                                  {"fileName", "diagnostics.zip"},
                                                  {"contentType", "application/zip"},
                                                  {"base64", base64(zip)}}}}}}});
    Answer sent = harness.call("main", "http.fetchSend", {{"rid", rid}});
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.value["status"], 429);
    EXPECT_EQ(sent.value["statusText"], "Too Many Requests");
    // Headers come as [name, value] pairs; the pair is searched for because the server may add
    // fields of its own.
    EXPECT_NE(std::find(sent.value["headers"].begin(), sent.value["headers"].end(), json::array({"Retry-After", "120"})),
              sent.value["headers"].end())
        << sent.value["headers"];
    Answer body = harness.call("main", "http.fetchReadBody", {{"rid", rid}});
    std::string text;
    // The body comes back as an array of byte values, not as a string.
    for (const json& byte : body.value) text += static_cast<char>(byte.get<int>());
    EXPECT_EQ(text, R"({"errors":{}})");

    // Taken only after the calls: the report handler needs the same mutex before it can answer, so
    // holding it during fetchSend would block both sides.
    std::lock_guard lock(mutex);
    EXPECT_EQ(fields["description"], "The widget vanished\nafter a while");
    EXPECT_EQ(fields["email"], "ana@example.org");
    EXPECT_EQ(fields["app_version"], "0.5.5");
    EXPECT_EQ(fields["diagnostics"], zip);
    EXPECT_EQ(fileName, "diagnostics.zip");
    EXPECT_EQ(fileType, "application/zip");
    EXPECT_EQ(userAgent, "Tolvek");
    EXPECT_EQ(cookie, "");
    // A body is read once; the request is then forgotten.
    EXPECT_EQ(harness.call("main", "http.fetchReadBody", {{"rid", rid}}).text, "no request " + std::to_string(rid));
}

TEST_F(HttpServiceTest, RedirectsAreNotFollowed) {
    // The page asks for up to five redirects and still gets the 302 itself, with the URL it
    // started from.
    uint64_t rid = fetch("/moved", {{"maxRedirections", 5}});
    Answer sent = harness.call("main", "http.fetchSend", {{"rid", rid}});
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.value["status"], 302);
    EXPECT_EQ(sent.value["url"], local.url("/moved"));
    std::lock_guard lock(mutex);
    // Counted at the server, so a followed redirect would show even if the answer hid it.
    EXPECT_EQ(elsewhereHits, 0);
}

TEST_F(HttpServiceTest, ARequestIsCancelledWhileWaitingAndOnlyByItsWindow) {
    uint64_t rid = fetch("/hang", json::object());
    // Refused for the window before the request is touched, so the same id can still be sent and
    // cancelled below.
    EXPECT_EQ(harness.call("widget", "http.fetchCancel", {{"rid", rid}}).text,
              "command http.fetchCancel not allowed for window widget");
    // Shared with the callback, which may outlive this scope if the reply comes late. The text is
    // stored before the flag, so once the flag reads true the text is complete.
    auto shared = std::make_shared<std::pair<std::atomic<bool>, std::string>>();
    shared->first = false;
    // Sent directly, since harness.call returns only with the answer and the cancel has to come
    // while the request is still waiting.
    requests.send("main", rid, CallReply([shared](bool, const std::string& text) {
                      shared->second = text;
                      shared->first = true;
                  }));
    EXPECT_TRUE(harness.call("main", "http.fetchCancel", {{"rid", rid}}).ok);
    // The server holds its answer until TearDown, so a reply within these five seconds can only
    // come from the request's own side.
    EXPECT_TRUE(testing::spinUntil([&] { return shared->first.load(); }, std::chrono::seconds(5)));
    EXPECT_EQ(shared->second, "request cancelled");

    // The same silent route with a limit of 200 ms. Here harness.call can wait for the answer,
    // because the limit ends the request.
    uint64_t timed = fetch("/hang", {{"timeout", 200}});
    Answer late = harness.call("main", "http.fetchSend", {{"rid", timed}});
    EXPECT_FALSE(late.ok);
    EXPECT_NE(late.text.find("timed out"), std::string::npos) << late.text;
}

} // namespace
} // namespace tolvek::app
