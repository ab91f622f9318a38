#include "engine/AppIcon/IconLookup.h"

#include "platform/io/FileInput.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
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

using Keys = std::vector<std::pair<std::string, std::string>>;

// The groups of an INI-style file by name, keys in file order (a group written twice adds
// to the first); none when the file cannot be read.
std::optional<std::map<std::string, Keys>> groups(const fs::path& path) {
    const std::optional<std::string> text = tolvek::io::readWholeFile(path, kMaxTextFile);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::map<std::string, Keys> found;
    Keys* current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        line = std::string(tolvek::text::trimmed(line, " \t\r"));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            current = line.back() == ']' ? &found[line.substr(1, line.size() - 2)] : nullptr;
            continue;
        }
        auto equals = line.find('=');
        if (current && equals != std::string::npos) {
            const std::string_view view(line);
            current->emplace_back(tolvek::text::trimmed(view.substr(0, equals), " \t\r"),
                                  tolvek::text::trimmed(view.substr(equals + 1), " \t\r"));
        }
    }
    return found;
}

// The keys of one group; none when the file cannot be read, no keys when it has no such group.
std::optional<Keys> group(const fs::path& path, const std::string& name) {
    auto all = groups(path);
    if (!all) return std::nullopt;
    auto it = all->find(name);
    return it == all->end() ? Keys{} : it->second;
}

std::optional<std::string> value(const Keys& keys, const std::string& key) {
    for (const auto& [k, v] : keys) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// A string value with the desktop-entry escapes \s, \n, \t, \r and \\ read; any other
// backslash is kept as written.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[i + 1]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += text.substr(i, 2); break;
        }
        ++i;
    }
    return out;
}

// The items of a comma-separated list value, blanks around each removed, empty ones dropped.
std::vector<std::string> listItems(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        item = std::string(tolvek::text::trimmed(item, " \t"));
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// A whole positive number of at most `limit`; none for text, signs, fractions or zero.
std::optional<std::uint32_t> positive(const std::optional<std::string>& text, std::uint32_t limit) {
    if (!text || text->empty()) return std::nullopt;
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc() || end != text->data() + text->size() || number == 0 || number > limit) return std::nullopt;
    return number;
}

// A name that stays one file or folder name: not empty, no "/", not "." or "..", no control
// characters. Icon and theme names may hold spaces and any other UTF-8 text.
bool isPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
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
    if (!theme || !isPlainName(*theme)) return fallback;
    return *theme;
}

// The file formats drawn here, in the order they are preferred within one folder.
constexpr const char* kExtensions[] = {".png", ".svg", ".svgz", ".xpm"};

// Sizes and scales beyond these are no icon sizes: such a folder is passed over.
constexpr std::uint32_t kMaxFolderSize = 4096; // pixels
constexpr std::uint32_t kMaxFolderScale = 8;
// How deep a theme's Inherits chain is followed.
constexpr std::size_t kMaxThemes = 32;

