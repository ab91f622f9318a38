#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvek::app {

// An update package: a gzip-compressed tar archive of the files of the installation
// folder, by their paths relative to it. Only regular files and folders are taken.
struct PackageEntry {
    std::string path; // relative, without "." or ".." components
    bool directory = false;
    unsigned mode = 0644; // permission bits of a file (0755 for programs)
    std::string contents;
};

// Throws std::runtime_error for an archive that is damaged, holds links or devices, or
// names a path outside the folder it is unpacked into.
std::vector<PackageEntry> readTarGz(std::string_view bytes);

// Replaces the folder `directory` by a copy of it with the entries written over it: the
// copy is staged whole beside it, then the two folders are exchanged in one step, so a
// failure leaves the old installation as it was and nothing half new. Nothing is written
// through a link. Throws std::runtime_error (the staged folder is removed).
void installPackage(const std::vector<PackageEntry>& entries, const std::string& directory);

} // namespace tolvek::app
