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

    // Reads every "*.desktop" file under the folders (sub-folders give ids like
    // "kde-konsole"). An id found in an earlier folder hides the same id in later ones.
    // Unreadable folders and files are skipped.
    static DesktopEntries scan(const std::vector<std::string>& applicationFolders);

    // The folders the desktop looks in: $XDG_DATA_HOME/applications (default
    // ~/.local/share/applications), then each $XDG_DATA_DIRS entry's applications folder.
    static std::vector<std::string> standardFolders();

    // The application whose entry starts an executable of this file name (Exec or
    // TryExec); none when no entry does, or when entries of different applications do.
    std::optional<Entry> forExecutable(const std::string& executableName) const;

    // The applications a person can start: every entry that is neither hidden nor kept
    // out of menus (NoDisplay), in the order found.
    const std::vector<Entry>& applications() const { return applications_; }

    // One entry's text: the Application entry it describes, or none.
    struct Parsed {
        std::string name;
        std::vector<std::string> executables; // file names of Exec's program and TryExec
        bool shown = true;                    // false: NoDisplay, not in the menus
    };
    static std::optional<Parsed> parse(const std::string& text);

private:
    std::map<std::string, std::optional<Entry>> byExecutable_; // none: claimed by several
    std::vector<Entry> applications_;
};

} // namespace tolvek::engine
