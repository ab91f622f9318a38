#include "app/startup/TimeZoneSetting.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tolvek::app::TimeZoneSetting {

namespace {

namespace fs = std::filesystem;

// "Europe/Berlin" from ".../zoneinfo/Europe/Berlin" or ".../zoneinfo/posix/Europe/Berlin".
std::optional<std::string> zoneName(const std::string& path) {
    static const std::string folder = "/zoneinfo/";
    const std::size_t at = path.rfind(folder);
    if (at == std::string::npos) return std::nullopt;
    std::string name = path.substr(at + folder.size());
    for (const char* variant : {"posix/", "right/"}) {
        if (name.rfind(variant, 0) == 0) name.erase(0, std::char_traits<char>::length(variant));
    }
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' ||
               c == '+';
    });
    if (name.empty() || !plain || name.front() == '/' || name.find("..") != std::string::npos) return std::nullopt;
    return name;
}

// A rule of the C library's own form with a fixed offset and no summer time ("EST5",
// "JST-9", "<+03>-3", hours west of UTC) as the zone database's name for that offset
// ("Etc/GMT+5", whose sign means the same). ICU reads no such rule: it took "EST5" for UTC
// and "GMT-3" for three hours west, where the C library reads three hours east.
std::optional<std::string> fixedOffsetName(const std::string& rule) {
    std::size_t at = 0;
    if (!rule.empty() && rule.front() == '<') {
        at = rule.find('>');
        if (at == std::string::npos || at < 4) return std::nullopt;
        ++at;
    } else {
        while (at < rule.size() && ((rule[at] >= 'A' && rule[at] <= 'Z') || (rule[at] >= 'a' && rule[at] <= 'z'))) ++at;
        if (at < 3) return std::nullopt;
    }
    int sign = 1;
    if (at < rule.size() && (rule[at] == '+' || rule[at] == '-')) sign = rule[at++] == '-' ? -1 : 1;
    const std::size_t digits = at;
    int hours = 0;
    while (at < rule.size() && rule[at] >= '0' && rule[at] <= '9' && at - digits < 2) hours = hours * 10 + (rule[at++] - '0');
    if (at == digits) return std::nullopt;
    // Minutes and seconds that are all zero keep the offset whole; anything else (summer
    // time, a part of an hour) has no name here.
    while (at + 3 <= rule.size() && rule[at] == ':' && rule[at + 1] == '0' && rule[at + 2] == '0') at += 3;
    if (at != rule.size()) return std::nullopt;
    if (hours == 0 || (sign > 0 && hours > 12) || (sign < 0 && hours > 14)) return std::nullopt;
    return std::string("Etc/GMT") + (sign > 0 ? "+" : "-") + std::to_string(hours);
}

} // namespace

std::optional<std::string> forPages(const std::optional<std::string>& value, const std::string& systemZoneFile) {
    if (!value) return value;
    // A leading colon only tells the C library that a file name follows.
    const std::string path = !value->empty() && value->front() == ':' ? value->substr(1) : *value;
    if (path.empty()) return value;
    if (path.front() != '/') {
        if (auto name = fixedOffsetName(*value)) return name;
        return value;
    }
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return value;
    // The name as written first ("…/zoneinfo/US/Eastern" stays US/Eastern), then where links lead.
    if (auto name = zoneName(fs::path(path).lexically_normal().string())) return name;
    const fs::path target = fs::canonical(path, error);
    if (error) return value;
    if (auto name = zoneName(target.string())) return name;
    const fs::path system = fs::canonical(systemZoneFile, error);
    if (!error && system == target) return std::nullopt;
    return value;
}

void apply() {
    const char* current = std::getenv("TZ");
    const std::optional<std::string> before = current ? std::optional<std::string>(current) : std::nullopt;
    const std::optional<std::string> after = forPages(before);
    if (after == before) return;
    if (after) {
        ::setenv("TZ", after->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

} // namespace tolvek::app::TimeZoneSetting
