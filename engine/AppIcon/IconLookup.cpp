#include "engine/AppIcon/IconLookup.h"

#include "platform/text/AsciiText.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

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
        line = std::string(tolvek::text::trimmed(line, " \t\r"));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inside = line == "[" + name + "]";
            continue;
        }
        auto equals = line.find('=');
        if (inside && equals != std::string::npos) {
            const std::string_view view(line);
            keys.emplace_back(tolvek::text::trimmed(view.substr(0, equals), " \t\r"),
                              tolvek::text::trimmed(view.substr(equals + 1), " \t\r"));
        }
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

// The icon theme chosen in the GTK settings; GTK's own default when none is named.
std::string chosenTheme(const Folders& folders) {
    const std::string fallback = "Adwaita";
    if (folders.configHome.empty()) return fallback;
    auto keys = group(folders.configHome + "/gtk-3.0/settings.ini", "Settings");
    if (!keys) return fallback;
    auto theme = value(*keys, "gtk-icon-theme-name");
    if (!theme || !isSafeIdentifier(*theme)) return fallback;
    return *theme;
}

// The file formats drawn here, in the order they are preferred within one folder.
constexpr const char* kExtensions[] = {".png", ".svg", ".svgz", ".xpm"};

// The pixel size a theme folder name stands for: "48x48" is 48, "24x24@2" is 48; a
// scalable icon is drawn at exactly the size wanted.
std::optional<std::uint32_t> folderSize(const std::string& name, std::uint32_t target) {
    if (name == "scalable") return target;
    unsigned width = 0, height = 0, scale = 1;
    char tail = 0;
    int read = std::sscanf(name.c_str(), "%ux%u@%u%c", &width, &height, &scale, &tail);
    if (read < 2 || read == 4 || width == 0 || width != height || scale == 0 || width > 4096 || scale > 8) {
        return std::nullopt;
    }
    if (read == 2 && name != std::to_string(width) + "x" + std::to_string(height)) return std::nullopt;
    return width * scale;
}

// Sorted sub-folders of a folder; none when it cannot be read.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return found;
    for (const auto& entry : it) {
        if (entry.is_directory(error)) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The first file of `name` in a folder, in the preferred format order.
std::optional<fs::path> fileIn(const fs::path& folder, const std::string& name) {
    for (const char* extension : kExtensions) {
        fs::path file = folder / (name + extension);
        if (isRegularFile(file)) return file;
    }
    return std::nullopt;
}

// The best icon of `name` in one theme over every base folder and every context (apps,
// mimetypes, ...): the smallest at or above the target size, else the largest below it.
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
        for (const fs::path& folder : subfolders(fs::path(base) / theme)) {
            auto size = folderSize(folder.filename().string(), target);
            if (!size || !better(*size)) continue;
            for (const fs::path& context : subfolders(folder)) {
                if (auto file = fileIn(context, name)) {
                    best = {{*size, file->string()}};
                    break;
                }
            }
        }
    }
    if (!best) return std::nullopt;
    return best->second;
}

// The file of a desktop-file id in one applications folder: "<id>.desktop", else one in a
// sub-folder for a "-" of the id, as ids are made from sub-folders ("kde4-foo" is
// "kde4/foo.desktop").
std::optional<fs::path> entryFile(const fs::path& folder, const std::string& id) {
    fs::path file = folder / (id + ".desktop");
    if (isRegularFile(file)) return file;
    for (auto dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
        const std::string prefix = id.substr(0, dash);
        std::error_code error;
        if (prefix.empty() || prefix == "." || !fs::is_directory(folder / prefix, error)) continue;
        if (auto found = entryFile(folder / prefix, id.substr(dash + 1))) return found;
    }
    return std::nullopt;
}

bool hasSuffix(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

Folders Folders::fromEnvironment() {
    Folders folders;
    folders.home = variable("HOME");
    // As for the data dirs, a relative base folder is no base folder: the default holds.
    auto absolute = [](std::string path) { return !path.empty() && path.front() == '/' ? path : std::string(); };
    folders.dataHome = absolute(variable("XDG_DATA_HOME"));
    if (folders.dataHome.empty() && !folders.home.empty()) folders.dataHome = folders.home + "/.local/share";
    folders.dataDirs = splitPaths(variable("XDG_DATA_DIRS"));
    if (folders.dataDirs.empty()) folders.dataDirs = {"/usr/local/share", "/usr/share"};
    folders.configHome = absolute(variable("XDG_CONFIG_HOME"));
    if (folders.configHome.empty() && !folders.home.empty()) folders.configHome = folders.home + "/.config";
    return folders;
}

bool isSafeIdentifier(const std::string& id) {
    if (id.empty() || id.find("..") != std::string::npos) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

std::optional<Entry> desktopEntry(const std::string& id, const Folders& folders) {
    if (!isSafeIdentifier(id)) return std::nullopt;
    std::vector<std::string> roots;
    if (!folders.dataHome.empty()) roots.push_back(folders.dataHome);
    roots.insert(roots.end(), folders.dataDirs.begin(), folders.dataDirs.end());
    for (const std::string& root : roots) {
        const std::optional<fs::path> file = entryFile(fs::path(root) / "applications", id);
        if (!file) continue;
        const fs::path& path = *file;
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
        // The file's content decides how it is drawn, not its name.
        if (!isRegularFile(icon)) return std::nullopt;
        return icon;
    }
    std::string name = icon;
    for (const char* extension : kExtensions) {
        if (hasSuffix(name, extension)) {
            name.resize(name.size() - std::string_view(extension).size());
            break;
        }
    }
    if (!isSafeIdentifier(name)) return std::nullopt;
    std::vector<std::string> themes{chosenTheme(folders)};
    if (themes.front() != "hicolor") themes.push_back("hicolor");
    for (const std::string& theme : themes) {
        if (auto file = themeIcon(theme, name, folders)) return file;
    }
    for (const std::string& dir : folders.dataDirs) {
        if (auto file = fileIn(fs::path(dir) / "pixmaps", name)) return file->string();
    }
    return std::nullopt;
}

} // namespace tolvek::engine::IconLookup
