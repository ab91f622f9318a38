#pragma once

#include <string>
#include <string_view>

// The texts a refused call fails with. Pages match on some of them (an access refusal of
// the file service is recognised by "forbidden path"), so they are kept in one place and
// mirrored by the pages' fake host.
namespace tolvek::app::Refusals {

std::string notAllowed(std::string_view command, std::string_view window);
std::string notFound(std::string_view command);
std::string forbiddenPath(std::string_view path);
std::string forbiddenUrl(std::string_view url);
std::string forbiddenProgram(std::string_view name);
std::string forbiddenArguments(std::string_view name);
// reason: "missing", "expected a string", "expected a list of strings", "expected an object",
// `cutShort`
std::string invalidArgument(std::string_view argument, std::string_view command, std::string_view reason);

// A text that holds a NUL character: the system would take only what comes before it, a
// name other than the one given.
inline constexpr std::string_view cutShort = "holds a NUL character, where the system would cut it short";

inline constexpr std::string_view wrongKey = "call refused: missing or wrong key";
inline constexpr std::string_view foreignOrigin = "call refused: not from the application's pages";
inline constexpr std::string_view malformedCall = "call refused: malformed call";

} // namespace tolvek::app::Refusals
