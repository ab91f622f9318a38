#pragma once

#include <cstdint>
#include <optional>

namespace tolvek::media {

// The audio file formats this program reads, as a file's leading bytes tell them.
enum class AudioFileType {
    flac,  // the FLAC marker, at the start or after ID3v2 tags
    wav,   // a RIFF container of WAVE data, or its RF64 / BW64 form for files past 4 GiB
    other, // anything else, an empty file included
};

// What the open file `fd` holds, judged by its first bytes alone (read without moving the
// file's offset), so that bytes which are no audio are refused at once rather than searched
// to their end for a stream.
AudioFileType audioFileType(int fd);

// Where the FLAC stream of the open file `fd` starts: at its first byte, or at the "fLaC"
// marker after the ID3v2 tags a tagger put before it (up to 16 in a row, each with its
// footer where it has one). None when the file holds no FLAC stream there.
std::optional<std::uint64_t> flacStreamStart(int fd);

// Whether the first 12 bytes of a file open a WAVE container ("RIFF", "RF64" or "BW64", then
// the size, then "WAVE").
bool isWaveHeader(const unsigned char* head);

// How errors name a file of another type: "not a FLAC or WAV audio file".
inline constexpr const char* notAudioFileText = "not a FLAC or WAV audio file";

} // namespace tolvek::media
