#pragma once

#include <map>
#include <string>

namespace tolvek::protocol::BuildMetadata {

// The values compiled into this program: the version, and the commit the tree was checked
// out at when it was built ("unknown" for a tree without its own git history).
inline constexpr const char* compiledVersion = TOLVEK_COMPILED_VERSION;
extern const char* const compiledCommit;

// The compiled value, unless it is empty or "unknown"; then the environment variable
// `key` when it is set and not empty; else "unknown".
std::string value(const std::string& compiled, const std::map<std::string, std::string>& environment, const std::string& key);

// The process environment as a map.
std::map<std::string, std::string> processEnvironment();

} // namespace tolvek::protocol::BuildMetadata
