#pragma once

#include "app/capabilities/CapabilityChecker.h"

#include <string>
#include <vector>

namespace tolvek::app {

// Files and folders the user picked in the open dialog stay granted across launches: each
// grant is added to the shared file-access scope (which only the windows holding file
// operations use) and written to a file in the application's data folder.
class PersistedScopes {
public:
    PersistedScopes(CapabilityChecker& checker, std::string file);

    // Grants what the file lists; a missing or unreadable file grants nothing.
    void load();
    // Grants and remembers. Throws std::runtime_error when the file cannot be written
    // (the grant then holds for this launch only), and, granting nothing, when the path or
    // where its links lead is not valid UTF-8 (the refusal shows the other bytes as "\xE9").
    void grant(const std::string& path, bool recursive);

private:
    void save() const;

    struct Grant {
        std::string path;
        bool recursive = false;
    };
    CapabilityChecker& checker_;
    std::string file_;
    std::vector<Grant> grants_;
};

} // namespace tolvek::app
