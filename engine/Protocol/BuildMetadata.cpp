/*
 * Picks a build value from compiled-in text or an environment map, and builds such a map from the
 * process environment.
 */
#include "engine/Protocol/BuildMetadata.h"

extern char** environ;

namespace tolvek::protocol::BuildMetadata {

std::string value(const std::string& compiled, const std::map<std::string, std::string>& environment, const std::string& key) {
    if (!compiled.empty() && compiled != "unknown") return compiled;
    auto it = environment.find(key);
    if (it != environment.end() && !it->second.empty()) return it->second;
    return "unknown";
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> env;
    for (char** p = environ; p && *p; ++p) {
        std::string entry(*p);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Only the first "=" splits, so "A=b=c" stores "b=c" under "A"; emplace keeps the first
        // entry when a name repeats.
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

} // namespace tolvek::protocol::BuildMetadata
