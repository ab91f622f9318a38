#pragma once

#include "app/AppConfig.h"
#include "app/assets/AssetTable.h"
#include "app/windows/AppWindow.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::app {

// The web context all windows share (one page scheme, one data folder) and the windows
// by label.
class WindowManager {
public:
    struct Options {
        std::string dataDirectory; // web storage of the pages
        std::string cacheDirectory;
        std::string contentSecurityPolicy;
    };

    WindowManager(const AssetTable& assets, Options options);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // Creates the window hidden and starts loading its page. Throws std::logic_error when
    // the label is taken.
    AppWindow& create(const WindowConfig& config, const std::string& bridgeScript, AppWindow::Hooks hooks);
    // Keeps the window for `createDeferred`, so that the first window's page loads without
    // the others' pages competing with it; a window asked for by `find` is created then.
    void defer(const WindowConfig& config, const std::string& bridgeScript, AppWindow::Hooks hooks);
    // Creates the deferred windows, in the order they were deferred.
    void createDeferred();
    AppWindow* find(const std::string& label);
    // A window created already, without creating a deferred one.
    AppWindow* existing(const std::string& label) const;
    // Called with each window once it is created, deferred ones included.
    void onCreated(std::function<void(AppWindow&)> hook) { created_ = std::move(hook); }
    // Closes and forgets the window. Not from a signal of that window itself.
    void destroy(const std::string& label);
    const std::map<std::string, std::unique_ptr<AppWindow>>& windows() const { return windows_; }

    static std::string pageUri(const std::string& page);

private:
    Options options_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<AppWindow>> windows_;
    struct Deferred {
        WindowConfig config;
        std::string bridgeScript;
        AppWindow::Hooks hooks;
    };
    std::vector<Deferred> deferred_;
    std::function<void(AppWindow&)> created_;
};

} // namespace tolvek::app
