#pragma once

#include <filesystem>

namespace kelvane::TtsCacheDirectory {

// The synthesizers' cache root, "$XDG_CACHE_HOME/kelvane" (default ~/.cache/kelvane). The
// resource downloaders keep their models under its "Models" folder. Creates nothing.
std::filesystem::path root();

// The cache root, created with its parents when nothing exists at its path; an existing file
// or folder there is accepted as it is. The file system's error passes through.
std::filesystem::path ensure();

// "<cache root>/Models", the synthesizers' default models root, created with its parents
// when nothing exists at its path. The file system's error passes through.
std::filesystem::path ensureModelsRoot();

} // namespace kelvane::TtsCacheDirectory
