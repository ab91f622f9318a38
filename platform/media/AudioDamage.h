#pragma once

#include <cstdint>
#include <string>

namespace tolvek::media {

// A place where an audio file does not decode: bytes that are no FLAC audio, a damaged
// block header, a block that fails its checksum, a sample that is no finite number.
struct AudioDamage {
    std::uint64_t frame = 0; // frames decoded before it
    std::string what;        // "a block that fails its checksum"
};

} // namespace tolvek::media
