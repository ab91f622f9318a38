#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// The installed applications' desktop entries, indexed by the executable each one starts,
// so a running process can be named by its application's desktop entry id.
class DesktopEntries {
public:
    struct Entry {
        std::string id;   // "org.mozilla.firefox" for .../applications/org.mozilla.firefox.desktop
        std::string name; // the entry's Name

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // What decides how an entry shows in this session: the languages of its names, most
    // specific first ("de_DE@euro", "de_DE", "de@euro", "de" from LC_ALL, LC_MESSAGES or
    // LANG), the desktops in use ($XDG_CURRENT_DESKTOP, "GNOME", "KDE"...), and the
    // folders where a TryExec program without a slash is looked for ($PATH).
    struct Session {
        std::vector<std::string> languages;
        std::vector<std::string> desktops;
        std::vector<std::string> programFolders;

        static Session current();
    };

    // Reads every "*.desktop" file under the folders (sub-folders give ids like
    // "kde-konsole"). An id found in an earlier folder hides the same id in later ones.
    // Unreadable folders and files are skipped, as if they were not there.
    static DesktopEntries scan(const std::vector<std::string>& applicationFolders, const Session& session = Session::current());

    // The folders the desktop looks in: $XDG_DATA_HOME/applications (default
    // ~/.local/share/applications), then each $XDG_DATA_DIRS entry's applications folder.
    static std::vector<std::string> standardFolders();

    // The application whose entry starts an executable of this file name (Exec or
    // TryExec); none when no entry does, or when entries of different applications do.
    std::optional<Entry> forExecutable(const std::string& executableName) const;

    // The executable file names that name the application of this id: those its entry
    // starts and no other entry does, sorted.
    std::vector<std::string> executablesOf(const std::string& id) const;

    // The applications a person can start: every entry that is neither hidden nor kept
    // out of this session's menus (NoDisplay, OnlyShowIn, NotShowIn, a TryExec program
    // that is not installed), in the order found.
    const std::vector<Entry>& applications() const { return applications_; }

    // One entry's text: the Application entry it describes, or none.
    struct Parsed {
        std::string name;                     // in the session's language where the entry has it
        std::vector<std::string> executables; // file names of Exec's programs and TryExec
        bool shown = true;                    // false: not in this session's menus
    };
    static std::optional<Parsed> parse(const std::string& text, const Session& session = Session::current());

private:
    std::map<std::string, std::optional<Entry>> byExecutable_; // none: claimed by several
    std::vector<Entry> applications_;
};

} // namespace tolvek::engine
