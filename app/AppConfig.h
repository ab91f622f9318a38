#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::app {

// One row of the window table with its flags.
struct WindowConfig {
    std::string label;
    std::string page; // an asset key without the leading slash: "index.html"
    std::string title;
    int width = 0; // logical pixels
    int height = 0;
    std::optional<int> minWidth;
    std::optional<int> minHeight;
    bool create = true; // created at start-up
    bool visible = false;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool alwaysOnTop = false;
    bool skipTaskbar = false;
    bool shadow = true;
    bool focus = true; // focused when shown
    bool hiddenTitle = false;
    std::string titleBarStyle = "visible";
    bool closable = true;             // false: the window manager's close does nothing
    bool fileDropHandling = true;     // the shell takes file drops instead of the page
    bool backgroundThrottling = true; // false: timers keep their rate while hidden
};

// The application's identity, windows and security settings (app/config/app.json).
struct AppConfig {
    std::string productName;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::vector<std::string> capabilities; // capability identifiers, in order
    std::string contentSecurityPolicy;
    std::vector<std::string> updateEndpoints; // the update manifest's URLs, tried in order
    std::string updatePublicKey;              // base64 text of a minisign public-key file

    // Throws std::runtime_error naming what is wrong.
    static AppConfig parse(const nlohmann::json& file);
    const WindowConfig* window(const std::string& label) const;
};

} // namespace tolvek::app
