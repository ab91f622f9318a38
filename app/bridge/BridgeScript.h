#pragma once

#include <string>

namespace tolvek::app {

// The script put into every page of ours before its own scripts run. It defines
// window.__TOLVEK_INTERNALS__ {label, invoke(cmd, args), setEventHandler(fn), deliver(d)}:
// `invoke` posts the call with this launch's key (kept in a closure, not readable by the
// page) and answers with the parsed result or rejects with the failure text.
std::string bridgeScript(const std::string& key, const std::string& windowLabel);

// The JavaScript that hands one event-bus delivery to a page.
std::string deliveryScript(const std::string& deliveryJson);

// Name of the script-message channel the pages post to.
inline constexpr const char* bridgeChannel = "tolvek";

} // namespace tolvek::app
