#pragma once

// The argument rules that the entry point itself enforces for the commands whose options
// carry values. Each takes the whole argument list (the command word first) and returns
// none for a usage error.

#include "engine/Commands.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Whether an argument names an option ("--…") rather than giving a value.
bool startsWithDashes(const std::string& argument);

std::optional<RecordOptions> recordArguments(const std::vector<std::string>& args);

struct SettleArguments {
    std::string scratchRoot;
    std::map<std::string, std::string> destinations; // entry id -> meeting folder
    std::optional<std::string> only;
};
std::optional<SettleArguments> settleArguments(const std::vector<std::string>& args);

struct MicControlArguments {
    std::vector<std::string> preferredInputUIDs;
    bool fixture = false;
};
std::optional<MicControlArguments> micControlArguments(const std::vector<std::string>& args);

struct ModelsArguments {
    std::vector<ModelSelection> selection;
    ModelMode mode = ModelMode::verify;
};
std::optional<ModelsArguments> modelsArguments(const std::vector<std::string>& args);

} // namespace tolvek::engine
