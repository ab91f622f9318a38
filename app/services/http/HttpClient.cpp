/*
 * Runs one HTTP request to its end with libcurl, on the caller's thread. The callbacks share a
 * single Transfer: header lines fill in the status text and fields, body pieces go to the observer
 * and the response, and the progress callback watches for cancellation. A callback can only stop
 * the transfer through its return value, so the reason for a refusal is left in the Transfer and
 * turned into an exception once libcurl returns.
 */
#include "app/services/http/HttpClient.h"

#include "platform/http/CurlTransfer.h"
#include "platform/http/HeaderFields.h"
#include "platform/text/AsciiText.h"

#include <charconv>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace tolvek::app {

namespace {

// Lives on the stack of performHttp for one transfer. The pointers are borrowed from its arguments
// and its handle, so none may be used after it returns.
struct Transfer {
    const std::atomic<bool>* cancelled = nullptr;
    const HttpProgress* progress = nullptr;
    HttpResponse response;
    http::HeaderFields fields; // of the last response
    int status = 0;            // of the last response
    bool acceptsCodings = false;
    std::string refusal; // why the response was not read
    bool started = false;
    CURL* curl = nullptr;
};

// Called at the first piece of body and again after a successful transfer, so a response without a
// body is announced too; the flag keeps it to one call.
void announce(Transfer& transfer) {
    if (transfer.started) return;
    transfer.started = true;
    if (transfer.progress->started) {
        curl_off_t length = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        transfer.progress->started(length);
    }
}

// libcurl passes one header line per call. Any result other than size * count makes it abort the
// transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim one) replaces the last.
        transfer.fields.clear();
        // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving the status 404 and the
        // text "Not Found". A line without a second space leaves the text empty.
        const size_t first = line.find(' ');
        const size_t second = first == std::string_view::npos ? std::string_view::npos : line.find(' ', first + 1);
        transfer.response.statusText = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
        // from_chars leaves its target alone when it finds no number, so the previous response's
        // status has to be cleared first.
        transfer.status = 0;
        if (first != std::string_view::npos) std::from_chars(line.data() + first + 1, line.data() + line.size(), transfer.status);
        return size * count;
    }
    // The empty line ends the header block; only now are all the fields known, and no body has
    // been delivered yet.
    if (line.empty()) {
        // A 2xx body is read only when its framing and coding are those of the body asked
        // for: a coded or doubly framed body would pass for bytes it is not.
        const bool success = transfer.status >= 200 && transfer.status <= 299;
        if (!success) return size * count;
        if (auto coding = http::unaskedContentCoding(transfer.fields, transfer.acceptsCodings)) {
            transfer.refusal = "the body came with Content-Encoding: " + *coding + ", which was not asked for";
            return 0;
        }
        if (http::hasConflictingContentLengths(transfer.fields)) {
            transfer.refusal = "the response gave conflicting Content-Length fields";
            return 0;
        }
        return size * count;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded line continues the field before it.
        transfer.fields.continueLast(text::trimmed(line));
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer.fields.add(std::string(text::trimmed(line.substr(0, colon))), std::string(text::trimmed(line.substr(colon + 1))));
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // Returning 0 for a piece that has bytes aborts the transfer, so nothing more reaches the
    // observer after a cancellation.
    if (transfer.cancelled->load()) return 0;
    announce(transfer);
    if (transfer.progress->received) transfer.progress->received(data, size * count);
    if (transfer.progress->keepBody) transfer.response.body.append(data, size * count);
    return size * count;
}

// libcurl also calls this while no data moves, so a stalled transfer can be cancelled; a non-zero
// result aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

} // namespace

HttpResponse performHttp(const HttpRequest& request, const std::atomic<bool>& cancelled, const HttpProgress& progress) {
    const http::curl::EasyHandle curl = http::curl::makeEasy();
    if (!curl) throw std::runtime_error("the HTTP client could not start");
    Transfer transfer;
    transfer.cancelled = &cancelled;
    transfer.progress = &progress;
    transfer.curl = curl.get();
    // libcurl writes its detailed error here during the transfer. It starts empty so that the
    // general text for the result code can stand in when nothing was written.
    char problem[CURL_ERROR_SIZE] = "";

    CURL* handle = curl.get();
    http::curl::Limits limits;
    limits.connectTimeoutMs = request.connectTimeoutMs;
    limits.totalTimeoutMs = request.timeoutMs;
    limits.maxRedirects = request.maxRedirects;
    limits.redirectsOverHttpsOnly = request.redirectsOverHttpsOnly;
    http::curl::setUp(handle, request.url, problem, limits);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default in libcurl; without this line onProgress would not
    // run.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    http::curl::HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // A line break would end the header early and start another, and a colon in the name would
        // move the point where the value begins.
        if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("invalid header: " + name);
        if (name == "User-Agent" || name == "user-agent") curl_easy_setopt(handle, CURLOPT_USERAGENT, value.c_str());
        else if (!headers.append(name + ": " + value)) throw std::bad_alloc();
    }
    // Must be settled before the transfer starts, because onHeader reads it when the header block
    // ends.
    transfer.acceptsCodings = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
        return http::HeaderFields::namesEqual(header.first, "Accept-Encoding");
    });
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    // Declared after the handle and so freed before it; libcurl reads the form during the
    // transfer, so it has to last until then.
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(nullptr, curl_mime_free);
    // A form takes precedence: when both are given, the body is not sent.
    if (!request.form.empty()) {
        form.reset(curl_mime_init(handle));
        for (const HttpFormPart& part : request.form) {
            curl_mimepart* field = curl_mime_addpart(form.get());
            curl_mime_name(field, part.name.c_str());
            curl_mime_data(field, part.data.data(), part.data.size());
            if (part.fileName) {
                curl_mime_filename(field, part.fileName->c_str());
                curl_mime_type(field, part.contentType.empty() ? "application/octet-stream" : part.contentType.c_str());
            }
        }
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    } else if (request.body) {
        // The explicit size lets the body contain zero bytes. libcurl does not copy the data,
        // which is fine here because the request outlives the transfer.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    }
    // HEAD needs NOBODY, since renaming the method alone would leave libcurl waiting for a body.
    // Setting a body or form switches libcurl to POST, so even a GET must then be named
    // explicitly; a plain GET needs nothing.
    if (request.method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    else if (request.method != "GET" || request.body || !request.form.empty())
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    CURLcode result = curl_easy_perform(handle);
    // The order matters: an abort from a callback also leaves a general libcurl error, so the
    // cancellation and the refusal are reported before the result code is looked at.
    if (cancelled.load()) throw std::runtime_error("request cancelled");
    if (!transfer.refusal.empty()) throw std::runtime_error(transfer.refusal);
    // The same code is returned when the request's own address has an unsupported scheme. A
    // redirect count above zero or a changed effective address marks the redirect case.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && request.redirectsOverHttpsOnly) {
        long redirects = 0;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
        char* target = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &target);
        if (redirects > 0 || (target && request.url != target))
            throw std::runtime_error(std::string("refused a redirect to an address that is not https: ") + (target ? target : ""));
    }
    if (result != CURLE_OK) throw std::runtime_error(problem[0] ? problem : curl_easy_strerror(result));
    announce(transfer);
    transfer.response.headers = transfer.fields.fields();
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    // The address belongs to the handle, so it is copied before the handle is freed.
    transfer.response.url = effective ? effective : request.url;
    // A member is not moved implicitly on return; without the move the whole body would be copied.
    return std::move(transfer.response);
}

} // namespace tolvek::app
