#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace tolvek::http::curl {

// The setup every libcurl transfer of ours shares, whichever client drives it: the engine's
// downloads (Transfer) and the shell's page requests.

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A new easy handle (libcurl initialised once per process first); null when libcurl cannot
// make one.
EasyHandle makeEasy();

// What a transfer may take and where it may go.
struct Limits {
    long connectTimeoutMs = 0;           // milliseconds to connect; 0: libcurl's default
    long totalTimeoutMs = 0;             // milliseconds for the whole transfer; 0: none
    long idleSeconds = 0;                // seconds below one byte a second before failing; 0: never
    long maxRedirects = 0;               // redirects libcurl follows itself; 0: a redirect is the response
    bool redirectsOverHttpsOnly = false; // a redirect to an http address fails the transfer
};

// The URL, http and https only (redirects likewise), no signals, no credentials from
// .netrc, libcurl's error text into `errorText`, and the limits.
void setUp(CURL* easy, const std::string& url, char (&errorText)[CURL_ERROR_SIZE], const Limits& limits);

// Request header lines in the form libcurl sends them; freed with the list.
class HeaderList {
public:
    // False when libcurl cannot take the line (out of memory); the list is kept.
    bool append(const std::string& line);
    curl_slist* get() const { return list_.get(); }

private:
    struct Deleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, Deleter> list_;
};

} // namespace tolvek::http::curl
