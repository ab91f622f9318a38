/*
 * Prepares libcurl handles and header lists, but starts no transfer itself. A caller makes an easy
 * handle, checks it for null, applies the shared options with its limits, and then sets what is
 * particular to its request. Header lines are gathered separately in a list that owns its nodes.
 */
#include "platform/http/CurlTransfer.h"

#include <mutex>

namespace tolvek::http::curl {

EasyHandle makeEasy() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return EasyHandle(curl_easy_init());
}

void setUp(CURL* easy, const std::string& url, char (&errorText)[CURL_ERROR_SIZE], const Limits& limits) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, limits.redirectsOverHttpsOnly ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, limits.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // libcurl keeps this pointer, not a copy, so the buffer must outlive the handle's transfers.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    if (limits.connectTimeoutMs > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    if (limits.totalTimeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
    if (limits.idleSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.idleSeconds);
    }
}

bool HeaderList::append(const std::string& line) {
    curl_slist* appended = curl_slist_append(list_.get(), line.c_str());
    if (!appended) return false;
    (void)list_.release(); // now the head of `appended`
    // Appending to a non-empty list returns the same head, so resetting without the release would
    // free the list just extended.
    list_.reset(appended);
    return true;
}

} // namespace tolvek::http::curl
