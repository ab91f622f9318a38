/*
 * Supplies what requests to the model hub share: one session for the process, an offline flag, the
 * access token, and readers for response bodies and headers. On the way out, authorize adds the
 * token to a request whose address is already set. On the way back, validateJSONResponse and
 * looksLikeHTML judge a body by its first 512 bytes, while retryAfter and nextPageURL turn a
 * header into a wait or the next address. The session and the offline flag are the state kept
 * between calls. Nothing here acts on the flag, so code that sends a request has to ask
 * offlineMode first.
 */
#include "speech/Shared/Download/HFClient.h"

#include "platform/http/Url.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelRegistry.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvane::HFClient {

namespace {

// A function-local static exists before its first use, even when that comes from another file's
// static initialisation. It is atomic because one thread may switch it while others read it.
std::atomic<bool>& offlineSwitch() {
    static std::atomic<bool> on{false};
    return on;
}

bool isSpaceOrNewline(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xa0;
}

// The result is a view into the caller's buffer and must not outlive it; text of white space alone
// gives an empty view.
std::string_view trimView(std::string_view text) {
    while (!text.empty() && isSpaceOrNewline(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrNewline(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Only ASCII white space goes. Bytes from 0x80 up, such as the tail of a UTF-8 character, stay in
// place.
std::string_view trimAsciiSpace(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Changes A to Z alone, whatever the locale, so the length, the offsets and multi-byte characters
// stay as they were.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Length of a valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) length = 2, minimum = 0x80;
    else if ((lead & 0xf0) == 0xe0) length = 3, minimum = 0x800;
    else if ((lead & 0xf8) == 0xf0) length = 4, minimum = 0x10000;
    else return 0;
    // A sequence cut off by the end of the text counts as invalid, which matters to callers that
    // cut a body at 512 bytes.
    if (i + length > text.size()) return 0;
    // The shift leaves the payload bits of the lead byte: 0x1f for length 2, 0x0f for 3, 0x07 for
    // 4. For the bytes C3 A9, 0xc3 gives 3, and (3 << 6) | 0x29 is 0xe9.
    char32_t value = lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past the end of
    // Unicode and surrogate halves.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repairedUtf8(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moving on by one byte lets decoding pick up at the next valid character. A
            // three-byte character cut after two bytes becomes two replacement characters.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The first `count` characters (Unicode scalars) of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // The minimum step of 1 keeps the loop moving on a byte that starts no valid sequence.
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) i += std::max<std::size_t>(1, utf8SequenceLength(text, i));
    return std::string(text.substr(0, i));
}

constexpr const char* shortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* longDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The order matters: gmtInstant uses the index as tm_mon, which counts from 0.
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
bool oneOf(const char* const (&names)[N], const char* name) {
    return std::any_of(std::begin(names), std::end(names), [&](const char* known) { return std::strcmp(known, name) == 0; });
}

// A date and time of day in GMT, checked field by field, as seconds since the epoch.
std::optional<std::time_t> gmtInstant(int year, const char* month, int dayOfMonth, int hour, int minute, int second) {
    const auto monthAt = std::find_if(std::begin(months), std::end(months), [&](const char* m) { return std::strcmp(m, month) == 0; });
    if (monthAt == std::end(months)) return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (dayOfMonth < 1 || dayOfMonth > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_mday = dayOfMonth;
    parts.tm_mon = static_cast<int>(monthAt - std::begin(months));
    parts.tm_year = year - 1900;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return timegm(&parts);
}

// An HTTP date in any of the three forms servers send: "Sun, 06 Nov 1994 08:49:37 GMT" (the
// preferred one), "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850) and "Sun Nov  6 08:49:37 1994"
// (C's asctime). A two-digit year is the latest with those digits at most 50 years after `now`.
std::optional<std::time_t> parseHttpDate(std::string_view text, std::time_t now) {
    // sscanf needs a terminating zero, which a string_view does not promise.
    const std::string value(text);
    // Each buffer is one longer than the largest width scanned into it, to hold the terminator.
    char day[10] = {}, month[4] = {}, zone[8] = {}, yearDigits[5] = {};
    int dayOfMonth = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    // %n stores how many characters were read and is not counted in sscanf's result. Comparing it
    // with the length refuses a date followed by other text.
    const auto whole = [&] { return static_cast<std::size_t>(consumed) == value.size(); };
    const auto inGmt = [&] { return std::strcmp(zone, "GMT") == 0 || std::strcmp(zone, "UTC") == 0; };
    if (std::sscanf(value.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %7[A-Za-z]%n", day, &dayOfMonth, month, &year, &hour,
                    &minute, &second, zone, &consumed) == 8 &&
        whole()) {
        // Once the whole text has the shape of a form, a wrong day name or zone is final and the
        // other forms are not tried.
        if (!oneOf(shortDays, day) || !inGmt()) return std::nullopt;
        return gmtInstant(year, month, dayOfMonth, hour, minute, second);
    }
    consumed = 0;
    // The year is read as text so that its digits can be counted: two need a century, four are
    // complete, and other lengths are refused.
    if (std::sscanf(value.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%4[0-9] %2d:%2d:%2d %7[A-Za-z]%n", day, &dayOfMonth, month, yearDigits,
                    &hour, &minute, &second, zone, &consumed) == 8 &&
        whole()) {
        if (!oneOf(longDays, day) || !inGmt()) return std::nullopt;
        const std::size_t digits = std::strlen(yearDigits);
        if (digits != 2 && digits != 4) return std::nullopt;
        year = std::atoi(yearDigits);
        if (digits == 2) {
            std::tm today{};
            gmtime_r(&now, &today);
            const int thisYear = today.tm_year + 1900;
            // Start in the current century, then shift by 100 if needed. In 2024, "94" gives 2094,
            // which is past 2074, so 1994; in 2060, "05" gives 2005, and 2105 is within 2110, so
            // 2105.
            year += thisYear - thisYear % 100;
            if (year > thisYear + 50) year -= 100;
            else if (year + 100 <= thisYear + 50) year += 100;
        }
        return gmtInstant(year, month, dayOfMonth, hour, minute, second);
    }
    consumed = 0;
    // This form names no zone and is taken as GMT. The space in the format matches a run of
    // spaces, so the padded day in "Nov  6" is read too.
    if (std::sscanf(value.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, month, &dayOfMonth, &hour, &minute, &second,
                    &year, &consumed) == 7 &&
        whole()) {
        if (!oneOf(shortDays, day)) return std::nullopt;
        return gmtInstant(year, month, dayOfMonth, hour, minute, second);
    }
    return std::nullopt;
}

std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole text: "1.5" is accepted, "12s" is not, and a value out of
    // double's range is refused as well.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

const tolvek::http::Session& session() {
    // Initialisation runs once even when several threads arrive together. Proxy settings changed
    // after the first call therefore have no effect on this session.
    static const tolvek::http::Session shared = [] {
        tolvek::http::SessionConfiguration configuration;
        if (auto proxies = ModelRegistry::configureProxySettings()) configuration.proxies = *proxies;
        return tolvek::http::Session(configuration);
    }();
    return shared;
}

bool offlineMode() { return offlineSwitch().load(); }

void setOfflineMode(bool on) { offlineSwitch().store(on); }

std::optional<std::string> huggingFaceToken() {
    // The first variable that is set wins, even when it is empty: a user who sets HF_TOKEN
    // to nothing means no token, not one of the older variables' tokens.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        // Tokens are often set from a file ("$(cat token)", service environment files): the
        // line break or spaces around them are no part of the token, and would break the
        // Authorization field that carries it.
        if (const char* value = std::getenv(name)) return std::string(trimAsciiSpace(value));
    }
    return std::nullopt;
}

void authorize(tolvek::http::Request& request) {
    const auto token = huggingFaceToken();
    if (!token) return;
    const auto target = tolvek::http::parseUrl(request.url);
    const auto hub = tolvek::http::parseUrl(ModelRegistry::baseURL());
    // An address that does not parse or belongs to another origin is no error; the request just
    // stays without the token.
    if (!target || !hub || !tolvek::http::sameOrigin(*target, *hub)) return;
    // Matching the hub's origin is not enough: a hub configured with plain HTTP on a host other
    // than loopback would get the token unencrypted.
    if (target->scheme != "https" && !(target->scheme == "http" && tolvek::http::isLoopbackHost(target->host))) return;
    request.headers.set("Authorization", "Bearer " + *token);
}

bool looksLikeHTML(std::string_view body) {
    const std::string_view head = body.substr(0, 512);
    // The cut at 512 bytes can split a character, and the body may not be UTF-8 at all, so damaged
    // text is repaired and still compared.
    const std::string text = isValidUtf8(head) ? std::string(head) : repairedUtf8(head);
    const std::string lower = lowerAscii(trimView(text));
    // rfind with position 0 tests for a prefix only and does not search the rest of the text.
    return lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 || lower.rfind("<?xml", 0) == 0;
}

// Passing means only that the body does not look like markup; an empty or malformed body passes
// too, and the caller still has to parse it.
void validateJSONResponse(std::string_view body, const std::string& path) {
    const std::string_view head = body.substr(0, 512);
    if (isValidUtf8(head)) {
        const std::string_view trimmed = trimView(head);
        // No JSON value begins with "<", so that one character settles it. The error carries up to
        // 100 characters of the body as an excerpt.
        if ((!trimmed.empty() && trimmed.front() == '<') || looksLikeHTML(body)) {
            throw DownloadError::htmlErrorResponse(path, prefixCharacters(trimmed, 100));
        }
        return;
    }
    // Reached when the head is not valid UTF-8, also because the cut split a character; the error
    // then carries no excerpt.
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> retryAfter(const tolvek::http::Response& response) { return retryAfter(response, std::time(nullptr)); }

std::optional<double> retryAfter(const tolvek::http::Response& response, std::time_t now) {
    const auto value = response.header("Retry-After");
    if (!value) return std::nullopt;
    if (auto seconds = parseDecimal(*value)) {
        // std::max would hand a NaN back, since comparisons with it are false, so it is turned
        // into no wait here.
        if (std::isnan(*seconds)) return 0.0;
        return std::max(*seconds, 0.0);
    }
    // A date 30 seconds after `now` gives 30, and one already past gives 0.
    if (auto date = parseHttpDate(*value, now)) return std::max(std::difftime(*date, now), 0.0);
    return std::nullopt;
}

std::optional<std::string> nextPageURL(const tolvek::http::Response& response) {
    const auto header = response.header("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (true) {
        const auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view target = rest.substr(open + 1, close - open - 1);
        const std::string_view afterTarget = rest.substr(close + 1);
        // The search starts behind the closing ">", so a comma inside the address does not end the
        // entry.
        const auto comma = afterTarget.find(',');
        // Only the parameters are lower-cased for matching; the target keeps its case, which can
        // matter in a path or cursor.
        const std::string parameters = lowerAscii(afterTarget.substr(0, comma));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string_view value = std::string_view(parameters).substr(rel + 4);
            value = trimView(value.substr(0, value.find(';')));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            // One rel may hold several words, as in rel="prev next", so each is compared whole;
            // "nextish" does not match.
            for (std::size_t start = 0; start <= value.size();) {
                const auto space = value.find(' ', start);
                const std::string_view word =
                    value.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
                if (word == "next") {
                    if (tolvek::http::parseUrl(target)) return std::string(target);
                    // A relative reference is relative to the page that carried it.
                    if (response.url.empty()) return std::nullopt;
                    auto resolved = tolvek::http::resolveReference(response.url, target);
                    if (!resolved || !tolvek::http::parseUrl(*resolved)) return std::nullopt;
                    return resolved;
                }
                if (space == std::string_view::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = afterTarget.substr(comma + 1);
    }
}

} // namespace kelvane::HFClient
