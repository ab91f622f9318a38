#pragma once

#include "engine/MicMute/MicMuteController.h"
#include "engine/Protocol/ErrorEvent.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

namespace MicMuteCommand {

// Runs the `mic-control` command until SIGINT, SIGTERM, the end of standard input or a
// failed write of an event. Throws when the first state cannot be published.
void run(const std::vector<std::string>& preferredInputUIDs, bool fixture);

// Carries out one standard-input line. Blank lines do nothing; a line that is no command
// and a failed command each give a non-fatal error event.
std::optional<protocol::ErrorEvent> handleLine(MicMuteController& controller, const std::string& line);

} // namespace MicMuteCommand

} // namespace tolvek::engine
