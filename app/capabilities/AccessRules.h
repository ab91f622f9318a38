#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvek::app {

// How a command's arguments are limited: which scope kind applies and which arguments
// carry the values to check.
struct ScopedArguments {
    std::string scope;                 // "fs", "open", "url", "http", "spawn", "run"
    std::map<std::string, bool> paths; // argument -> true to follow a final link
    std::string url;                   // argument holding a URL
    std::string program;               // argument holding a program entry's name
};

// A named program that may be started: fixed or validated arguments, or any (`anyArguments`).
struct ProgramEntry {
    struct Argument {
        bool validator = false; // false: fixed text passed as is
        std::string text;       // the fixed text or the validator's expression
    };
    std::string name;
    std::string program; // run entries: the executable; spawn entries: empty
    bool sidecar = false;
    bool anyArguments = false;
    std::vector<Argument> arguments;
};

struct Capability {
    std::string identifier;
    std::set<std::string> windows;
    std::set<std::string> permissions;
    std::map<std::string, std::vector<std::string>> patterns;  // "fs", "open", "url", "http"
    std::map<std::string, std::vector<ProgramEntry>> programs; // "spawn", "run"
};

// The access rules of the application, as written in app/config/access.json and the
// capability files; fixed at build time.
struct AccessRules {
    std::map<std::string, std::set<std::string>> permissions; // permission -> commands
    std::map<std::string, ScopedArguments> scopedArguments;   // command -> its scope
    std::map<std::string, std::vector<std::string>> sharedScopes;
    std::vector<Capability> capabilities;

    // Throws std::runtime_error naming what is wrong.
    static AccessRules parse(const nlohmann::json& access, const std::vector<nlohmann::json>& capabilityFiles);
};

} // namespace tolvek::app