// The pixel size a theme folder name stands for: "48x48" is 48, "24x24@2" is 48; a
// scalable icon is drawn at exactly the size wanted.
std::optional<std::uint32_t> folderSize(const std::string& name, std::uint32_t target) {
    if (name == "scalable") return target;
    unsigned width = 0, height = 0, scale = 1;
    char tail = 0;
    int read = std::sscanf(name.c_str(), "%ux%u@%u%c", &width, &height, &scale, &tail);
    if (read < 2 || read == 4 || width == 0 || width != height || scale == 0 || width > kMaxFolderSize || scale > kMaxFolderScale) {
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
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    for (const char* extension : kExtensions) {
        fs::path file = folder / (name + extension);
        if (isRegularFile(file)) return file;
    }
    return std::nullopt;
}

// One folder of icons in a theme, relative to the theme's folder in each base folder, with
// the pixel size its icons are drawn at for the target size.
struct ThemeFolder {
    std::string path;
    std::uint32_t size = 0;
};

struct Theme {
    std::vector<ThemeFolder> folders;
    std::vector<std::string> parents; // Inherits, in order
};

// The pixel size of one folder its index.theme describes: Size times Scale; a Scalable
// folder whose range holds the target is drawn at the target. None for a folder without a
// usable Size.
std::optional<std::uint32_t> describedSize(const Keys& keys, std::uint32_t target) {
    auto size = positive(value(keys, "Size"), kMaxFolderSize);
    if (!size) return std::nullopt;
    const std::uint32_t scale = positive(value(keys, "Scale"), kMaxFolderScale).value_or(1);
    if (value(keys, "Type") == "Scalable") {
        const std::uint32_t low = positive(value(keys, "MinSize"), kMaxFolderSize).value_or(*size) * scale;
        const std::uint32_t high = positive(value(keys, "MaxSize"), kMaxFolderSize).value_or(*size) * scale;
        if (low <= target && target <= high) return target;
    }
    return *size * scale;
}

// A theme as its index.theme (the first one in the base folders) describes it. Folders the
// index does not list but that are named like size folders ("48x48/apps", "scalable/apps")
// are searched as well: applications install into such folders of hicolor whatever its
// index lists, and a theme without an index is only those.
Theme loadTheme(const std::string& name, const std::vector<std::string>& bases, std::uint32_t target) {
    Theme theme;
    std::set<std::string> listed;
    for (const std::string& base : bases) {
        auto index = groups(fs::path(base) / name / "index.theme");
        if (!index) continue;
        const Keys& head = (*index)["Icon Theme"];
        std::vector<std::string> paths = listItems(value(head, "Directories").value_or(""));
        for (std::string& path : listItems(value(head, "ScaledDirectories").value_or(""))) paths.push_back(std::move(path));
        for (const std::string& path : paths) {
            const fs::path relative(path);
            const bool inside = !relative.is_absolute() &&
                                std::none_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
            auto keys = index->find(path);
            if (!inside || keys == index->end() || !listed.insert(path).second) continue;
            if (auto size = describedSize(keys->second, target)) theme.folders.push_back({path, *size});
        }
        for (const std::string& parent : listItems(value(head, "Inherits").value_or(""))) {
            if (isPlainName(parent)) theme.parents.push_back(parent);
        }
        break;
    }
    for (const std::string& base : bases) {
        for (const fs::path& folder : subfolders(fs::path(base) / name)) {
            auto size = folderSize(folder.filename().string(), target);
            if (!size) continue;
            for (const fs::path& context : subfolders(folder)) {
                std::string path = folder.filename().string() + "/" + context.filename().string();
                if (listed.insert(path).second) theme.folders.push_back({std::move(path), *size});
            }
        }
    }
    return theme;
}

// The best icon of `name` in one theme over every base folder and every folder of the
// theme: the smallest at or above the target size, else the largest below it. On a tie the
// earlier base folder wins, then the earlier theme folder.
std::optional<std::string> themeIcon(const std::string& themeName, const Theme& theme, const std::string& name,
                                     const std::vector<std::string>& bases, std::uint32_t target) {
    std::optional<std::pair<std::uint32_t, std::string>> best;
    auto better = [&](std::uint32_t size) {
        if (!best) return true;
        std::uint32_t current = best->first;
        if (size >= target) return current < target || size < current;
        return current < target && size > current;
    };
    for (const std::string& base : bases) {
        const fs::path root = fs::path(base) / themeName;
        std::error_code error;
        if (!fs::is_directory(root, error)) continue;
        for (const ThemeFolder& folder : theme.folders) {
            if (!better(folder.size)) continue;
            if (auto file = fileIn(root / folder.path, name)) best = {{folder.size, file->string()}};
        }
    }
    if (!best) return std::nullopt;
    return best->second;
}

// The themes searched for an icon, in order: the chosen one, the themes it inherits from
// (depth first, each once, so a cycle ends), then hicolor.
std::vector<std::pair<std::string, Theme>> themeChain(const Folders& folders, const std::vector<std::string>& bases,
                                                      std::uint32_t target) {
    std::vector<std::pair<std::string, Theme>> chain;
    std::set<std::string> seen;
    std::function<void(const std::string&)> visit = [&](const std::string& name) {
        if (chain.size() >= kMaxThemes || !seen.insert(name).second) return;
        chain.emplace_back(name, loadTheme(name, bases, target));
        const std::vector<std::string> parents = chain.back().second.parents;
        for (const std::string& parent : parents) visit(parent);
    };
    visit(chosenTheme(folders));
    if (!seen.count("hicolor")) chain.emplace_back("hicolor", loadTheme("hicolor", bases, target));
    return chain;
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

// Ids are file names: Wine and hand-made entries carry blanks and letters beyond ASCII
// ("wine-Programs-Zoom-Start Zoom"), which the list of applications shows. What could name
// another folder or split a line is refused.
bool isSafeIdentifier(const std::string& id) {
    if (id.empty() || id.find("..") != std::string::npos) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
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
        // The first entry of an id wins, even when it hides the application. One that cannot
        // be read hides nothing, as in the list of applications.
        auto keys = group(path, "Desktop Entry");
        if (!keys) continue;
        if (value(*keys, "Hidden") == "true") return std::nullopt;
        Entry entry{path.string(), value(*keys, "Icon")};
        if (entry.icon) entry.icon = unescaped(*entry.icon);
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
    if (!isPlainName(name)) return std::nullopt;
    constexpr std::uint32_t target = 32;
    const std::vector<std::string> bases = iconBases(folders);
    for (const auto& [themeName, theme] : themeChain(folders, bases, target)) {
        if (auto file = themeIcon(themeName, theme, name, bases, target)) return file;
    }
    for (const std::string& dir : folders.dataDirs) {
        if (auto file = fileIn(fs::path(dir) / "pixmaps", name)) return file->string();
    }
    return std::nullopt;
}

} // namespace tolvek::engine::IconLookup
