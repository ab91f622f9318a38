#pragma once

#include "platform/http/HeaderFields.h"

#include <string>

namespace tolvek::http {

// One GET request.
struct Request {
    std::string url;
    HeaderFields headers;
    // Idle limit in seconds: connecting, and any stretch without a received byte, may take
    // this long. There is no limit on the whole transfer, so a large body that keeps
    // flowing is never cut off.
    double timeout = 60.0;
    // Redirects are followed up to this many hops; a further one is an error.
    int maxRedirects = 10;
};

} // namespace tolvek::http
