#pragma once

#include <map>
#include <string>

namespace tolvek::protocol::BuildMetadata {

// The values compiled into this program.
inline constexpr const char* compiledVersion = TOLVEK_COMPILED_VERSION;
inline constexpr const char* compiledCommit = TOLVEK_COMPILED_COMMIT;

// The compiled value, unless it is empty or "unknown"; then the environment variable
// `key` when it is set and not empty; else "unknown".
std::string value(const std::string& compiled, const std::map<std::string, std::string>& environment, const std::string& key);

// The process environment as a map.
std::map<std::string, std::string> processEnvironment();

} // namespace tolvek::protocol::BuildMetadata
