/*
 * Sends calls through the bridge as a page would and checks what comes back and what reaches a
 * service. A message is JSON text with the launch key, a command and its arguments; the bridge
 * checks it and the page it came from, has the checker judge window and arguments, and then runs
 * the handler registered for the command. The fixture's handlers record the calls they get, so a
 * test can tell a refusal from a call that ran. The last tests take the reply, the launch key and
 * the page script on their own.
 */
#include "CapabilityTable.h"

#include "app/AppContext.h"
#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeScript.h"
#include "app/bridge/LaunchKey.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvek::app {
namespace {

using nlohmann::json;

// What the page would receive. `count` rises with every reply, so a call answered twice or not at
// all shows up.
struct Answer {
    bool ok = false;
    std::string text;
    int count = 0;
};

// The members are initialised in the order they stand, and that order matters: the table needs the
// folder, the context needs the table's bases, and the bridge is built from the key, the context's
// checker and the registry. GoogleTest makes a new fixture for each test, so no test sees
// another's key or recorded calls.
class BridgeTest : public ::testing::Test {
protected:
    tolvek::testing::TempDir root;
    testing::CapabilityTable table{root.path()};
    std::unique_ptr<AppContext> context = AppContext::fromEmbedded(table.bases());
    CommandRegistry commands;
    std::string key = newLaunchKey();
    Bridge bridge{key, *context->checker, commands};
    std::vector<Call> handled;

    // Two handlers record and answer, one throws, and one returns without answering. "shell.spawn"
    // is left out on purpose of the table, for the case of an allowed command that has no service.
    void SetUp() override {
        commands.add("app.version", [this](const Call& call, const CallReply& reply) {
            handled.push_back(call);
            reply.resolve("0.5.5");
        });
        commands.add("fs.writeTextFile", [this](const Call& call, const CallReply& reply) {
            handled.push_back(call);
            reply.resolve(nullptr);
        });
        commands.add("event.emit", [](const Call&, const CallReply&) { throw std::invalid_argument("bad payload"); });
        commands.add("event.listen", [](const Call&, const CallReply&) { /* drops the reply */ });
    }

    Answer call(const std::string& window, const std::string& message, const std::string& page = "tolvek://localhost/index.html") {
        // Shared with the reply's callback, so that a reply kept beyond this function would still
        // write to live memory.
        auto answer = std::make_shared<Answer>();
        bridge.handle(window, page, message, CallReply([answer](bool ok, const std::string& text) {
                          answer->ok = ok;
                          answer->text = text;
                          ++answer->count;
                      }));
        // A copy taken as soon as handle returns: an answer sent later would not be seen by the
        // test.
        return *answer;
    }

    std::string message(const std::string& command, const json& args) const {
        return json{{"key", key}, {"cmd", command}, {"args", args}}.dump();
    }
};

TEST_F(BridgeTest, AGrantedCallReachesItsServiceWithTheCheckedValues) {
    // The path goes into the folder, out and in again. The service must find the shortened form
    // under `resolved`, which is what the check settled.
    Answer answer =
        call("widget", message("fs.writeTextFile", {{"path", table.bases().appData + "/interaction-log/../interaction-log/w.jsonl"}}));
    EXPECT_TRUE(answer.ok) << answer.text;
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].window, "widget");
    EXPECT_EQ(handled[0].resolved["paths"]["path"], table.bases().appData + "/interaction-log/w.jsonl");
}

