#pragma once

// A path that events name must be valid UTF-8: events carry text, so a name with other
// bytes would come back with U+FFFD in their place, naming a file that does not exist.
// Such a path is refused before anything is read or written.

#include <optional>
#include <string>

namespace tolvek::engine {

// Nothing when `path` is valid UTF-8; else the refusal, naming the path by its `role` ("the
// meeting folder") and showing the bytes that are no UTF-8 ("m_\xFF").
std::optional<std::string> utf8PathRefusal(const std::string& role, const std::string& path);

// Throws std::runtime_error with the refusal when `path` is not valid UTF-8.
void requireUtf8Path(const std::string& role, const std::string& path);

// The same for a folder the command writes into or moves from, which must also be named: an
// empty text (a script's variable left unset) would otherwise stand for no folder at all or
// for whatever folder the engine was started in.
void requireFolderPath(const std::string& role, const std::string& path);

} // namespace tolvek::engine
