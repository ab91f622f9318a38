#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// A file as the hub lists it: its path from the repository root ("/"-separated) and its
// size in bytes, -1 when the listing gave none.
struct RemoteFile {
    std::string path;
    std::int64_t size = -1;

    friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

} // namespace kelvane
