#pragma once

#include <nlohmann/json.hpp>

#include <string>

// File operations on paths the access check has already settled (absolute, canonical).
// Failures throw std::runtime_error with a text naming the error, the operation and the
// path: "ENOENT: No such file or directory, stat '/a/b'".
namespace tolvek::app::FileOperations {

bool exists(const std::string& path);
// {size, mtime (milliseconds since 1970, with fractions), isFile, isDirectory, isSymlink}
nlohmann::json stat(const std::string& path);
nlohmann::json lstat(const std::string& path);
// [{name, isFile, isDirectory, isSymlink}] sorted by name; links are reported as links. A
// name's bytes that are not UTF-8 are written "\xE9": a call on that name refers to no file.
nlohmann::json readDir(const std::string& path);
// The file's text; bytes that are not UTF-8 become U+FFFD.
std::string readText(const std::string& path);
// Never writes through a link that appeared after the path was checked. A new file is the
// user's alone (0600), and so is a new folder (0700).
void writeText(const std::string& path, const std::string& contents, bool append);
void mkdir(const std::string& path, bool recursive);
// Files and links are unlinked (a link's target is never touched), empty folders removed;
// with `recursive` a folder goes with everything in it, links inside included, never
// what they point to.
void remove(const std::string& path, bool recursive);
void rename(const std::string& from, const std::string& to);

// Writes a whole file the shell keeps for itself: to a fresh file beside it, then renamed
// over it, so a crash leaves the old or the new text, never a part. Makes the folder.
// Throws std::system_error with the system's error.
void replaceWhole(const std::string& path, const std::string& contents, unsigned mode);

} // namespace tolvek::app::FileOperations
