// The real shell (windows, web views, page scheme, bridge, event bus) with the embedded
// pages, on the X server that app/tests/xvfb-session.sh provides.
#include "CapabilityTable.h"
#include "PageCalls.h"
#include "ServiceHarness.h"

#include "app/Application.h"
#include "app/services/Services.h"
#include "app/startup/GraphicsWarmUp.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::invokeFrom;
using testing::runInPage;
using testing::spinUntil;

// The libraries of a GL driver mapped into this process ("swrast_dri.so", "iris_dri.so", ...).
bool glDriverMapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("_dri.so") != std::string::npos;
}

// Runs before the shell below is built, while no web view has touched EGL yet.
TEST(GraphicsWarmUpUnderXvfb, BringsTheGlDriverInBeforeAnyWebView) {
    ASSERT_FALSE(glDriverMapped());
    GraphicsWarmUp warmUp;
    EXPECT_TRUE(warmUp.finish());
    EXPECT_TRUE(glDriverMapped());
    // Finishing twice (and the destructor after it) only answers again.
    EXPECT_TRUE(warmUp.finish());
}

// An application of its own, so that no window but the first exists when the test starts.
TEST(ShellStartUnderXvfb, TheOtherWindowsWaitWhileTheShownWindowsPageKeepsCalling) {
    tolvek::testing::TempDir root;
    testing::CapabilityTable table(root.path());
    Application app;
    registerCoreServices(app);
    app.startFirstPage(AppContext::fromEmbedded(table.bases()));
    app.build();
    AppWindow& main = *app.windows().existing("main");
    ASSERT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(main.webView()); }));
    ASSERT_EQ(runInPage(main, "return typeof window.__TOLVEK_INTERNALS__;"), "object");

    // As the meetings list does once its window is up: call after call, here for 2 s, with
    // the window shown while the calls go on. The page notes when it sent each call.
    main.evaluate(R"js(
        window.calls = 0;
        window.sent = [];
        (async () => {
            const until = performance.now() + 2000;
            while (performance.now() < until) {
                window.sent.push(Date.now());
                await window.__TOLVEK_INTERNALS__.invoke("app.version", {});
                window.calls++;
            }
            window.callsDone = true;
        })();)js");
    ASSERT_TRUE(spinUntil([&] { return runInPage(main, "return window.calls;").get<int>() >= 3; }));
    // Without a window on the screen the others come some seconds after the start anyway;
    // on a machine that slow there is nothing left to observe.
    if (app.windows().windows().size() != 1u) GTEST_SKIP() << "the page loaded after the shell stopped waiting for it";
    auto wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const int64_t shownAt = wallMs();
    main.show();
    int64_t othersAt = 0;
    ASSERT_TRUE(spinUntil([&] {
        if (!othersAt && app.windows().windows().size() > 1) othersAt = wallMs();
        return runInPage(main, "return window.callsDone === true;") == true;
    }));
    if (othersAt) {
        // On a loaded machine one call can take longer than the pause that counts as settled,
        // or the calls can outlast the latest wait. Either shows in the times: the call before
        // the last one sent was received before it was sent on, so a shell that waited for
        // the pause created the others at least that long after it.
        const auto sent = runInPage(main, "return window.sent;").get<std::vector<int64_t>>();
        const auto sentAfter = std::lower_bound(sent.begin(), sent.end(), othersAt);
        const int64_t beforeLastSent = sentAfter - sent.begin() >= 2 ? *(sentAfter - 2) : 0;
        EXPECT_TRUE(othersAt - beforeLastSent >= 500 || othersAt - shownAt >= 2900)
            << "the others came " << othersAt - beforeLastSent << " ms after a call and " << othersAt - shownAt
            << " ms after the window was shown";
    }
    // Once the calls pause, the others follow without being asked for.
    EXPECT_TRUE(spinUntil([&] { return app.windows().windows().size() == 5; }, std::chrono::seconds(60)));
}

// The first page loads while the shell sets its services up; what it asks meanwhile is
// answered only once they are all there, in the order it was asked.
TEST(ShellStartUnderXvfb, TheFirstPagesCallsWaitUntilTheApplicationIsBuilt) {
    tolvek::testing::TempDir root;
    testing::CapabilityTable table(root.path());
    Application app;
    app.startFirstPage(AppContext::fromEmbedded(table.bases()));
    AppWindow& main = *app.windows().existing("main");
    ASSERT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(main.webView()); }));
    ASSERT_EQ(runInPage(main, "return typeof window.__TOLVEK_INTERNALS__;"), "object");
    main.evaluate(R"js(
        window.answers = [];
        for (const n of [1, 2, 3])
            window.__TOLVEK_INTERNALS__.invoke("app.version", {}).then(
                () => window.answers.push(n), (error) => window.answers.push("refused: " + error));)js");
    // Registered only now, as the services are after the first page has started.
    registerCoreServices(app);
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(runInPage(main, "return window.answers;"), json::array());
    app.build();
    ASSERT_TRUE(spinUntil([&] { return runInPage(main, "return window.answers.length;").get<int>() == 3; }));
    EXPECT_EQ(runInPage(main, "return window.answers;"), json::array({1, 2, 3}));
}

