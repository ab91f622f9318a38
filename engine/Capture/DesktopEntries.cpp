/*
 * Turns desktop entry files into an index from executable file name to application, plus a list of
 * applications fit for display. The scan walks the folders in priority order, derives an id from
 * each file's relative path and hands the text to the parser, which collects the main group's keys
 * and works out name, visibility and executables with the helpers at the top. The session value
 * supplies the languages, desktops and program folders those decisions depend on. Lookups then
 * read the finished index, where an executable claimed by different ids stays present but holds no
 * entry.
 */
#include "engine/Capture/DesktopEntries.h"

#include "platform/io/FileInput.h"
#include "platform/text/AsciiText.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace tolvek::engine {

namespace fs = std::filesystem;

namespace {

// The text after the last slash, or the whole string without one; a path that ends in a slash
// gives an empty name.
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
            // Outside quotes a backslash is an ordinary character, and so is one that ends the
            // value, since nothing follows it to escape.
            if (c == '\\' && i + 1 < value.size()) {
                word += value[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            // A quote starts a word at once, so "" yields an empty word instead of vanishing. It
            // may also open mid-word: a"b c"d is the single word ab cd.
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            // The flag, not the word's length, decides whether there is something to store, so a
            // run of blanks adds no words while a quoted empty word is kept.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to store it. An unclosed quote ends here too, with what
    // it has gathered.
    if (inWord) words.push_back(word);
    return words;
}

// The programs an Exec value runs: its first word past an "env NAME=value ..." prefix, and
// for "flatpak run --command=<program> <app id>" (as Flatpak writes the entries it exports)
// also the program run inside the sandbox, which is what the system then shows running.
std::vector<std::string> execPrograms(const std::string& value) {
    const std::vector<std::string> words = execWords(value);
    std::size_t i = 0;
    if (i < words.size() && fileName(words[i]) == "env") {
        // For "env -i LANG=C gimp %U" this steps over -i and LANG=C and stops at gimp. Options are
        // recognised by their leading dash alone, assignments by an equals sign anywhere in the
        // word.
        ++i;
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].rfind('-', 0) == 0)) ++i;
    }
    // Reached with nothing left for an empty value or a bare "env"; the caller then gets no
    // program.
    if (i >= words.size() || words[i].empty()) return {};
    std::vector<std::string> programs{words[i]};
    if (fileName(words[i]) == "flatpak" && i + 1 < words.size() && words[i + 1] == "run") {
        static const std::string option = "--command=";
        // Scanning stops at the first word without a dash, the application id, so arguments meant
        // for the application are not taken for options. "flatpak run --command=gimp
        // org.gimp.GIMP" gives flatpak and gimp.
        for (std::size_t j = i + 2; j < words.size() && words[j].rfind('-', 0) == 0; ++j) {
            if (words[j].rfind(option, 0) == 0 && words[j].size() > option.size()) programs.push_back(words[j].substr(option.size()));
        }
    }
    return programs;
}

// A string value as written: "\s", "\n", "\t", "\r" and "\\" stand for a blank, a line end,
// a tab, a carriage return and a backslash; any other backslash stays.
std::string unescaped(const std::string& value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end sees NUL as its successor, which the test below treats as no
        // escape, so it is kept.
        const char next = i + 1 < value.size() ? value[i + 1] : '\0';
        if (value[i] != '\\' || !next || std::string_view("sntr\\").find(next) == std::string_view::npos) {
            text += value[i];
            continue;
        }
        text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : '\\';
        // Steps over the escaped character, so the second of two backslashes cannot begin another
        // escape: two backslashes and an n become one backslash and an n.
        ++i;
    }
    return text;
}

// The items of a list value ("GNOME;KDE;"): ";" separates, "\;" is a ";" inside an item.
std::vector<std::string> listItems(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            // Only "\;" is resolved here. Other pairs keep their backslash for unescaped(), which
            // runs on the finished item; consuming both characters also keeps an escaped backslash
            // from hiding the separator after it.
            if (value[i + 1] != ';') item += '\\';
            item += value[++i];
        } else if (value[i] == ';') {
            items.push_back(unescaped(item));
            item.clear();
        } else {
            item += value[i];
        }
    }
    // The text after the last separator counts only if there is some, so "GNOME;KDE;" and
    // "GNOME;KDE" both give two items.
    if (!item.empty()) items.push_back(unescaped(item));
    return items;
}

