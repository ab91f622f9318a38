/*
 * Builds one JSON object about the machine from three sources: a key=value text file, a processor
 * listing and the uname call. The two parsers take file paths, and a file that cannot be opened
 * simply yields no lines, so its values end up null and nothing throws.
 */
#include "app/services/host/HostInfo.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>

namespace tolvek::app {

namespace {

// KEY=value lines; a value may be quoted, with backslash escapes inside double quotes.
std::map<std::string, std::string> osRelease(const std::string& file) {
    std::map<std::string, std::string> fields;
    std::ifstream input(file);
    std::string line;
    while (std::getline(input, line)) {
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        // The size check keeps a lone quote from counting as both ends, which would make size() -
        // 2 wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            char quote = value.front();
            std::string inner = value.substr(1, value.size() - 2);
            value.clear();
            for (size_t i = 0; i < inner.size(); ++i) {
                // Skips the backslash so that the next character is taken literally: "a\"b" gives
                // a"b. Inside single quotes a backslash stays as it is.
                if (quote == '"' && inner[i] == '\\' && i + 1 < inner.size()) ++i;
                value += inner[i];
            }
        }
        fields[line.substr(0, equals)] = value;
    }
    return fields;
}

nlohmann::json cpuName(const std::string& file) {
    std::ifstream input(file);
    std::string line;
    while (std::getline(input, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // For a blank key the search gives npos, and npos + 1 is 0, so the whole key is erased.
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "model name") continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        // The first non-empty model name wins; a blank one lets the search go on to later lines.
        if (!value.empty()) return value;
    }
    return nullptr;
}

} // namespace

nlohmann::json hostInfo(const std::string& osReleaseFile, const std::string& cpuInfoFile) {
    std::map<std::string, std::string> release = osRelease(osReleaseFile);
    auto field = [&release](const char* key) -> nlohmann::json {
        auto it = release.find(key);
        // A key present with an empty value counts as missing, so the fallback to NAME covers that
        // case too.
        return it == release.end() || it->second.empty() ? nlohmann::json() : nlohmann::json(it->second);
    };
    nlohmann::json os = field("PRETTY_NAME");
    if (os.is_null()) os = field("NAME");
    struct utsname system {};
    bool named = ::uname(&system) == 0;
    return {{"os", os},
            {"osVersion", field("VERSION_ID")},
            {"kernel", named ? nlohmann::json(system.release) : nlohmann::json()},
            {"architecture", named ? nlohmann::json(system.machine) : nlohmann::json()},
            {"cpu", cpuName(cpuInfoFile)},
            // X11 offers no way to keep a window out of screen captures: the settings say so
            // instead of offering a protection the widget cannot have.
            {"contentProtection", false}};
}

} // namespace tolvek::app