class ShellUnderXvfb : public ::testing::Test {
protected:
    static inline tolvek::testing::TempDir* root = nullptr;
    static inline testing::CapabilityTable* table = nullptr;
    static inline Application* app = nullptr;
    static inline std::map<std::string, bool> visibleAfterBuild;

    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        root = new tolvek::testing::TempDir();
        table = new testing::CapabilityTable(root->path());
        app = new Application();
        registerCoreServices(*app);
        app->startFirstPage(AppContext::fromEmbedded(table->bases()));
        app->build();
        for (const auto& [label, window] : app->windows().windows()) visibleAfterBuild[label] = window->isVisible();
    }

    static void TearDownTestSuite() {
        delete app;
        delete table;
        delete root;
    }

    AppWindow& window(const std::string& label) {
        AppWindow* found = app->windows().find(label);
        if (!found) throw std::runtime_error("no window " + label);
        return *found;
    }

    // Waits until the page has loaded and the bridge script has run in it.
    void waitForPage(AppWindow& w) {
        ASSERT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(w.webView()); }));
        ASSERT_EQ(runInPage(w, "return typeof window.__TOLVEK_INTERNALS__;"), "object");
    }
};

TEST_F(ShellUnderXvfb, TheConfiguredWindowsExistHiddenUntilTheirPageShowsThem) {
    // The main window's page loads alone; the others follow once it has loaded.
    EXPECT_EQ(visibleAfterBuild, (std::map<std::string, bool>{{"main", false}}));
    ASSERT_TRUE(spinUntil([] { return app->windows().windows().size() == 5; }, std::chrono::seconds(60)));
    for (const auto& [label, w] : app->windows().windows()) EXPECT_TRUE(gtk_widget_get_realized(GTK_WIDGET(w->window()))) << label;
    // Which first window the main page shows depends on the library, whose services this
    // suite does not register (the smoke test covers it with the whole application); the
    // small windows stay hidden whatever it decides.
    for (const char* label : {"main", "prompt", "popover", "widget", "onboarding"}) waitForPage(window(label));
    for (const char* label : {"prompt", "popover", "widget"}) EXPECT_FALSE(window(label).isVisible()) << label;
    EXPECT_EQ(window("main").uri(), "tolvek://localhost/index.html");
    EXPECT_EQ(runInPage(window("prompt"), "return document.title;"), "Meeting title");
    EXPECT_FALSE(gtk_window_get_focus_on_map(window("widget").window()));
}

TEST_F(ShellUnderXvfb, TheMainWindowCannotBeMadeSmallerThan960By600) {
    GtkWindow* main = window("main").window();
    gtk_window_resize(main, 400, 300);
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    int width = 0, height = 0;
    gtk_window_get_size(main, &width, &height);
    EXPECT_GE(width, 960);
    EXPECT_GE(height, 600);
}

TEST_F(ShellUnderXvfb, TheMainPageKeepsItsTimersWhileHidden) {
    auto throttled = [](AppWindow& w) {
        WebKitSettings* settings = webkit_web_view_get_settings(w.webView());
        WebKitFeatureList* features = webkit_settings_get_all_features();
        bool enabled = false;
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0)
                enabled = webkit_settings_get_feature_enabled(settings, feature);
        }
        webkit_feature_list_unref(features);
        return enabled;
    };
    EXPECT_FALSE(throttled(window("main")));
    EXPECT_TRUE(throttled(window("prompt")));

    window("main").hide();
    // Five 100 ms timers in a row; a throttled page would need about a second for each.
    json elapsed = runInPage(window("main"), R"js(
        const start = performance.now();
        for (let i = 0; i < 5; i++) await new Promise((done) => setTimeout(done, 100));
        return performance.now() - start;)js");
    window("main").show();
    EXPECT_LT(elapsed.get<double>(), 3000.0);
}

