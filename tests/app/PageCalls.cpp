/*
 * Runs JavaScript in a window's page and hands the outcome back as JSON, making WebKit's
 * asynchronous call a blocking one by turning the main loop until its callback has run. A bridge
 * call is built on top as a script that catches its own failure, so a refused command comes back
 * as data.
 */
#include "PageCalls.h"

#include "ServiceHarness.h"

#include <gtest/gtest.h>

namespace tolvek::app::testing {

using nlohmann::json;

json runInPage(AppWindow& window, const std::string& body) {
    struct State {
        bool done = false;
        json result;
    } state;
    webkit_web_view_call_async_javascript_function(
        window.webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                state->result = {{"exception", error->message}};
                g_error_free(error);
            } else {
                char* text = jsc_value_to_json(value, 0);
                // A value without a JSON form becomes null. The false keeps a parse error from
                // throwing through WebKit's C code.
                state->result = text ? json::parse(text, nullptr, false) : json();
                g_free(text);
                g_object_unref(value);
            }
            state->done = true;
        },
        &state);
    EXPECT_TRUE(spinUntil([&] { return state.done; }, std::chrono::seconds(60))) << body;
    return state.result;
}

json invokeFrom(AppWindow& window, const std::string& command, const json& args) {
    // JSON is valid JavaScript, so dumping escapes any quotes.
    return runInPage(window, "try { return {ok: true, value: await window.__TOLVEK_INTERNALS__.invoke(" + json(command).dump() + ", " +
                                 args.dump() + ")}; } catch (e) { return {ok: false, text: String(e)}; }");
}

} // namespace tolvek::app::testing
