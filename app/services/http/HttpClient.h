#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvek::app {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One field of a multipart form: a text value, or a file part with its name and type.
struct HttpFormPart {
    std::string name;
    std::string data;
    std::optional<std::string> fileName; // set: a file part
    std::string contentType;             // of a file part
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;     // sent as it is
    std::vector<HttpFormPart> form;      // a multipart form, when not empty
    long connectTimeoutMs = 0;           // 0: the library's default
    long timeoutMs = 0;                  // whole request; 0: none
    long maxRedirects = 0;               // 0: a redirect comes back as the response
    bool redirectsOverHttpsOnly = false; // a redirect to any other address fails the request
};

struct HttpResponse {
    long status = 0;
    std::string statusText;
    std::string url;     // that gave this response
    HttpHeaders headers; // of this response only
    std::string body;
};

// Watches a transfer: `started` once with the announced length (-1 when none), `received`
// with each piece of body (the pieces are also kept in the response unless `keepBody` is off).
struct HttpProgress {
    std::function<void(int64_t contentLength)> started;
    std::function<void(const char* data, size_t size)> received;
    bool keepBody = true;
};

// Performs the request on the calling thread: http and https only, no cookies, no stored
// credentials. Throws std::runtime_error with the transfer's error, or "request cancelled"
// once `cancelled` turns true.
HttpResponse performHttp(const HttpRequest& request, const std::atomic<bool>& cancelled, const HttpProgress& progress = {});

} // namespace tolvek::app