TEST_F(ShellUnderXvfb, ACallWithoutTheKeyIsRefused) {
    AppWindow& main = window("main");
    auto post = [&](const std::string& message) {
        return runInPage(main, "try { return {ok: true, value: await window.webkit.messageHandlers.tolvek.postMessage(" + message +
                                   ")}; } catch (e) { return {ok: false, text: e.message}; }");
    };
    EXPECT_EQ(post(R"js(JSON.stringify({cmd: "app.version", args: {}}))js"),
              (json{{"ok", false}, {"text", "call refused: missing or wrong key"}}));
    EXPECT_EQ(post(R"js(JSON.stringify({key: "0".repeat(64), cmd: "app.version"}))js"),
              (json{{"ok", false}, {"text", "call refused: missing or wrong key"}}));
    EXPECT_EQ(post(R"js({cmd: "app.version"})js"), (json{{"ok", false}, {"text", "call refused: malformed call"}}));
    EXPECT_EQ(invokeFrom(main, "app.version", json::object()), (json{{"ok", true}, {"value", "0.5.5"}}));
    // The key stays in the bridge script's closure, and the page cannot swap the bridge.
    EXPECT_EQ(runInPage(main, R"js(
        window.__TOLVEK_INTERNALS__ = null;
        return [Object.keys(window.__TOLVEK_INTERNALS__), JSON.stringify(window.__TOLVEK_INTERNALS__)];)js"),
              json::parse(R"([["label", "invoke", "setEventHandler", "deliver"], "{\"label\":\"main\"}"])"));
}

TEST_F(ShellUnderXvfb, APageCannotLeaveOurOrigin) {
    AppWindow& main = window("main");
    static std::vector<std::string> asked;
    asked.clear();
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
            auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
            if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                asked.push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
            }
            return TRUE;
        },
        nullptr, nullptr);

    for (const char* target : {"http://127.0.0.1:9/", "https://example.org/", "file:///etc/passwd", "tolvek://elsewhere/index.html"}) {
        SCOPED_TRACE(target);
        asked.clear();
        runInPage(main, std::string("location.href = ") + json(target).dump() + "; return null;");
        // Every navigation asks the policy first; WebKit itself stops some (local files)
        // before asking, so the wait is bounded.
        spinUntil([&] { return std::find(asked.begin(), asked.end(), target) != asked.end(); }, std::chrono::seconds(1));
        EXPECT_EQ(runInPage(main, "return location.href;"), "tolvek://localhost/index.html");
        EXPECT_EQ(main.uri(), "tolvek://localhost/index.html");
    }
    // No new window either.
    EXPECT_EQ(runInPage(main, R"js(return window.open("https://example.org/") === null;)js"), true);
    g_signal_remove_emission_hook(signal, hook);
    EXPECT_EQ(app->windows().windows().size(), 5u);
}

TEST_F(ShellUnderXvfb, InlineScriptDoesNotRun) {
    json ran = runInPage(window("main"), R"js(
        const script = document.createElement("script");
        script.textContent = "window.inlineRan = true;";
        document.head.appendChild(script);
        await new Promise((done) => setTimeout(done, 0));
        return window.inlineRan === true;)js");
    EXPECT_EQ(ran, false);
}

TEST_F(ShellUnderXvfb, EventsReachHiddenWindowsInTheOrderSent) {
    const char* receive = R"js(
        window.received = [];
        window.__TOLVEK_INTERNALS__.setEventHandler((d) => window.received.push([d.event, d.payload]));
        return await window.__TOLVEK_INTERNALS__.invoke("event.listen", {event: "tolvek:order"});)js";
    for (const char* label : {"prompt", "widget"}) {
        ASSERT_FALSE(window(label).isVisible());
        EXPECT_TRUE(runInPage(window(label), receive).is_number()) << label;
    }
    runInPage(window("main"), R"js(
        for (let i = 1; i <= 20; i++)
            await window.__TOLVEK_INTERNALS__.invoke("event.emit", {event: "tolvek:order", payload: i});
        await window.__TOLVEK_INTERNALS__.invoke("event.emitTo", {target: "widget", event: "tolvek:order", payload: "only"});
        return null;)js");
    json expected = json::array();
    for (int i = 1; i <= 20; ++i) expected.push_back({"tolvek:order", i});
    json forWidget = expected;
    forWidget.push_back({"tolvek:order", "only"});
    EXPECT_TRUE(spinUntil([&] { return runInPage(window("widget"), "return window.received.length;") == 21; }));
    EXPECT_EQ(runInPage(window("widget"), "return window.received;"), forWidget);
    EXPECT_EQ(runInPage(window("prompt"), "return window.received;"), expected);
    EXPECT_EQ(invokeFrom(window("popover"), "event.emitTo", {{"target", "widget"}, {"event", "tolvek:order"}}),
              (json{{"ok", false}, {"text", "command event.emitTo not allowed for window popover"}}));
}

TEST_F(ShellUnderXvfb, TheCapabilityTableHoldsThroughTheBridge) {
    // The data-upgrade window is made at run time; it gets its own label's grants.
    WindowConfig upgrade;
    upgrade.label = "upgrade";
    upgrade.page = "upgrade.html?requestId=1";
    upgrade.title = "Updating Tolvek";
    upgrade.width = 420;
    upgrade.height = 170;
    upgrade.resizable = false;
    app->createWindow(upgrade);
    waitForPage(window("upgrade"));

    for (const testing::CapabilityCase& item : table->cases()) {
        AppWindow* target = app->windows().find(item.window);
        if (!target) {
            EXPECT_TRUE(item.window == "intruder" || item.window.empty()) << item.window;
            continue;
        }
        SCOPED_TRACE(item.name + ": " + item.window + " " + item.command + " " + item.args.dump());
        json answer = invokeFrom(*target, item.command, item.args);
        if (item.refusal) {
            EXPECT_EQ(answer, (json{{"ok", false}, {"text", *item.refusal}}));
        } else if (answer["ok"] == false) {
            std::string text = answer["text"];
            EXPECT_NE(text, "command " + item.command + " not allowed for window " + item.window);
            EXPECT_NE(text.rfind("forbidden ", 0), 0u) << text;
            EXPECT_NE(text.rfind("call refused", 0), 0u) << text;
        }
    }
}

} // namespace
} // namespace tolvek::app
