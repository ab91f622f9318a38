/*
 * Builds the test cases for the capability checks from a JSON table and makes the folders, files
 * and links they speak of. The constructor first settles the base folders, because substitute()
 * writes them into each path it is given. It then lays out the fixture on disk and expands the
 * table into one case per command and window, with the refusal or the resolved values the check
 * must give.
 */
#include "CapabilityTable.h"
#include "tests/support/BuildPaths.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tolvek::app::testing {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

} // namespace

CapabilityTable::CapabilityTable(const std::string& root) {
    // Resolves links in the root itself, so that expected paths agree with resolved ones even
    // where the temporary folder is reached through a link. The root must exist, or this throws.
    std::string base = fs::canonical(root).string();
    bases_.home = base + "/home";
    bases_.document = bases_.home + "/Documents";
    bases_.appData = base + "/data/dev.tolvek.app";

    std::ifstream in(tolvek::testing::sourceDir() + "/tests/app/capability-table.json");
    json table = json::parse(in);
    const json& fixture = table.at("fixture");
    // Folders come first because opening a file for writing does not create the folders above it.
    for (const json& dir : fixture.at("dirs")) fs::create_directories(substitute(dir).get<std::string>());
    for (const json& file : fixture.at("files")) std::ofstream(substitute(file).get<std::string>()) << "x\n";
    for (const json& link : fixture.at("symlinks"))
        fs::create_symlink(substitute(link.at("target")).get<std::string>(), substitute(link.at("path")).get<std::string>());

    std::vector<std::string> windows = table.at("windows").get<std::vector<std::string>>();
    // Each group is multiplied out: 2 commands and 5 windows make 10 cases.
    for (const json& group : table.at("grants")) {
        auto allowed = group.at("allowedFor").get<std::vector<std::string>>();
        for (const json& command : group.at("commands")) {
            for (const std::string& window : windows) {
                CapabilityCase item;
                item.name = group.at("name").get<std::string>();
                item.window = window;
                item.command = command.get<std::string>();
                item.args = substitute(group.at("args"));
                // A window outside `allowedFor` must get this refusal; for the others `refusal`
                // stays unset.
                if (std::find(allowed.begin(), allowed.end(), window) == allowed.end())
                    item.refusal = "command " + item.command + " not allowed for window " + window;
                cases_.push_back(std::move(item));
            }
        }
    }
    for (const json& row : table.at("rows")) {
        for (const json& window : row.at("windows")) {
            CapabilityCase item;
            item.name = row.at("name").get<std::string>();
            item.window = window.get<std::string>();
            item.command = row.at("command").get<std::string>();
            item.args = substitute(row.at("args"));
            // The wording may hold $COMMAND and $WINDOW, so one row serves several windows.
            if (row.contains("refused")) item.refusal = substitute(row["refused"], item.command, item.window).get<std::string>();
            if (row.contains("resolved")) item.resolved = substitute(row["resolved"]);
            cases_.push_back(std::move(item));
        }
    }
    // Copied as written, with any placeholders still in place.
    globs_ = table.at("globs");
}

// Works through nested values by calling itself: strings get their placeholders replaced, numbers,
// booleans and null pass unchanged, and the keys of objects are left as they are.
json CapabilityTable::substitute(const json& value, const std::string& command, const std::string& window) const {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        replaceAll(text, "$DOCUMENT", bases_.document);
        replaceAll(text, "$APPDATA", bases_.appData);
        replaceAll(text, "$HOME", bases_.home);
        replaceAll(text, "$COMMAND", command);
        replaceAll(text, "$WINDOW", window);
        return text;
    }
    json out = value;
    if (value.is_object() || value.is_array()) {
        // For an array, items() gives the index as text ("0", "1"), which must become a number
        // again to address the element.
        for (auto& [key, item] : value.items())
            (value.is_object() ? out[key] : out[std::stoul(key)]) = substitute(item, command, window);
    }
    return out;
}

} // namespace tolvek::app::testing
