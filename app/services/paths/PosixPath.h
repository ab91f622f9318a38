#pragma once

#include <string>
#include <string_view>
#include <vector>

// Path texts as the pages expect them: POSIX rules, nothing looked up on disk.
namespace tolvek::app::PosixPath {

// Removes "." and empty components and resolves ".." against the components before it
// (above the root of an absolute path there is nothing). "" and a path that reduces to
// nothing give "."; a final "/" is kept.
std::string normalize(std::string_view path);
// The non-empty parts joined with "/", normalised; "." when all are empty.
std::string join(const std::vector<std::string>& parts);
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// The extension without its dot ("md"); "" for none and for names that only start with one.
std::string extname(std::string_view path);
bool isAbsolute(std::string_view path);

} // namespace tolvek::app::PosixPath
