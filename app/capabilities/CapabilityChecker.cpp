/*
 * Decides whether a window's call may go ahead and which values it may use. check first collects
 * the capabilities that grant the command to the window; if the command has scoped arguments, it
 * then hands them to checkPaths, checkUrl or checkProgram. Each of these returns a refusal, or
 * writes the accepted values to resolved and returns nothing. Paths granted at run time are kept
 * apart from the loaded rules, in a list under a mutex, since grantPath may run while another
 * thread checks a call.
 */
#include "app/capabilities/CapabilityChecker.h"

#include "app/capabilities/Refusals.h"
#include "app/capabilities/ScopeMatcher.h"

#include <regex>

namespace tolvek::app {

using nlohmann::json;

namespace {

// The text argument `name`, or the invalid-argument refusal in `refusal`.
const std::string* textArgument(const json& args, const std::string& name, std::string_view command,
                                std::optional<std::string>& refusal) {
    // args must be an object here; find on any other JSON type gives end() and would be reported
    // as missing.
    auto value = args.find(name);
    if (value == args.end()) refusal = Refusals::invalidArgument(name, command, "missing");
    else if (!value->is_string()) refusal = Refusals::invalidArgument(name, command, "expected a string");
    else if (value->get_ref<const std::string&>().find('\0') != std::string::npos)
        refusal = Refusals::invalidArgument(name, command, Refusals::cutShort);
    else return &value->get_ref<const std::string&>();
    return nullptr;
}

} // namespace

CapabilityChecker::CapabilityChecker(AccessRules rules, ScopeBases bases) : rules_(std::move(rules)), bases_(std::move(bases)) {}

// The pointers refer into rules_, which is not changed after construction. An empty result means
// the command is refused.
std::vector<const Capability*> CapabilityChecker::granting(std::string_view window, std::string_view command) const {
    std::vector<const Capability*> result;
    for (const Capability& capability : rules_.capabilities) {
        if (!capability.windows.count(std::string(window))) continue;
        for (const std::string& permission : capability.permissions) {
            auto it = rules_.permissions.find(permission);
            if (it != rules_.permissions.end() && it->second.count(std::string(command))) {
                result.push_back(&capability);
                // One permission is enough; stopping here also keeps a capability from being
                // listed twice when two of its permissions hold the command.
                break;
            }
        }
    }
    return result;
}

// Shared patterns are added for the whole kind, whichever capability granted the command. They do
// not grant a command by themselves, because check refuses before this point when no capability
// does.
std::vector<std::string> CapabilityChecker::patternsFor(const std::string& kind,
                                                        const std::vector<const Capability*>& granting) const {
    std::vector<std::string> patterns;
    for (const Capability* capability : granting) {
        auto it = capability->patterns.find(kind);
        if (it != capability->patterns.end()) patterns.insert(patterns.end(), it->second.begin(), it->second.end());
    }
    auto shared = rules_.sharedScopes.find(kind);
    if (shared != rules_.sharedScopes.end()) patterns.insert(patterns.end(), shared->second.begin(), shared->second.end());
    for (std::string& pattern : patterns) pattern = bases_.expand(pattern);
    return patterns;
}

// Every listed argument has to pass. The first that fails refuses the call, and resolved receives
// the paths only once all have passed.
std::optional<std::string> CapabilityChecker::checkPaths(const ScopedArguments& scoped, std::string_view command,
                                                         const std::vector<const Capability*>& granting, const json& args,
                                                         json& resolved) const {
    std::vector<std::string> patterns = patternsFor(scoped.scope, granting);
    json paths = json::object();
    for (const auto& [argument, follow] : scoped.paths) {
        std::optional<std::string> refusal;
        const std::string* text = textArgument(args, argument, command, refusal);
        if (!text) return refusal;
        const std::string& given = *text;
        std::optional<std::string> canonical =
            ScopeMatcher::canonicalize(given, follow ? ScopeMatcher::LastComponent::follow : ScopeMatcher::LastComponent::link);
        // Run-time grants count for the "fs" scope alone, so a picked folder does not widen what
        // other path scopes accept.
        bool inScope = canonical && scoped.scope == "fs" && isGranted(*canonical);
        if (canonical && !inScope) {
            for (const std::string& pattern : patterns) {
                if (ScopeMatcher::matchesPath(pattern, *canonical)) {
                    inScope = true;
                    break;
                }
            }
        }
        // A path with no canonical form ends here too, and gets the same refusal as one outside
        // the scope.
        if (!inScope) return Refusals::forbiddenPath(given);
        paths[argument] = *canonical;
    }
    resolved["paths"] = std::move(paths);
    return std::nullopt;
}

// One matching pattern is enough; with no patterns for the scope, the URL is refused.
std::optional<std::string> CapabilityChecker::checkUrl(const ScopedArguments& scoped, std::string_view command,
                                                       const std::vector<const Capability*>& granting, const json& args,
                                                       json& resolved) const {
    std::optional<std::string> refusal;
    const std::string* text = textArgument(args, scoped.url, command, refusal);
    if (!text) return refusal;
    const std::string& url = *text;
    for (const std::string& pattern : patternsFor(scoped.scope, granting)) {
        if (ScopeMatcher::matchesUrl(pattern, url)) {
            resolved["url"] = url;
            return std::nullopt;
        }
    }
    return Refusals::forbiddenUrl(url);
}

// Tries the entries of the granting capabilities in order and takes the first whose name and
// arguments both fit, so entries may share a name and differ in their argument rules. A missing
// "args" counts as an empty list.
std::optional<std::string> CapabilityChecker::checkProgram(const ScopedArguments& scoped, std::string_view command,
                                                           const std::vector<const Capability*>& granting, const json& args,
                                                           json& resolved) const {
    std::optional<std::string> refusal;
    const std::string* name = textArgument(args, scoped.program, command, refusal);
    if (!name) return refusal;
    std::vector<std::string> given;
    auto list = args.find("args");
    if (list != args.end()) {
        bool strings = list->is_array();
        // The range is evaluated once, before the flag can change. For a value that is not an
        // array the loop runs over an empty list and the flag stays false.
        for (const json& item : strings ? *list : json::array()) strings = strings && item.is_string();
        if (!strings) return Refusals::invalidArgument("args", command, "expected a list of strings");
        given = list->get<std::vector<std::string>>();
        for (const std::string& item : given) {
            if (item.find('\0') != std::string::npos) return Refusals::invalidArgument("args", command, Refusals::cutShort);
        }
    }

    const std::string& requested = *name;
    bool named = false;
    for (const Capability* capability : granting) {
        auto entries = capability->programs.find(scoped.scope);
        if (entries == capability->programs.end()) continue;
        for (const ProgramEntry& entry : entries->second) {
            if (entry.name != requested) continue;
            // Remembered so that the final refusal can tell a known program with unfitting
            // arguments from an unknown program.
            named = true;
            std::vector<std::string> argv;
            bool accepted = true;
            if (entry.anyArguments) {
                argv = given;
            } else {
                // Positional: fixed texts replace whatever the page sent there, validators
                // must match the page's argument whole, extra arguments are dropped.
                for (size_t i = 0; i < entry.arguments.size() && accepted; ++i) {
                    const ProgramEntry::Argument& argument = entry.arguments[i];
                    // For the entry "-o" plus the validator [a-z]+, the page's ["-x", "abc", "-v"]
                    // gives ["-o", "abc"]. With ["-x"] alone, i = 1 is past the end of the list
                    // and the entry is not accepted.
                    if (!argument.validator) {
                        argv.push_back(argument.text);
                    } else if (i < given.size() && std::regex_match(given[i], std::regex("^(?:" + argument.text + ")$"))) {
                        argv.push_back(given[i]);
                    } else {
                        accepted = false;
                    }
                }
            }
            // A misfit only rules out this entry; a later one with the same name may still accept
            // the call.
            if (!accepted) continue;
            json program = {{"name", entry.name}, {"sidecar", entry.sidecar}, {"args", argv}};
            if (!entry.program.empty()) program["program"] = entry.program;
            resolved["program"] = std::move(program);
            return std::nullopt;
        }
    }
    return named ? Refusals::forbiddenArguments(requested) : Refusals::forbiddenProgram(requested);
}

CheckResult CapabilityChecker::check(std::string_view window, std::string_view command, const json& args) const {
    CheckResult result;
    std::vector<const Capability*> capabilities = granting(window, command);
    if (capabilities.empty()) {
        result.refusal = Refusals::notAllowed(command, window);
        return result;
    }
    auto scoped = rules_.scopedArguments.find(std::string(command));
    // With no scoped arguments the grant alone decides, and resolved stays an empty object.
    if (scoped == rules_.scopedArguments.end()) return result;
    if (!args.is_object()) {
        result.refusal = Refusals::invalidArgument("args", command, "expected an object");
        return result;
    }
    const ScopedArguments& spec = scoped->second;
    // At most one check runs: paths come before url, and url before program. A spec that sets more
    // than one has only the first of them checked.
    if (!spec.paths.empty()) result.refusal = checkPaths(spec, command, capabilities, args, result.resolved);
    else if (!spec.url.empty()) result.refusal = checkUrl(spec, command, capabilities, args, result.resolved);
    else if (!spec.program.empty()) result.refusal = checkProgram(spec, command, capabilities, args, result.resolved);
    // Keeps the rule that a refusal never carries resolved values.
    if (result.refusal) result.resolved = json::object();
    return result;
}

void CapabilityChecker::grantPath(const std::string& path, bool recursive) {
    // isGranted compares against canonical paths, so the grant is stored in that form; a path that
    // has none adds nothing.
    std::optional<std::string> canonical = ScopeMatcher::canonicalize(path);
    if (!canonical) return;
    std::lock_guard lock(grantedMutex_);
    granted_.push_back({*canonical, recursive});
}

// Granted paths are compared literally: a picked folder's name may hold "*" or "?".
bool CapabilityChecker::isGranted(const std::string& canonicalPath) const {
    std::lock_guard lock(grantedMutex_);
    for (const Grant& grant : granted_) {
        if (canonicalPath == grant.path) return true;
        // The closing slash keeps a grant on "/data/doc" from covering "/data/docs". The root
        // already ends in one; adding another would give "//", which no ordinary path such as
        // "/data" starts with.
        std::string prefix = grant.path == "/" ? "/" : grant.path + "/";
        if (grant.recursive && canonicalPath.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

} // namespace tolvek::app
