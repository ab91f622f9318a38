/*
 * Splits, resolves and compares URLs on top of libcurl's URL parser, and encodes or redacts URL
 * text by hand. parseUrl filters the characters first, then lets libcurl split the text and
 * lower-cases scheme and host; sameOrigin relies on that, since it compares plain strings. The
 * functions share no state: each parse or resolve owns its own CURLU handle, freed on every return
 * path.
 */
#include "platform/http/Url.h"

#include <curl/curl.h>

#include <memory>

namespace tolvek::http {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A part that the URL does not have makes curl_url_get fail, which becomes nothing here. The text
// is allocated by libcurl, so it is copied and then released with curl_free.
std::optional<std::string> getPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// Takes an unsigned char so that bytes from 0x80 up fail the upper bound instead of turning
// negative. "%" passes, which lets escapes through, and so do the brackets of IPv6 hosts.
bool isAllowedUrlCharacter(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return false;
    default: return true;
    }
}

// Changes A to Z only, whatever the locale; other bytes stay as they are.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

std::optional<int> UrlParts::effectivePort() const {
    if (port) return port;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

std::optional<UrlParts> parseUrl(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text) {
        if (!isAllowedUrlCharacter(c)) return std::nullopt;
    }
    UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    // A string_view need not end in a null byte, which libcurl's C interface requires.
    const std::string owned(text);
    // The flag admits schemes libcurl cannot transfer, so refusing a scheme is left to the caller.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts parts;
    auto scheme = getPart(url.get(), CURLUPART_SCHEME);
    auto host = getPart(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    // The parser accepts "host:port" as a scheme-less URL with a guessed scheme only when
    // asked to; make sure the text really starts with the scheme it reports.
    if (lowerAscii(owned.substr(0, scheme->size() + 1)) != lowerAscii(*scheme) + ":") return std::nullopt;
    parts.scheme = lowerAscii(*scheme);
    parts.host = lowerAscii(*host);
    if (auto port = getPart(url.get(), CURLUPART_PORT)) {
        try {
            parts.port = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    parts.path = getPart(url.get(), CURLUPART_PATH).value_or("/");
    parts.query = getPart(url.get(), CURLUPART_QUERY);
    // Decoded after splitting, so an escaped separator stays inside its part: "p%40ss" becomes
    // "p@ss".
    parts.user = getPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    parts.password = getPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    parts.hasUserInfo = parts.user.has_value() || parts.password.has_value();
    return parts;
}

// Works byte by byte: a space becomes "%20", and "?" becomes "%3F" so it cannot start a query. "%"
// is escaped too, so text that is already encoded is encoded twice ("%20" gives "%2520").
std::string percentEncodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0x0f]);
        }
    }
    return encoded;
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
    UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    const std::string baseText(base), referenceText(reference);
    if (curl_url_set(url.get(), CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, referenceText.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return getPart(url.get(), CURLUPART_URL);
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.effectivePort() == b.effectivePort();
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "[::1]" || host == "::1" || host.substr(0, 4) == "127.";
}

std::string redactUserInfo(std::string_view text) {
    std::size_t authorityStart = 0;
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) authorityStart = scheme + 3;
    const auto authorityEnd = text.find_first_of("/?#", authorityStart);
    const std::string_view authority =
        text.substr(authorityStart, authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::string redacted(text.substr(0, authorityStart));
    redacted += "***";
    redacted += text.substr(authorityStart + at);
    return redacted;
}

} // namespace tolvek::http
