#pragma once

#include <string>
#include <string_view>

namespace tolvek::app {

// The folders that scope patterns are written against.
struct ScopeBases {
    std::string document; // $DOCUMENT: the user's documents folder
    std::string appData;  // $APPDATA: the application's data folder
    std::string home;     // $HOME

    // $DOCUMENT = the XDG documents folder (else ~/Documents), $APPDATA =
    // $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>).
    static ScopeBases fromEnvironment(const std::string& identifier);

    // Replaces a leading $DOCUMENT, $APPDATA or $HOME; other text is returned unchanged.
    std::string expand(std::string_view pattern) const;
};

} // namespace tolvek::app
