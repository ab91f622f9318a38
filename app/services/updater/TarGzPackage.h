#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvek::app {

// An update package: a gzip-compressed tar archive of the files of the installation
// folder, by their paths relative to it. Only regular files and folders are taken.
struct PackageEntry {
    std::string path;       // relative, without "." or ".." components
    bool directory = false;
    unsigned mode = 0644;   // permission bits of a file (0755 for programs)
    std::string contents;
};

// Throws std::runtime_error for an archive that is damaged, holds links or devices, or
// names a path outside the folder it is unpacked into.
std::vector<PackageEntry> readTarGz(std::string_view bytes);

// Writes the entries under `directory`: every file is first written whole beside its
// target, and only when all are written are they renamed over their targets. Nothing is
// written through a link. Throws std::runtime_error (the staged files are removed).
void installPackage(const std::vector<PackageEntry>& entries, const std::string& directory);

} // namespace tolvek::app
