#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::app {

// Status-bar icons in the desktop's tray (an XEmbed status icon). A click reaches the
// window that made the icon as its event, with the payload {id, button ("Left", "Right",
// "Middle"), buttonState ("Down", "Up"), position {x, y}, rect {position {x, y}, size
// {width, height}}}, all in physical pixels: the rectangle is where the icon sits, so a
// window can open under it. Main thread only.
class TrayIcons {
public:
    using Notify = std::function<void(const std::string& window, const std::string& event, const nlohmann::json&)>;

    // `embeddedChanged` hears whether any icon is shown by a tray host.
    TrayIcons(Notify notify, std::function<void(bool)> embeddedChanged);
    ~TrayIcons();
    TrayIcons(const TrayIcons&) = delete;
    TrayIcons& operator=(const TrayIcons&) = delete;

    // `icon`: the bytes of an image file (PNG). Throws std::runtime_error.
    void create(const std::string& window, const std::string& id, const std::string& icon, const std::string& tooltip,
                const std::string& event);
    void setIcon(const std::string& id, const std::string& icon);
    void setTooltip(const std::string& id, const std::string& tooltip);
    void setVisible(const std::string& id, bool visible);
    void remove(const std::string& id);
    bool exists(const std::string& id) const;

    bool embedded() const;
    // The icon's rectangle in the tray (physical pixels), when it is embedded.
    std::optional<nlohmann::json> rect(const std::string& id) const;

    struct Icon;

private:
    Icon& find(const std::string& id) const;
    void embeddingChanged();

    Notify notify_;
    std::function<void(bool)> embeddedChanged_;
    std::map<std::string, std::unique_ptr<Icon>> icons_;
};

} // namespace tolvek::app
