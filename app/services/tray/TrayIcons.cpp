/*
 * Draws tray icons through GTK status icons and turns mouse presses on them into JSON events for a
 * window. The map holds one heap-allocated record per id, and GTK's signals carry a raw pointer to
 * that record, so the record must outlive its handlers. Each change that can alter whether an icon
 * is shown in a tray ends in embeddingChanged, which recomputes the answer over the whole map and
 * passes it on. GTK reports positions in logical pixels, and these are multiplied by the monitor's
 * scale before they leave.
 */
#include "app/services/tray/TrayIcons.h"

#include <gtk/gtk.h>

#include <stdexcept>

// GtkStatusIcon is the XEmbed tray icon: deprecated, yet the one kind that tray hosts
// embed and that reports where it sits, which an indicator icon does not.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tolvek::app {

struct TrayIcons::Icon {
    TrayIcons::Notify notify;
    std::function<void()> embeddingChanged;
    std::string id;
    std::string window;
    std::string event;
    GtkStatusIcon* icon = nullptr;

    // Handlers go first: hiding the icon can change its embedded state, and the signal would then
    // call back into a record that is being destroyed. The unref gives up the reference that
    // create got from GTK.
    ~Icon() {
        if (icon) {
            g_signal_handlers_disconnect_by_data(icon, this);
            gtk_status_icon_set_visible(icon, FALSE);
            g_object_unref(icon);
        }
    }
};

namespace {

GdkPixbuf* decodeImage(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string message = error ? error->message : "unknown image format";
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        throw std::runtime_error("the icon is not an image: " + message);
    }
    // The loader owns its pixbuf, so a reference of our own is taken before the loader goes. The
    // caller must release it.
    GdkPixbuf* image = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
    return image;
}

// Falls back to 1 without a display or monitor, which leaves coordinates as they are.
int scaleAt(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
    return monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

// Position and size are scaled alike: with scale 2, an area at (1900, 0) of 24 by 24 becomes
// (3800, 0) and 48 by 48. Nothing is returned while no tray holds the icon.
std::optional<nlohmann::json> geometry(GtkStatusIcon* icon) {
    GdkRectangle area{};
    if (!gtk_status_icon_is_embedded(icon) || !gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) return std::nullopt;
    int scale = scaleAt(area.x, area.y);
    return nlohmann::json{{"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
                          {"size", {{"width", area.width * scale}, {"height", area.height * scale}}}};
}

gboolean onButton(GtkStatusIcon* status, GdkEventButton* event, gpointer data) {
    auto* icon = static_cast<TrayIcons::Icon*>(data);
    // GDK sends an extra double-press event besides the ordinary presses. Dropping it keeps a
    // double click at two Down and two Up events.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
    const char* button = event->button == GDK_BUTTON_PRIMARY     ? "Left"
                         : event->button == GDK_BUTTON_SECONDARY ? "Right"
                         : event->button == GDK_BUTTON_MIDDLE    ? "Middle"
                                                                 : nullptr;
    // Other buttons, such as the side ones, are left to GTK's own handling.
    if (!button) return FALSE;
    int x = static_cast<int>(event->x_root);
    int y = static_cast<int>(event->y_root);
    int scale = scaleAt(x, y);
    nlohmann::json payload = {{"id", icon->id},
                              {"button", button},
                              {"buttonState", event->type == GDK_BUTTON_PRESS ? "Down" : "Up"},
                              {"position", {{"x", x * scale}, {"y", y * scale}}},
                              {"rect", geometry(status).value_or(nlohmann::json())}};
    icon->notify(icon->window, icon->event, payload);
    return TRUE;
}

} // namespace

TrayIcons::TrayIcons(Notify notify, std::function<void(bool)> embeddedChanged)
    : notify_(std::move(notify)), embeddedChanged_(std::move(embeddedChanged)) {}

TrayIcons::~TrayIcons() = default;

void TrayIcons::create(const std::string& window, const std::string& id, const std::string& icon, const std::string& tooltip,
                       const std::string& event) {
    // Checked before anything is built, so a repeated id leaves the existing icon untouched.
    if (icons_.count(id)) throw std::runtime_error("a tray icon " + id + " exists");
    GdkPixbuf* image = decodeImage(icon);
    auto made = std::make_unique<Icon>();
    made->notify = notify_;
    // The capture of this stays valid because TrayIcons cannot be copied and owns the records that
    // hold it.
    made->embeddingChanged = [this] { embeddingChanged(); };
    made->id = id;
    made->window = window;
    made->event = event;
    made->icon = gtk_status_icon_new_from_pixbuf(image);
    // The status icon keeps its own reference to the image.
    g_object_unref(image);
    gtk_status_icon_set_title(made->icon, "Tolvek");
    gtk_status_icon_set_name(made->icon, id.c_str());
    if (!tooltip.empty()) gtk_status_icon_set_tooltip_text(made->icon, tooltip.c_str());
    // The record's address serves as signal data. Moving the unique_ptr into the map below does
    // not change it.
    g_signal_connect(made->icon, "button-press-event", G_CALLBACK(onButton), made.get());
    g_signal_connect(made->icon, "button-release-event", G_CALLBACK(onButton), made.get());
    g_signal_connect(made->icon, "notify::embedded",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<Icon*>(data)->embeddingChanged(); }),
                     made.get());
    icons_[id] = std::move(made);
}

TrayIcons::Icon& TrayIcons::find(const std::string& id) const {
    auto it = icons_.find(id);
    if (it == icons_.end()) throw std::runtime_error("no tray icon " + id);
    return *it->second;
}

void TrayIcons::setIcon(const std::string& id, const std::string& icon) {
    Icon& found = find(id);
    // Decoding comes before the replacement, so bytes that are no image throw and the old picture
    // stays.
    GdkPixbuf* image = decodeImage(icon);
    gtk_status_icon_set_from_pixbuf(found.icon, image);
    g_object_unref(image);
}

void TrayIcons::setTooltip(const std::string& id, const std::string& tooltip) {
    // An empty text is passed as null, which takes the tooltip away.
    gtk_status_icon_set_tooltip_text(find(id).icon, tooltip.empty() ? nullptr : tooltip.c_str());
}

void TrayIcons::setVisible(const std::string& id, bool visible) {
    gtk_status_icon_set_visible(find(id).icon, visible);
    // embedded() also depends on visibility, which the notify::embedded signal does not cover,
    // hence the explicit call.
    embeddingChanged();
}

void TrayIcons::remove(const std::string& id) {
    // Called for its exception: erase alone would pass over an unknown id in silence.
    find(id);
    icons_.erase(id);
    // The erased record had disconnected its handlers, so no signal reports the loss, and the
    // answer is recomputed without it.
    embeddingChanged();
}

bool TrayIcons::exists(const std::string& id) const { return icons_.count(id) > 0; }

bool TrayIcons::embedded() const {
    for (const auto& [id, icon] : icons_) {
        if (gtk_status_icon_get_visible(icon->icon) && gtk_status_icon_is_embedded(icon->icon)) return true;
    }
    return false;
}

std::optional<nlohmann::json> TrayIcons::rect(const std::string& id) const { return geometry(find(id).icon); }

void TrayIcons::embeddingChanged() {
    if (embeddedChanged_) embeddedChanged_(embedded());
}

} // namespace tolvek::app
