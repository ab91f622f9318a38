#include "engine/Capture/DesktopEntries.h"

#include "platform/io/FileInput.h"
#include "platform/text/AsciiText.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace tolvek::engine {

namespace fs = std::filesystem;

namespace {

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The words of an Exec value: blanks separate, double quotes group, a backslash escapes
// the next character inside quotes.
std::vector<std::string> execWords(const std::string& value) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size()) {
                word += value[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// The program an Exec value runs, past an "env NAME=value ..." prefix.
std::optional<std::string> execProgram(const std::string& value) {
    const std::vector<std::string> words = execWords(value);
    std::size_t i = 0;
    if (i < words.size() && fileName(words[i]) == "env") {
        ++i;
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].rfind('-', 0) == 0)) ++i;
    }
    if (i >= words.size() || words[i].empty()) return std::nullopt;
    return words[i];
}

} // namespace

std::optional<DesktopEntries::Parsed> DesktopEntries::parse(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    std::map<std::string, std::string> keys;
    while (std::getline(lines, line)) {
        line = std::string(tolvek::text::trimmed(line));
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        keys.emplace(tolvek::text::trimmed(std::string_view(line).substr(0, equals)),
                     tolvek::text::trimmed(std::string_view(line).substr(equals + 1)));
    }
    if (keys["Type"] != "Application" || keys["Hidden"] == "true") return std::nullopt;
    Parsed parsed;
    parsed.name = keys["Name"];
    parsed.shown = keys["NoDisplay"] != "true";
    if (auto program = execProgram(keys["Exec"])) parsed.executables.push_back(fileName(*program));
    if (!keys["TryExec"].empty()) parsed.executables.push_back(fileName(keys["TryExec"]));
    return parsed;
}

DesktopEntries DesktopEntries::scan(const std::vector<std::string>& applicationFolders) {
    DesktopEntries entries;
    std::set<std::string> seenIDs;
    for (const std::string& folder : applicationFolders) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        if (error) continue;
        for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (error) break;
            const fs::path& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
            std::string id = path.lexically_relative(folder).replace_extension().generic_string();
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            if (!seenIDs.insert(id).second) continue;
            const std::optional<Parsed> parsed = parse(tolvek::io::readWholeFile(path).value_or(std::string()));
            if (!parsed) continue;
            if (parsed->shown && !parsed->name.empty()) entries.applications_.push_back(Entry{id, parsed->name});
            for (const std::string& executable : parsed->executables) {
                auto [slot, added] = entries.byExecutable_.emplace(executable, Entry{id, parsed->name});
                if (!added && slot->second && slot->second->id != id) slot->second.reset();
            }
        }
    }
    return entries;
}

std::vector<std::string> DesktopEntries::standardFolders() {
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome == '/') {
        folders.push_back(std::string(dataHome) + "/applications");
    } else if (home && *home) {
        folders.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::istringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (!dir.empty() && dir[0] == '/') folders.push_back(dir + "/applications");
    }
    return folders;
}

std::optional<DesktopEntries::Entry> DesktopEntries::forExecutable(const std::string& executableName) const {
    auto it = byExecutable_.find(executableName);
    if (it == byExecutable_.end()) return std::nullopt;
    return it->second;
}

} // namespace tolvek::engine
