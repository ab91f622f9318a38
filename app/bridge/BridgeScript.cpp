/*
 * Builds the JavaScript that joins a page to the native side: a start-up script with the launch
 * key and window label filled in, and a one-line call that passes an event delivery to the handler
 * the page has set.
 */
#include "app/bridge/BridgeScript.h"

#include <nlohmann/json.hpp>

namespace tolvek::app {

namespace {

constexpr const char* scriptTemplate = R"js((() => {
  "use strict";
  const key = @KEY@;
  const label = @LABEL@;
  const channel = window.webkit.messageHandlers.tolvek;
  let onEvent = null;
  const failureText = (error) =>
    error !== null && typeof error === "object" && typeof error.message === "string" ? error.message : String(error);
  const internals = Object.freeze({
    label,
    invoke(cmd, args) {
      const message = JSON.stringify({ key, cmd, args: args === undefined ? {} : args });
      return channel.postMessage(message).then(
        (text) => (typeof text === "string" ? JSON.parse(text) : null),
        (error) => { throw failureText(error); });
    },
    setEventHandler(handler) { onEvent = handler; },
    deliver(delivery) { if (onEvent !== null) onEvent(delivery); },
  });
  Object.defineProperty(window, "__TOLVEK_INTERNALS__", { value: internals });
})();
)js";

void replace(std::string& text, const std::string& marker, const std::string& value) {
    // Replaces the first occurrence only. The marker must be in the text: otherwise find gives
    // npos and std::string::replace throws std::out_of_range.
    text.replace(text.find(marker), marker.size(), value);
}

} // namespace

std::string bridgeScript(const std::string& key, const std::string& windowLabel) {
    std::string script = scriptTemplate;
    // dump() yields a quoted and escaped literal, so a quote or backslash in the value cannot end
    // the string early.
    replace(script, "@KEY@", nlohmann::json(key).dump());
    replace(script, "@LABEL@", nlohmann::json(windowLabel).dump());
    return script;
}

std::string deliveryScript(const std::string& deliveryJson) {
    // The JSON is pasted in as an expression; the guard makes this a no-op where the internals are
    // not defined.
    return "window.__TOLVEK_INTERNALS__ && window.__TOLVEK_INTERNALS__.deliver(" + deliveryJson + ");";
}

} // namespace tolvek::app
