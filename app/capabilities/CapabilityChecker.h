#pragma once

#include "app/capabilities/AccessRules.h"
#include "app/capabilities/ScopeBases.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::app {

// The outcome of checking one call. When allowed, `resolved` holds what the service must
// act on instead of the page's own values:
//   "paths":   {argument: canonical path}          (file and open scopes)
//   "url":     the URL as checked                  (URL and HTTP scopes)
//   "program": {name, sidecar, program?, args}     (spawn and run scopes; args as they run)
struct CheckResult {
    std::optional<std::string> refusal;
    nlohmann::json resolved = nlohmann::json::object();

    bool allowed() const { return !refusal.has_value(); }
};

// Decides, before any service runs, whether a window's page may make a call: the command
// must be granted by a capability of that window, and a scoped value (a path, a URL, a
// program with its arguments) must match a scope entry of a granting capability or the
// shared scope. What is not granted is refused.
class CapabilityChecker {
public:
    CapabilityChecker(AccessRules rules, ScopeBases bases);

    CheckResult check(std::string_view window, std::string_view command, const nlohmann::json& args) const;

    // Adds a folder (with everything in it) or a file to the shared file-access scope, as
    // the open dialog does for what the user picked. Safe from any thread.
    void grantPath(const std::string& path, bool recursive);

    const ScopeBases& bases() const { return bases_; }

private:
    std::vector<const Capability*> granting(std::string_view window, std::string_view command) const;
    std::optional<std::string> checkPaths(const ScopedArguments& scoped, std::string_view command,
                                          const std::vector<const Capability*>& granting, const nlohmann::json& args,
                                          nlohmann::json& resolved) const;
    std::optional<std::string> checkUrl(const ScopedArguments& scoped, std::string_view command,
                                        const std::vector<const Capability*>& granting, const nlohmann::json& args,
                                        nlohmann::json& resolved) const;
    std::optional<std::string> checkProgram(const ScopedArguments& scoped, std::string_view command,
                                            const std::vector<const Capability*>& granting, const nlohmann::json& args,
                                            nlohmann::json& resolved) const;
    std::vector<std::string> patternsFor(const std::string& kind, const std::vector<const Capability*>& granting) const;

    AccessRules rules_;
    ScopeBases bases_;
    mutable std::mutex grantedMutex_;
    struct Grant {
        std::string path;
        bool recursive;
    };
    bool isGranted(const std::string& canonicalPath) const;
    std::vector<Grant> granted_; // run-time additions to the shared file scope
};

} // namespace tolvek::app
