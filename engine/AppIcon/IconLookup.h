#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Where an application's icon is, found through its desktop entry and the icon theme.
namespace IconLookup {

// The folders searched, from the XDG base-directory variables.
struct Folders {
    std::string dataHome;              // $XDG_DATA_HOME, default ~/.local/share
    std::vector<std::string> dataDirs; // $XDG_DATA_DIRS, default /usr/local/share:/usr/share
    std::string home;                  // $HOME, for ~/.icons
    std::string configHome;            // $XDG_CONFIG_HOME, default ~/.config (the chosen theme)

    static Folders fromEnvironment();
};

// An identifier we look up: a file name without "/", ".." or control characters, so it
// can never name a file outside the applications folders.
bool isSafeIdentifier(const std::string& id);

struct Entry {
    std::string path;                // the desktop entry file
    std::optional<std::string> icon; // its Icon= value, escapes ("\s" for a space) read
};

// The first entry of the desktop-file id ("<id>.desktop", or "kde4/foo.desktop" for
// "kde4-foo") in $XDG_DATA_HOME/applications, then in each data dir's
// applications folder; an entry that cannot be read is passed over, as the list of
// applications passes it over. None for an unsafe id, an entry that is missing, or one
// marked Hidden (deleted by the user).
std::optional<Entry> desktopEntry(const std::string& id, const Folders& folders);

// The icon file for an Icon= value: an absolute path as it is; a name (an extension of
// one of the formats drawn here is dropped) through the chosen theme (GTK's default,
// Adwaita, when none is chosen), the themes it inherits from, then hicolor, then the data
// dirs' pixmaps folders. A theme's folders and their sizes come from its index.theme, plus
// any folders named like size folders ("48x48/apps", "24x24@2/apps", "scalable/apps"). In a
// theme the size closest to 32 pixels from above wins, else the largest; a scalable folder
// whose size range holds 32 counts as 32 pixels; within one folder PNG comes before SVG
// before XPM.
std::optional<std::string> iconFile(const std::string& icon, const Folders& folders);

// The themes' generic application icon, "application-x-executable", for an application
// whose own icon cannot be found.
inline constexpr const char* genericApplicationIcon = "application-x-executable";

} // namespace IconLookup

} // namespace tolvek::engine
