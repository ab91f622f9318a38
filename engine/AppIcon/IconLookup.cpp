#include "engine/AppIcon/IconLookup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvek::engine::IconLookup {

namespace fs = std::filesystem;

namespace {

// Desktop entries and theme settings are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxTextFile = 1 << 20;

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> splitPaths(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ':')) {
        // The base-directory rules accept absolute paths only.
        if (!part.empty() && part.front() == '/') parts.push_back(part);
    }
    return parts;
}

std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The keys of one group of an INI-style file; none when the file cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> group(const fs::path& path, const std::string& name) {
    std::error_code error;
    if (!isRegularFile(path) || fs::file_size(path, error) > kMaxTextFile || error) return std::nullopt;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inside = line == "[" + name + "]";
            continue;
        }
        auto equals = line.find('=');
        if (inside && equals != std::string::npos) keys.emplace_back(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return keys;
}

std::optional<std::string> value(const std::vector<std::pair<std::string, std::string>>& keys, const std::string& key) {
    for (const auto& [k, v] : keys) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::vector<std::string> iconBases(const Folders& folders) {
    std::vector<std::string> bases;
    if (!folders.home.empty()) bases.push_back(folders.home + "/.icons");
    if (!folders.dataHome.empty()) bases.push_back(folders.dataHome + "/icons");
    for (const std::string& dir : folders.dataDirs) bases.push_back(dir + "/icons");
    return bases;
}

// The icon theme chosen in the GTK settings, when one is named.
std::optional<std::string> chosenTheme(const Folders& folders) {
    if (folders.configHome.empty()) return std::nullopt;
    auto keys = group(folders.configHome + "/gtk-3.0/settings.ini", "Settings");
    if (!keys) return std::nullopt;
    auto theme = value(*keys, "gtk-icon-theme-name");
    if (!theme || !isSafeIdentifier(*theme) || *theme == "hicolor") return std::nullopt;
    return theme;
}

// The pixel size a theme folder name stands for: "48x48" is 48, "24x24@2" is 48.
std::optional<std::uint32_t> folderSize(const std::string& name) {
    unsigned width = 0, height = 0, scale = 1;
    char tail = 0;
    int read = std::sscanf(name.c_str(), "%ux%u@%u%c", &width, &height, &scale, &tail);
    if (read < 2 || read == 4 || width == 0 || width != height || scale == 0 || width > 4096 || scale > 8) {
        return std::nullopt;
    }
    if (read == 2 && name != std::to_string(width) + "x" + std::to_string(height)) return std::nullopt;
    return width * scale;
}

// The best PNG of `name` in one theme over every base folder: the smallest at or above
// the target size, else the largest below it.
std::optional<std::string> themeIcon(const std::string& theme, const std::string& name, const Folders& folders) {
    constexpr std::uint32_t target = 32;
    std::optional<std::pair<std::uint32_t, std::string>> best;
    auto better = [&](std::uint32_t size) {
        if (!best) return true;
        std::uint32_t current = best->first;
        if (size >= target) return current < target || size < current;
        return current < target && size > current;
    };
    for (const std::string& base : iconBases(folders)) {
        std::error_code error;
        fs::directory_iterator it(fs::path(base) / theme, error);
        if (error) continue;
        std::vector<fs::path> folders;
        for (const auto& entry : it) folders.push_back(entry.path());
        std::sort(folders.begin(), folders.end());
        for (const fs::path& folder : folders) {
            auto size = folderSize(folder.filename().string());
            if (!size) continue;
            fs::path file = folder / "apps" / (name + ".png");
            if (isRegularFile(file) && better(*size)) best = {{*size, file.string()}};
        }
    }
    if (!best) return std::nullopt;
    return best->second;
}

bool hasSuffix(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

Folders Folders::fromEnvironment() {
    Folders folders;
    folders.home = variable("HOME");
    folders.dataHome = variable("XDG_DATA_HOME");
    if (folders.dataHome.empty() && !folders.home.empty()) folders.dataHome = folders.home + "/.local/share";
    folders.dataDirs = splitPaths(variable("XDG_DATA_DIRS"));
    if (folders.dataDirs.empty()) folders.dataDirs = {"/usr/local/share", "/usr/share"};
    folders.configHome = variable("XDG_CONFIG_HOME");
    if (folders.configHome.empty() && !folders.home.empty()) folders.configHome = folders.home + "/.config";
    return folders;
}

bool isSafeIdentifier(const std::string& id) {
    if (id.empty() || id.find("..") != std::string::npos) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::optional<Entry> desktopEntry(const std::string& id, const Folders& folders) {
    if (!isSafeIdentifier(id)) return std::nullopt;
    std::vector<std::string> roots;
    if (!folders.dataHome.empty()) roots.push_back(folders.dataHome);
    roots.insert(roots.end(), folders.dataDirs.begin(), folders.dataDirs.end());
    for (const std::string& root : roots) {
        fs::path path = fs::path(root) / "applications" / (id + ".desktop");
        if (!isRegularFile(path)) continue;
        // The first entry of an id wins, even when it hides the application.
        auto keys = group(path, "Desktop Entry");
        if (!keys || value(*keys, "Hidden") == "true") return std::nullopt;
        Entry entry{path.string(), value(*keys, "Icon")};
        if (entry.icon && entry.icon->empty()) entry.icon.reset();
        return entry;
    }
    return std::nullopt;
}

std::optional<std::string> iconFile(const std::string& icon, const Folders& folders) {
    if (icon.empty()) return std::nullopt;
    if (icon.front() == '/') {
        // Vector and X pixmap icons are not drawn here: only PNG files are decoded.
        for (const char* other : {".svg", ".svgz", ".xpm"}) {
            if (hasSuffix(icon, other)) return std::nullopt;
        }
        if (!isRegularFile(icon)) return std::nullopt;
        return icon;
    }
    std::string name = icon;
    for (const char* extension : {".png", ".svg", ".xpm"}) {
        if (hasSuffix(name, extension)) name.resize(name.size() - 4);
    }
    if (!isSafeIdentifier(name)) return std::nullopt;
    std::vector<std::string> themes;
    if (auto theme = chosenTheme(folders)) themes.push_back(*theme);
    themes.push_back("hicolor");
    for (const std::string& theme : themes) {
        if (auto file = themeIcon(theme, name, folders)) return file;
    }
    for (const std::string& dir : folders.dataDirs) {
        fs::path file = fs::path(dir) / "pixmaps" / (name + ".png");
        if (isRegularFile(file)) return file.string();
    }
    return std::nullopt;
}

} // namespace tolvek::engine::IconLookup
