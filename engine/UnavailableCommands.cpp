// Commands whose subsystems are not in this build yet. Each answers with one fatal error
// and status 1. A command's real implementation replaces its line here.
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"

namespace tolvek::engine {} // namespace tolvek::engine
