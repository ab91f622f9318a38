#pragma once

#include "platform/http/HeaderFields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::http {

// Status line and header fields of the final response of a request (after redirects).
struct Response {
    int status = 0;
    HeaderFields headers;
    // From "Content-Length"; -1 when the server announced none.
    std::int64_t expectedContentLength = -1;
    // The URL that gave this response (differs from the request's after a redirect).
    std::string url;

    std::optional<std::string> header(std::string_view name) const { return headers.value(name); }
    bool isSuccess() const { return status >= 200 && status <= 299; }
};

} // namespace tolvek::http
