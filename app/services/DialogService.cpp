/*
 * Shows native file choosers and message boxes for the pages and answers each call when the user
 * responds. Both commands return as soon as the dialog is on screen, so what the answer needs is
 * kept on the heap until the response signal: an OpenRequest for the chooser, a copied CallReply
 * for the message box. Picked paths are granted to the persisted scopes before the page learns of
 * them.
 */
#include "app/Application.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/scopes/PersistedScopes.h"

#include <gtk/gtk.h>

namespace tolvek::app {

namespace {

// Null when the calling window is no longer found; the dialog then opens without a parent.
GtkWindow* parentOf(Application& app, const Call& call) {
    AppWindow* window = app.windows().find(call.window);
    return window ? window->window() : nullptr;
}

// State of one chooser between open() and onOpenResponse(). The scopes are borrowed and must
// outlive the dialog.
struct OpenRequest {
    GtkFileChooserNative* chooser = nullptr;
    CallReply reply;
    PersistedScopes* scopes = nullptr;
    bool directory = false;
    bool multiple = false;
    bool recursive = false;
};

// Runs once per chooser and ends its life: it grants the picks, drops the chooser and answers the
// page with null on cancel, one path, or a list when several were allowed.
void onOpenResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the ownership open() released, so every return below frees the request.
    std::unique_ptr<OpenRequest> request(static_cast<OpenRequest*>(data));
    nlohmann::json picked = nlohmann::json::array();
    std::string problem;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = names; item; item = item->next) {
            std::string path = static_cast<const char*>(item->data);
            // What the user picks becomes reachable by the pages that hold file operations.
            try {
                // Recursion counts only for folders; the flag is ignored when files are picked.
                request->scopes->grant(path, request->directory && request->recursive);
            } catch (const std::exception& error) {
                // Caught here because an exception must not unwind through GTK's C code, which
                // calls this handler. The loop goes on, and the last message is the one reported.
                problem = error.what();
            }
            picked.push_back(path);
        }
        g_slist_free_full(names, g_free);
    }
    // A native chooser is not a widget owned by the toolkit; this gives up the reference taken
    // when open() created it.
    g_object_unref(request->chooser);
    // One failed grant rejects the whole call, even if other picks were granted.
    if (!problem.empty()) return request->reply.reject(problem);
    if (picked.empty()) return request->reply.resolve(nullptr);
    // With "multiple" set, even a single pick comes back as a list, so the page can rely on the
    // shape it asked for.
    request->reply.resolve(request->multiple ? picked : picked[0]);
}

void open(Application& app, PersistedScopes& scopes, const Call& call, const CallReply& reply) {
    auto request = std::make_unique<OpenRequest>(OpenRequest{nullptr, reply, &scopes});
    request->directory = Arguments::flag(call, "directory");
    request->multiple = Arguments::flag(call, "multiple");
    request->recursive = Arguments::flag(call, "recursive");
    std::string title = Arguments::optionalString(call, "title").value_or(request->directory ? "Choose a folder" : "Choose a file");
    request->chooser = gtk_file_chooser_native_new(
        title.c_str(), parentOf(app, call), request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->chooser);
    gtk_file_chooser_set_select_multiple(chooser, request->multiple);
    // Limits the choice to local files, as the response handler works with file names, not URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (std::optional<std::string> start = Arguments::optionalString(call, "defaultPath")) {
        // A folder is opened as the starting place; any other path is taken as a file to preselect
        // in its own folder.
        if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, start->c_str());
        else gtk_file_chooser_set_filename(chooser, start->c_str());
    }
    const nlohmann::json& filters = Arguments::value(call, "filters");
    // A missing or mistyped filter list means no filters instead of an error.
    for (const nlohmann::json& item : filters.is_array() ? filters : nlohmann::json::array()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, item.value("name", "").c_str());
        for (const nlohmann::json& extension : item.value("extensions", nlohmann::json::array())) {
            // Extensions come without the dot: "png" becomes the pattern "*.png".
            if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    g_signal_connect(request->chooser, "response", G_CALLBACK(onOpenResponse), request.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->chooser));
    // Only now does the signal handler own the request. Releasing earlier would leak it if reading
    // an argument threw.
    request.release();
}

void message(Application& app, const Call& call, const CallReply& reply) {
    std::string text = Arguments::string(call, "message");
    std::string kind = Arguments::optionalString(call, "kind").value_or("info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text goes in as data for "%s", so a message such as "100% done" is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parentOf(app, call), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
    if (std::optional<std::string> title = Arguments::optionalString(call, "title"))
        gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    std::string okLabel = Arguments::optionalString(call, "okLabel").value_or("OK");
    gtk_dialog_add_button(GTK_DIALOG(dialog), okLabel.c_str(), GTK_RESPONSE_OK);
    // Any response, including closing the window, resolves with null. The reply copy is deleted by
    // the closure's destroy notifier once the dialog is destroyed, which is why the handler
    // answers first and does not delete it.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
            static_cast<CallReply*>(data)->resolve(nullptr);
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        new CallReply(reply), [](gpointer data, GClosure*) { delete static_cast<CallReply*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace

// The scopes are asked for at each dialog.open, not now, because they may be created after
// registration.
void registerDialogService(Application& app, std::function<PersistedScopes&()> scopes) {
    app.commands().add("dialog.open", [&app, scopes](const Call& call, const CallReply& reply) { open(app, scopes(), call, reply); });
    app.commands().add("dialog.message", [&app](const Call& call, const CallReply& reply) { message(app, call, reply); });
}

} // namespace tolvek::app