TEST_F(BridgeTest, RefusedCallsNeverReachAService) {
    struct Row {
        const char* name;
        std::string window;
        std::string message;
        std::string page;
        std::string refusal;
    };
    // Each row but the first few carries the right key, so that the refusal comes from the check
    // it names. The shortened key has the first 10 of 64 characters and must fail like any wrong
    // one. Text that is not JSON is reported as malformed, not as lacking a key.
    const Row rows[] = {
        {"no key", "main", json{{"cmd", "app.version"}, {"args", json::object()}}.dump(), "tolvek://localhost/index.html",
         "call refused: missing or wrong key"},
        {"wrong key", "main", json{{"key", std::string(64, '0')}, {"cmd", "app.version"}}.dump(), "tolvek://localhost/index.html",
         "call refused: missing or wrong key"},
        {"a key of the right start", "main", json{{"key", key.substr(0, 10)}, {"cmd", "app.version"}}.dump(),
         "tolvek://localhost/index.html", "call refused: missing or wrong key"},
        {"a page of another origin", "main", message("app.version", json::object()), "https://example.org/",
         "call refused: not from the application's pages"},
        {"our scheme, another host", "main", message("app.version", json::object()), "tolvek://elsewhere/index.html",
         "call refused: not from the application's pages"},
        {"not JSON", "main", "app.version", "tolvek://localhost/index.html", "call refused: malformed call"},
        {"no command", "main", json{{"key", key}}.dump(), "tolvek://localhost/index.html", "call refused: malformed call"},
        {"arguments that are no object", "main", json{{"key", key}, {"cmd", "app.version"}, {"args", {1, 2}}}.dump(),
         "tolvek://localhost/index.html", "invalid argument args for command app.version: expected an object"},
        {"a window without the grant", "popover", message("app.version", json::object()), "tolvek://localhost/popover.html",
         "command app.version not allowed for window popover"},
        {"a path out of scope", "main", message("fs.writeTextFile", {{"path", "/etc/passwd"}}), "tolvek://localhost/index.html",
         "forbidden path: /etc/passwd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer answer = call(row.window, row.message, row.page);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, row.refusal);
        EXPECT_EQ(answer.count, 1);
    }
    // The handlers of both commands used in the rows record their calls, so an empty list proves
    // that none of them ran.
    EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeTest, FailuresOfAllowedCalls) {
    // The window may use this command, so the answer is "not found" and not a refusal.
    Answer missing = call("main", message("shell.spawn", {{"name", "binaries/tolvek-core"}}));
    EXPECT_EQ(missing.text, "command shell.spawn not found");
    // The text of the handler's exception becomes the answer, and the exception does not leave the
    // bridge.
    Answer thrown = call("main", message("event.emit", {{"event", "tolvek:x"}}));
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.text, "bad payload");
    // A service that lets its reply go unanswered still ends the page's wait.
    Answer dropped = call("main", message("event.listen", {{"event", "tolvek:x"}}));
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.text, "the call ended without an answer");
}

// JSON.stringify writes half of a surrogate pair as a lone \u escape.
TEST_F(BridgeTest, HalfASurrogatePairFromAPageArrivesAsTheReplacementCharacter) {
    const struct {
        const char* written;
        std::string received;
    } rows[] = {
        {R"(a\ud800b)", "a\uFFFDb"},
        {R"(\udfffend)", "\uFFFDend"},
        {R"(\uDBFF\u0041)", "\uFFFDA"},
        {R"(last\ud83d)", "last\uFFFD"},
        {R"(\ud83d\ude00 pair)", "\U0001F600 pair"},
        {R"(\\ud800 \\\udc00)", "\\ud800 \\\uFFFD"},
        {R"(\u00e9 \n \" plain)", "\u00E9 \n \" plain"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.written);
        // Each row expects exactly one recorded call.
        handled.clear();
        std::string path = table.bases().appData + "/interaction-log/w.jsonl";
        std::string message = R"({"key":")" + key + R"(","cmd":"fs.writeTextFile","args":{"path":")" + path + R"(","contents":")" +
                              row.written + R"("}})";
        Answer answer = call("main", message);
        EXPECT_TRUE(answer.ok) << answer.text;
        ASSERT_EQ(handled.size(), 1u);
        EXPECT_EQ(handled[0].args["contents"], row.received);
    }
}

TEST_F(BridgeTest, ResultsTravelAsJsonText) {
    Answer answer = call("main", message("app.version", json::object()));
    EXPECT_TRUE(answer.ok);
    // The quotes belong to the answer: a string result is sent as a JSON literal that the page can
    // parse.
    EXPECT_EQ(answer.text, "\"0.5.5\"");
}

TEST(CallReply, AnswersOnceOnly) {
    int sent = 0;
    CallReply reply([&](bool, const std::string&) { ++sent; });
    reply.resolve(1);
    // Comes after the answer and must be dropped without an error.
    reply.reject("late");
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(reply.answered());
}

TEST(LaunchKey, FreshAndLongEachTime) {
    std::string a = newLaunchKey(), b = newLaunchKey();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
}

TEST(BridgeScript, KeyAndLabelGoInAsLiterals) {
    // The quote inside the label must be escaped, or it would end the script's string literal
    // early.
    std::string script = bridgeScript("abc", "ma\"in");
    EXPECT_NE(script.find("const key = \"abc\";"), std::string::npos);
    EXPECT_NE(script.find("const label = \"ma\\\"in\";"), std::string::npos);
}

} // namespace
} // namespace tolvek::app
