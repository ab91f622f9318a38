/*
 * Manages the autostart entry file that starts the application at login. entryPath gives the
 * file's place, which the caller passes to status, install and uninstall; no state is kept in
 * between, so status reads the file anew on each call. install builds the text with execArgument
 * and writes it through FileOperations.
 */
#include "app/host/LoginItem.h"

#include "app/services/files/FileOperations.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tolvek::app::LoginItem {

std::string entryPath(const std::string& identifier) {
    return std::string(g_get_user_config_dir()) + "/autostart/" + identifier + ".desktop";
}

std::string status(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    bool loaded = g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr);
    auto flag = [file](const char* key, bool fallback) {
        GError* error = nullptr;
        gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
        // Set when the key is absent or its value is no boolean; both count as the fallback.
        if (error) {
            g_error_free(error);
            return fallback;
        }
        return value != FALSE;
    };
    bool enabled = loaded && !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
    g_key_file_free(file);
    return enabled ? "enabled" : "notRegistered";
}

// Works in two passes, Exec quoting first and key file escaping second. The path /opt/A $b becomes
// "/opt/A \$b" and then "/opt/A \\$b".
std::string execArgument(const std::string& executable) {
    bool quote = executable.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string argument;
    for (char c : executable) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        // A single % would start a field code in an Exec line.
        if (c == '%') argument += '%';
        argument += c;
    }
    if (quote) argument = "\"" + argument + "\"";
    // The key file's own escaping comes on top: a backslash is written twice, and a line end
    // or a tab by its escape, or the entry would end at a line end in the path.
    std::string value;
    for (char c : argument) {
        if (c == '\\') value += "\\\\";
        else if (c == '\n') value += "\\n";
        else if (c == '\r') value += "\\r";
        else if (c == '\t') value += "\\t";
        else value += c;
    }
    return value;
}

void install(const std::string& entry, const std::string& executable, const std::string& name) {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + execArgument(executable) +
                       "\nX-GNOME-Autostart-enabled=true\n";
    try {
        FileOperations::replaceWhole(entry, text, 0644);
    } catch (const std::system_error& error) {
        // Only the system's text is passed on, without the prefix that what() may add.
        throw std::runtime_error(error.code().message());
    }
}

void uninstall(const std::string& entry) {
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(std::strerror(errno));
}

} // namespace tolvek::app::LoginItem
