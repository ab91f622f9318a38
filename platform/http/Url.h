#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::http {

// The parts of an absolute URL. `host` is lower-cased; IPv6 hosts keep their brackets.
struct UrlParts {
    std::string scheme; // lower-case
    std::string host;
    std::optional<int> port; // only when written in the URL
    std::string path;
    std::optional<std::string> query;
    bool hasUserInfo = false;
    std::optional<std::string> user;     // percent-decoded
    std::optional<std::string> password; // percent-decoded

    // The written port, else the scheme's default (80, 443), else nothing.
    std::optional<int> effectivePort() const;
};

// Parses an absolute URL with a scheme and a host. Text holding white space, control or
// non-ASCII characters, or characters that may not appear in a URL ("<", ">", "\", ...)
// is no URL.
std::optional<UrlParts> parseUrl(std::string_view text);

// Percent-encodes every byte outside the characters a URL path may hold unescaped
// (letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/").
std::string percentEncodePath(std::string_view path);

// Resolves a Location-style reference against the URL it came from.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

// Same scheme, host and port.
bool sameOrigin(const UrlParts& a, const UrlParts& b);

// 127.0.0.0/8, ::1 or localhost.
bool isLoopbackHost(std::string_view host);

// The text with the user-info part of its authority ("user:password@") replaced by "***@",
// for log lines that quote configured URLs.
std::string redactUserInfo(std::string_view text);

} // namespace tolvek::http
