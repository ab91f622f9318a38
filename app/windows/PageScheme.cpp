/*
 * Answers page requests on the scheme from the caller's asset table. Registration hands WebKit the
 * table's address, and `serve` then finishes a request with a body stream or an error.
 */
#include "app/windows/PageScheme.h"

#include <string>

namespace tolvek::app {

namespace {

void fail(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const AssetTable*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    bool ours = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
    // Copied, since `parsed` owns the path and is released next.
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (!ours) return fail(request, "not a page of this application");
    try {
        std::optional<Asset> asset = assets->resolve(path);
        if (!asset) return fail(request, "no such page");
        // Moved to the heap so the bytes can point into it without a copy; the free function
        // deletes it with their last reference.
        auto* body = new std::string(std::move(asset->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), asset->contentType.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } catch (const std::exception& error) {
        // An exception must not unwind into WebKit's C code.
        fail(request, error.what());
    }
}

} // namespace

// `assets` is kept by address, so it must outlive the context's requests.
void registerPageScheme(WebKitWebContext* context, const AssetTable& assets) {
    webkit_web_context_register_uri_scheme(context, pageScheme, serve, const_cast<AssetTable*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, pageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, pageScheme);
}

} // namespace tolvek::app