// Drops empty parts, so a doubled, leading or trailing separator adds nothing.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// "lang_COUNTRY.ENCODING@MODIFIER" gives the names a localized key may carry, the most
// specific first; the C locale has none.
std::vector<std::string> languageVariants(std::string locale) {
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return {};
    std::string modifier;
    // The modifier has to be cut off before the encoding, because it stands behind the dot and
    // would be lost with it. "de_DE.UTF-8@euro" leaves "@euro" here, then "de_DE", then "de" and
    // "_DE", giving de_DE@euro, de_DE, de@euro and de.
    if (const auto at = locale.find('@'); at != std::string::npos) {
        modifier = locale.substr(at);
        locale.resize(at);
    }
    if (const auto dot = locale.find('.'); dot != std::string::npos) locale.resize(dot);
    std::string language = locale;
    std::string country;
    if (const auto underscore = locale.find('_'); underscore != std::string::npos) {
        language = locale.substr(0, underscore);
        country = locale.substr(underscore);
    }
    std::vector<std::string> variants;
    auto add = [&](const std::string& variant) {
        if (std::find(variants.begin(), variants.end(), variant) == variants.end()) variants.push_back(variant);
    };
    if (!country.empty() && !modifier.empty()) add(language + country + modifier);
    if (!country.empty()) add(language + country);
    if (!modifier.empty()) add(language + modifier);
    add(language);
    return variants;
}

// Whether a TryExec program is installed: a path names it, a bare name is looked for in
// the session's program folders.
bool installed(const std::string& program, const std::vector<std::string>& folders) {
    auto runnable = [](const std::string& path) {
        std::error_code error;
        // The regular-file test matters because a folder one may enter also passes the X_OK check.
        // With the error code overload a missing path gives false instead of throwing.
        return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) return runnable(program);
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) { return runnable(folder + "/" + program); });
}

// The session shows an entry unless OnlyShowIn names none of its desktops or NotShowIn
// names one before that (the first desktop that either list names decides).
bool shownOnDesktops(const std::vector<std::string>& desktops, const std::string& onlyShowIn, const std::string& notShowIn) {
    const std::vector<std::string> only = listItems(onlyShowIn);
    const std::vector<std::string> never = listItems(notShowIn);
    // With desktops "ubuntu" and "GNOME" and OnlyShowIn "GNOME;", ubuntu is in neither list and
    // the loop goes on to GNOME, which shows the entry.
    for (const std::string& desktop : desktops) {
        if (std::find(only.begin(), only.end(), desktop) != only.end()) return true;
        if (std::find(never.begin(), never.end(), desktop) != never.end()) return false;
    }
    // No desktop was named by either list: an entry restricted by OnlyShowIn stays out, one
    // without that restriction shows.
    return only.empty();
}

} // namespace

DesktopEntries::Session DesktopEntries::Session::current() {
    Session session;
    // The first variable that is set and not empty decides alone, even when it yields no variants:
    // LC_ALL=C beside LANG=de_DE leaves the languages empty, so names stay unlocalized.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            session.languages = languageVariants(value);
            break;
        }
    }
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    session.desktops = split(desktops ? desktops : "", ':');
    const char* path = std::getenv("PATH");
    session.programFolders = split(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ':');
    return session;
}

