/*
 * Turns page calls into HTTP requests held by a shared HttpRequests. http.fetch checks the
 * arguments, builds the request and files it under the calling window; the answer to that call is
 * what create() returns. The other commands name a request by "rid" and pass the window along with
 * it: one sends, one reads the body, one cancels.
 */
#include "app/capabilities/Refusals.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/http/HttpRequests.h"

#include <glib.h>

#include <stdexcept>

namespace tolvek::app {

namespace {

// The length is passed explicitly because decoded data may hold zero bytes: "AGI=" gives two
// bytes, 0 and 'b', where a C string would end at once.
std::string fromBase64(const std::string& text) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return out;
}

[[noreturn]] void invalid(const Call& call, const char* argument, const char* reason) {
    throw std::invalid_argument(Refusals::invalidArgument(argument, call.command, reason));
}

// body: {text} | {base64} | {multipart: [{name, value} | {name, fileName, contentType, base64}]}
void readBody(const Call& call, HttpRequest& request) {
    // No body, or null, leaves the request's body and form as they were. Otherwise the first
    // matching form wins in the order text, base64, multipart, so an object with both "text" and
    // "base64" sends the text. A key of the wrong type is passed over, and if none fits the call
    // is refused.
    const nlohmann::json& body = Arguments::value(call, "body");
    if (body.is_null()) return;
    if (!body.is_object()) invalid(call, "body", "expected an object");
    if (body.contains("text") && body["text"].is_string()) {
        request.body = body["text"].get<std::string>();
    } else if (body.contains("base64") && body["base64"].is_string()) {
        request.body = fromBase64(body["base64"].get<std::string>());
    } else if (body.contains("multipart") && body["multipart"].is_array()) {
        for (const nlohmann::json& item : body["multipart"]) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
                invalid(call, "body", "expected named form parts");
            HttpFormPart part;
            part.name = item["name"].get<std::string>();
            // A string "fileName" makes the part a file, even if "value" is present too.
            if (item.contains("fileName") && item["fileName"].is_string()) {
                part.fileName = item["fileName"].get<std::string>();
                part.contentType = item.value("contentType", "application/octet-stream");
                // A file without "base64" is sent with empty data.
                part.data = fromBase64(item.value("base64", ""));
            } else if (item.contains("value") && item["value"].is_string()) {
                part.data = item["value"].get<std::string>();
            } else {
                invalid(call, "body", "expected a value or a file in every form part");
            }
            // Parts keep the order of the page's list.
            request.form.push_back(std::move(part));
        }
    } else {
        invalid(call, "body", "expected text, base64 or multipart");
    }
}

} // namespace

void registerHttpCommands(CommandRegistry& commands, HttpRequests& requests) {
    commands.add("http.fetch", [&requests](const Call& call, const CallReply& reply) {
        HttpRequest request;
        // Comes from the access check's result, not from the arguments, so the address requested
        // is the one that was checked. It throws if none was settled.
        request.url = call.resolved.at("url").get<std::string>();
        request.method = Arguments::optionalString(call, "method").value_or("GET");
        const nlohmann::json& headers = Arguments::value(call, "headers");
        // Null or absent headers are fine; a list or a string is refused.
        if (!headers.is_null() && !headers.is_object()) invalid(call, "headers", "expected an object");
        if (headers.is_object()) {
            for (const auto& [name, value] : headers.items()) {
                // Numbers are not converted: a header value of 5 is refused, "5" is accepted.
                if (!value.is_string()) invalid(call, "headers", "expected text values");
                request.headers.emplace_back(name, value.get<std::string>());
            }
        }
        readBody(call, request);
        // Milliseconds, with the fraction cut off: 1500.9 becomes 1500. If absent, the request
        // keeps its default.
        if (std::optional<double> connect = Arguments::optionalNumber(call, "connectTimeout"))
            request.connectTimeoutMs = static_cast<long>(*connect);
        if (std::optional<double> whole = Arguments::optionalNumber(call, "timeout")) request.timeoutMs = static_cast<long>(*whole);
        reply.resolve(requests.create(call.window, std::move(request)));
    });
    commands.add("http.fetchSend", [&requests](const Call& call, const CallReply& reply) {
        // The reply is handed on instead of being resolved here, so HttpRequests decides when to
        // answer.
        requests.send(call.window, Arguments::unsignedInteger(call, "rid"), reply);
    });
    commands.add("http.fetchReadBody", [&requests](const Call& call, const CallReply& reply) {
        reply.resolve(requests.readBody(call.window, Arguments::unsignedInteger(call, "rid")));
    });
    commands.add("http.fetchCancel", [&requests](const Call& call, const CallReply& reply) {
        // Cancelling answers null whatever state the request was in, unless cancel() throws.
        requests.cancel(call.window, Arguments::unsignedInteger(call, "rid"));
        reply.resolve(nullptr);
    });
}

} // namespace tolvek::app
