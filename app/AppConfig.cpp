/*
 * Turns the parsed application JSON into an AppConfig and looks windows up in it by label. parse
 * reads the required keys first and hands each entry of the window list to parseWindow, so one bad
 * entry fails the whole configuration. Whatever goes wrong leaves as std::runtime_error, so
 * callers need not know the JSON library's exceptions.
 */
#include "app/AppConfig.h"

#include <stdexcept>

namespace tolvek::app {

using nlohmann::json;

namespace {

WindowConfig parseWindow(const json& item) {
    WindowConfig window;
    window.label = item.at("label").get<std::string>();
    window.page = item.at("page").get<std::string>();
    window.title = item.at("title").get<std::string>();
    window.width = item.at("width").get<int>();
    window.height = item.at("height").get<int>();
    if (item.contains("minWidth")) window.minWidth = item["minWidth"].get<int>();
    if (item.contains("minHeight")) window.minHeight = item["minHeight"].get<int>();
    // Each flag passes its own current value as the fallback, so the defaults live only in the
    // struct: an entry without "visible" stays false. A key of the wrong type still throws.
    window.create = item.value("create", window.create);
    window.visible = item.value("visible", window.visible);
    window.resizable = item.value("resizable", window.resizable);
    window.decorations = item.value("decorations", window.decorations);
    window.transparent = item.value("transparent", window.transparent);
    window.alwaysOnTop = item.value("alwaysOnTop", window.alwaysOnTop);
    window.skipTaskbar = item.value("skipTaskbar", window.skipTaskbar);
    window.shadow = item.value("shadow", window.shadow);
    window.focus = item.value("focus", window.focus);
    window.hiddenTitle = item.value("hiddenTitle", window.hiddenTitle);
    window.titleBarStyle = item.value("titleBarStyle", window.titleBarStyle);
    window.closable = item.value("closable", window.closable);
    window.fileDropHandling = item.value("fileDropHandling", window.fileDropHandling);
    window.backgroundThrottling = item.value("backgroundThrottling", window.backgroundThrottling);
    // Not a json::exception, so it passes the catch in parse unchanged and keeps the window's
    // label.
    if (window.width <= 0 || window.height <= 0) throw std::runtime_error("window " + window.label + " has no size");
    return window;
}

} // namespace

AppConfig AppConfig::parse(const json& file) {
    try {
        AppConfig config;
        config.productName = file.at("productName").get<std::string>();
        config.version = file.at("version").get<std::string>();
        config.identifier = file.at("identifier").get<std::string>();
        for (const json& item : file.at("windows")) config.windows.push_back(parseWindow(item));
        const json& security = file.at("security");
        config.capabilities = security.at("capabilities").get<std::vector<std::string>>();
        config.contentSecurityPolicy = security.value("contentSecurityPolicy", "");
        // The whole updater section may be absent, which leaves the endpoint list empty.
        if (file.contains("updater")) {
            const json& updater = file["updater"];
            config.updateEndpoints = updater.value("endpoints", std::vector<std::string>{});
            config.updatePublicKey = updater.value("pubkey", "");
        }
        return config;
    } catch (const json::exception& error) {
        throw std::runtime_error(std::string("malformed application configuration: ") + error.what());
    }
}

// The first match wins if labels repeat, and an unknown label gives null. The pointer leads into
// the windows vector, so it must not outlive the config or a change to that vector.
const WindowConfig* AppConfig::window(const std::string& label) const {
    for (const WindowConfig& window : windows) {
        if (window.label == label) return &window;
    }
    return nullptr;
}

} // namespace tolvek::app
