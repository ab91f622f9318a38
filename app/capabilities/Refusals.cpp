/*
 * Builds the sentence for each kind of refused call by joining fixed wording with the command,
 * window, path or argument concerned. The functions only return the text; throwing or sending it
 * is left to the caller.
 */
#include "app/capabilities/Refusals.h"

namespace tolvek::app::Refusals {

namespace {
// The views are copied into the result before the call ends, so callers may pass temporaries.
std::string text(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}
} // namespace

std::string notAllowed(std::string_view command, std::string_view window) {
    return text({"command ", command, " not allowed for window ", window});
}

std::string notFound(std::string_view command) { return text({"command ", command, " not found"}); }

std::string forbiddenPath(std::string_view path) { return text({"forbidden path: ", path}); }

std::string forbiddenUrl(std::string_view url) { return text({"forbidden URL: ", url}); }

std::string forbiddenProgram(std::string_view name) { return text({"forbidden program: ", name}); }

std::string forbiddenArguments(std::string_view name) { return text({"forbidden arguments for ", name}); }

std::string invalidArgument(std::string_view argument, std::string_view command, std::string_view reason) {
    return text({"invalid argument ", argument, " for command ", command, ": ", reason});
}

} // namespace tolvek::app::Refusals
