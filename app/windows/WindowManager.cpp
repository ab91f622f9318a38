/*
 * Owns the web context and the windows opened in it, keyed by label. A window is either built at
 * once by `create` or queued by `defer`; a queued one passes through `create` later, from
 * `createDeferred` or on the first `find` for its label. The page scheme is registered in the
 * constructor, before a window can load a page.
 */
#include "app/windows/WindowManager.h"

#include "app/bridge/Bridge.h"
#include "app/windows/PageScheme.h"

#include <algorithm>
#include <stdexcept>

namespace tolvek::app {

WindowManager::WindowManager(const AssetTable& assets, Options options) : options_(std::move(options)) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", options_.dataDirectory.c_str(),
                                                                     "base-cache-directory", options_.cacheDirectory.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);
    registerPageScheme(context_, assets);
}

WindowManager::~WindowManager() {
    // Windows go first, while the context they were built with is still referenced here.
    windows_.clear();
    g_object_unref(context_);
}

std::string WindowManager::pageUri(const std::string& page) { return std::string(Bridge::origin) + "/" + page; }

AppWindow& WindowManager::create(const WindowConfig& config, const std::string& bridgeScript, AppWindow::Hooks hooks) {
    if (windows_.count(config.label)) throw std::logic_error("a window labelled " + config.label + " exists");
    auto window = std::make_unique<AppWindow>(context_, config, options_.contentSecurityPolicy, bridgeScript, std::move(hooks));
    AppWindow& created = *window;
    // Stored before loading and before the hook runs, so `existing` already finds it there. The
    // map holds pointers, so the returned reference stays valid until the window is destroyed.
    windows_[config.label] = std::move(window);
    created.load(pageUri(config.page));
    if (config.visible) created.show();
    if (created_) created_(created);
    return created;
}

void WindowManager::defer(const WindowConfig& config, const std::string& bridgeScript, AppWindow::Hooks hooks) {
    if (windows_.count(config.label)) throw std::logic_error("a window labelled " + config.label + " exists");
    deferred_.push_back({config, bridgeScript, std::move(hooks)});
}

void WindowManager::createDeferred() {
    // Taken out of the member first: the creation hook may call `defer`, which would otherwise
    // grow the vector during the loop. Such a window waits for the next call.
    std::vector<Deferred> waiting = std::move(deferred_);
    deferred_.clear();
    for (Deferred& window : waiting) create(window.config, window.bridgeScript, std::move(window.hooks));
}

// An unknown label does nothing; a window still queued is dropped without being created.
void WindowManager::destroy(const std::string& label) {
    windows_.erase(label);
    std::erase_if(deferred_, [&](const Deferred& window) { return window.config.label == label; });
}

AppWindow* WindowManager::existing(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

AppWindow* WindowManager::find(const std::string& label) {
    auto it = windows_.find(label);
    if (it != windows_.end()) return it->second.get();
    auto waiting =
        std::find_if(deferred_.begin(), deferred_.end(), [&](const Deferred& window) { return window.config.label == label; });
    if (waiting == deferred_.end()) return nullptr;
    // Moved out before the erase invalidates `waiting`, and erased before `create` so that
    // `createDeferred` cannot build it again.
    Deferred window = std::move(*waiting);
    deferred_.erase(waiting);
    return &create(window.config, window.bridgeScript, std::move(window.hooks));
}

} // namespace tolvek::app
