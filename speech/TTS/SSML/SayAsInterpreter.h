#pragma once

#include <optional>
#include <string>

namespace kelvane::SayAsInterpreter {

// English words for a short text read as an SSML `interpret-as` kind: "characters" (or
// "spell-out"), "cardinal" (or "number"), "ordinal", "year", "digits", "date" (with `format`
// "mdy", "dmy", "ymd", "md", "dm", "y", "m" or "d"), "time", "telephone" and "fraction".
// The kind is matched in any letter case, trimmed of spaces and tabs.
//
// Never fails: content that does not fit its kind comes back trimmed of spaces and tabs; an
// unknown kind, and a year without a readable number, give the content exactly as it came.
// "digits" and "telephone" give "" for content without digits. Callers detect a reading
// that did not happen by the digits left in the result. Pure; callable from any thread.
std::string interpret(const std::string& content, const std::string& interpretAs, const std::optional<std::string>& format);

} // namespace kelvane::SayAsInterpreter
