// `clipboard.*`: text the pages copy, kept on the desktop's clipboard after the shell quits.
#include "app/Application.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"

#include <gtk/gtk.h>

namespace tolvek::app {

void registerClipboardService(Application& app) {
    app.commands().add("clipboard.writeText", [](const Call& call, const CallReply& reply) {
        std::string text = Arguments::string(call, "text");
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // The text is handed to the desktop's clipboard keeper when we quit, so it survives.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        reply.resolve(nullptr);
    });
    app.onShutdown([](std::function<void()> done) {
        gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        done();
    });
}

} // namespace tolvek::app