// Gathers the main group's keys first and interprets them afterwards, so the order of keys in the
// file does not matter. Values stay in written form in the map and are unescaped at the point of
// use, since list values must be split before their escapes are resolved.
std::optional<DesktopEntries::Parsed> DesktopEntries::parse(const std::string& text, const Session& session) {
    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    std::map<std::string, std::string> keys;
    while (std::getline(lines, line)) {
        line = std::string(tolvek::text::trimmed(line));
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other group header switches collection off, which keeps the Name and Exec of
            // action groups from being mixed with the application's own.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        // The first equals sign splits the line, so a value such as "env A=b prog" keeps its own.
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        // emplace leaves an existing key alone: when a key is repeated, its first value stands.
        keys.emplace(tolvek::text::trimmed(std::string_view(line).substr(0, equals)),
                     tolvek::text::trimmed(std::string_view(line).substr(equals + 1)));
    }
    // Indexing the map gives an empty string for an absent key, so a missing Type is rejected and
    // a missing Hidden counts as not hidden.
    if (keys["Type"] != "Application" || keys["Hidden"] == "true") return std::nullopt;
    Parsed parsed;
    parsed.name = unescaped(keys["Name"]);
    // Languages run from most to least specific, so the first non-empty translation wins; without
    // one the plain Name set above remains.
    for (const std::string& language : session.languages) {
        if (auto localized = keys.find("Name[" + language + "]"); localized != keys.end() && !localized->second.empty()) {
            parsed.name = unescaped(localized->second);
            break;
        }
    }
    const std::string tryExec = unescaped(keys["TryExec"]);
    parsed.shown = keys["NoDisplay"] != "true" && shownOnDesktops(session.desktops, keys["OnlyShowIn"], keys["NotShowIn"]) &&
                   (tryExec.empty() || installed(tryExec, session.programFolders));
    // String escapes are resolved before the value is split into words, because the quoting rules
    // apply to the resulting text.
    for (const std::string& program : execPrograms(unescaped(keys["Exec"]))) parsed.executables.push_back(fileName(program));
    // Executables are recorded even when the entry is not shown, so a running program can still be
    // matched to an entry kept out of the menus.
    if (!tryExec.empty()) parsed.executables.push_back(fileName(tryExec));
    return parsed;
}

// Folder order is priority order, since the first readable file with an id claims it.
DesktopEntries DesktopEntries::scan(const std::vector<std::string>& applicationFolders, const Session& session) {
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
            // The id comes from the path below the scanned folder: kde/konsole.desktop becomes
            // kde/konsole, and the loop below turns that into kde-konsole.
            std::string id = path.lexically_relative(folder).replace_extension().generic_string();
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            if (seenIDs.count(id)) continue;
            // A file that cannot be read is skipped as if it were not there: it hides no
            // entry of the same id further down.
            const std::optional<std::string> text = tolvek::io::readWholeFile(path);
            if (!text) continue;
            // The id is claimed before parsing, so a user's file with Hidden=true also suppresses
            // the system's entry of the same id.
            seenIDs.insert(id);
            const std::optional<Parsed> parsed = parse(*text, session);
            if (!parsed) continue;
            if (parsed->shown && !parsed->name.empty()) entries.applications_.push_back(Entry{id, parsed->name});
            for (const std::string& executable : parsed->executables) {
                auto [slot, added] = entries.byExecutable_.emplace(executable, Entry{id, parsed->name});
                // A second claim by another id empties the slot but leaves the key in place, so a
                // third claimant cannot take it over. The same id may claim a name twice, as when
                // Exec and TryExec agree. Several Flatpak entries thus cancel out on "flatpak"
                // while their own commands still identify them.
                if (!added && slot->second && slot->second->id != id) slot->second.reset();
            }
        }
    }
    return entries;
}

// The user's folder comes first so that scan() lets its entries override the system's.
std::vector<std::string> DesktopEntries::standardFolders() {
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative path counts as unset and falls back to HOME; the list of data folders below
    // likewise drops relative items.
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

std::vector<std::string> DesktopEntries::executablesOf(const std::string& id) const {
    std::vector<std::string> executables;
    // Contested names hold no entry and are passed over. The map's key order makes the result
    // sorted.
    for (const auto& [executable, entry] : byExecutable_) {
        if (entry && entry->id == id) executables.push_back(executable);
    }
    return executables;
}

std::optional<DesktopEntries::Entry> DesktopEntries::forExecutable(const std::string& executableName) const {
    auto it = byExecutable_.find(executableName);
    if (it == byExecutable_.end()) return std::nullopt;
    // May itself be empty for a contested name, so callers see the same answer as for an unknown
    // one.
    return it->second;
}

} // namespace tolvek::engine
