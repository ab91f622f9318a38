/*
 * Finds the user's folders through GLib and puts them in place of the variables that start a scope
 * pattern.
 */
#include "app/capabilities/ScopeBases.h"

#include <glib.h>

namespace tolvek::app {

ScopeBases ScopeBases::fromEnvironment(const std::string& identifier) {
    ScopeBases bases;
    bases.home = g_get_home_dir();
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // GLib returns null when no documents folder is set up.
    bases.document = documents ? documents : bases.home + "/Documents";
    bases.appData = std::string(g_get_user_data_dir()) + "/" + identifier;
    return bases;
}

std::string ScopeBases::expand(std::string_view pattern) const {
    const std::pair<std::string_view, const std::string*> variables[] = {
        {"$DOCUMENT", &document}, {"$APPDATA", &appData}, {"$HOME", &home}};
    for (const auto& [name, value] : variables) {
        // The variable must be a whole component: "$HOME/a" is expanded, "$HOMEWORK/a" stays as
        // written.
        if (pattern.substr(0, name.size()) == name && (pattern.size() == name.size() || pattern[name.size()] == '/'))
            return *value + std::string(pattern.substr(name.size()));
    }
    return std::string(pattern);
}

} // namespace tolvek::app
