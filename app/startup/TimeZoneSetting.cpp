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

} // namespace

std::optional<std::string> forPages(const std::optional<std::string>& value, const std::string& systemZoneFile) {
    if (!value) return value;
    // A leading colon only tells the C library that a file name follows.
    const std::string path = !value->empty() && value->front() == ':' ? value->substr(1) : *value;
    if (path.empty() || path.front() != '/') return value;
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
