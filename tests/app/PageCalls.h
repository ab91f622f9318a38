#pragma once

#include "app/windows/AppWindow.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tolvek::app::testing {

// Runs `body` as an async function in the window's page and returns what it returns
// (JSON), or {"exception": message}.
nlohmann::json runInPage(AppWindow& window, const std::string& body);

// A call from the page through its bridge: {"ok": true, "value": ...} or {"ok": false,
// "text": failure}.
nlohmann::json invokeFrom(AppWindow& window, const std::string& command, const nlohmann::json& args);

} // namespace tolvek::app::testing
