/*
 * Turns the access JSON and the capability files into AccessRules. Permissions are read before the
 * capabilities, because the permission names in a capability are checked against them. A missing
 * required key, a wrong JSON type, an unknown permission or a bad validator ends the parse with an
 * exception, so half-read rules are never returned.
 */
#include "app/capabilities/AccessRules.h"

#include <regex>
#include <stdexcept>

namespace tolvek::app {

using nlohmann::json;

namespace {

ProgramEntry parseProgram(const json& item) {
    ProgramEntry entry;
    entry.name = item.at("name").get<std::string>();
    entry.program = item.value("program", "");
    entry.sidecar = item.value("sidecar", false);
    const json& arguments = item.at("args");
    // With true the page's arguments are passed on as they are; with false the list stays empty,
    // so the program is started with no arguments.
    if (arguments.is_boolean()) {
        entry.anyArguments = arguments.get<bool>();
        return entry;
    }
    for (const json& argument : arguments) {
        if (argument.is_string()) {
            entry.arguments.push_back({false, argument.get<std::string>()});
        } else {
            std::string expression = argument.at("validator").get<std::string>();
            // Compiled here only so that a bad expression fails at load; the entry keeps the text,
            // and checkProgram compiles it again when matching.
            std::regex check(expression, std::regex::ECMAScript); // throws on a bad expression
            entry.arguments.push_back({true, expression});
        }
    }
    return entry;
}

Capability parseCapability(const json& file, const std::map<std::string, std::set<std::string>>& permissions) {
    Capability capability;
    capability.identifier = file.at("identifier").get<std::string>();
    for (const json& window : file.at("windows")) capability.windows.insert(window.get<std::string>());
    for (const json& permission : file.at("permissions")) {
        std::string name = permission.get<std::string>();
        // Without this check a misspelt name would load quietly and grant nothing.
        if (!permissions.count(name))
            throw std::runtime_error("capability " + capability.identifier + " names unknown permission " + name);
        capability.permissions.insert(name);
    }
    // Held in a named variable because items() only refers to its object; looping over
    // value(...).items() directly would leave it pointing at a destroyed temporary.
    const json scopes = file.value("scopes", json::object());
    for (const auto& [kind, entries] : scopes.items()) {
        for (const json& entry : entries) {
            if (kind == "spawn" || kind == "run") capability.programs[kind].push_back(parseProgram(entry));
            else capability.patterns[kind].push_back(entry.get<std::string>());
        }
    }
    return capability;
}

} // namespace

AccessRules AccessRules::parse(const json& access, const std::vector<json>& capabilityFiles) {
    try {
        AccessRules rules;
        for (const auto& [name, commands] : access.at("permissions").items())
            rules.permissions[name] = commands.get<std::set<std::string>>();
        for (const auto& [command, spec] : access.at("scopedArguments").items()) {
            ScopedArguments scoped;
            scoped.scope = spec.at("scope").get<std::string>();
            const json paths = spec.value("paths", json::object());
            // Only the word "follow" stores true; any other mode stores false.
            for (const auto& [argument, mode] : paths.items()) scoped.paths[argument] = mode.get<std::string>() == "follow";
            scoped.url = spec.value("url", "");
            scoped.program = spec.value("program", "");
            rules.scopedArguments[command] = std::move(scoped);
        }
        const json shared = access.value("sharedScopes", json::object());
        for (const auto& [kind, patterns] : shared.items()) rules.sharedScopes[kind] = patterns.get<std::vector<std::string>>();
        for (const json& file : capabilityFiles) rules.capabilities.push_back(parseCapability(file, rules.permissions));
        return rules;
    } catch (const json::exception& error) {
        // Library errors are rethrown as std::runtime_error, the type the unknown-permission error
        // already has; that one passes both handlers unchanged.
        throw std::runtime_error(std::string("malformed access rules: ") + error.what());
    } catch (const std::regex_error& error) {
        throw std::runtime_error(std::string("malformed argument validator: ") + error.what());
    }
}

} // namespace tolvek::app
