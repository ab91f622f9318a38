#include "app/services/scopes/PersistedScopes.h"

#include "app/capabilities/ScopeMatcher.h"
#include "app/services/files/FileOperations.h"
#include "platform/text/Utf8.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tolvek::app {

using nlohmann::json;

PersistedScopes::PersistedScopes(CapabilityChecker& checker, std::string file) : checker_(checker), file_(std::move(file)) {}

void PersistedScopes::load() {
    std::ifstream input(file_);
    json saved = json::parse(input, nullptr, false);
    if (!saved.is_object() || !saved.contains("grants") || !saved["grants"].is_array()) return;
    for (const json& item : saved["grants"]) {
        if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) continue;
        Grant grant{item["path"].get<std::string>(), item.value("recursive", false)};
        checker_.grantPath(grant.path, grant.recursive);
        grants_.push_back(std::move(grant));
    }
}

void PersistedScopes::grant(const std::string& path, bool recursive) {
    std::string canonical = ScopeMatcher::canonicalize(path).value_or(path);
    // The pages name paths in UTF-8 text, and the grants file is JSON: a name with other
    // bytes would come back to them as another name, and would keep every later grant from
    // being written.
    for (const std::string* name : {&path, static_cast<const std::string*>(&canonical)}) {
        if (!tolvek::text::isValidUtf8(*name)) {
            throw std::runtime_error("\"" + tolvek::text::escapeInvalidUtf8(*name) +
                                     "\" is not named in UTF-8, which Tolvek cannot keep; rename it or choose another");
        }
    }
    checker_.grantPath(canonical, recursive);
    for (const Grant& grant : grants_) {
        if (grant.path == canonical && grant.recursive == recursive) return;
    }
    grants_.push_back({canonical, recursive});
    save();
}

void PersistedScopes::save() const {
    json grants = json::array();
    for (const Grant& grant : grants_) grants.push_back({{"path", grant.path}, {"recursive", grant.recursive}});
    try {
        // The names of the user's folders are nobody else's business.
        FileOperations::replaceWhole(file_, json{{"grants", grants}}.dump(2) + "\n", 0600);
    } catch (const std::system_error& error) {
        throw std::runtime_error("the granted folders could not be remembered: " + error.code().message());
    }
}

} // namespace tolvek::app
