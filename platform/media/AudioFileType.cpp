#include "platform/media/AudioFileType.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tolvek::media {

namespace {

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool readAt(int fd, std::uint64_t offset, unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A FLAC stream may follow an ID3v2 tag: "ID3", version, flags, then the tag's size in four
// bytes of seven bits each, not counting its 10-byte header or its footer.
bool flacAfterTag(int fd, const unsigned char (&head)[10]) {
    std::uint64_t tagSize = 10;
    for (int i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return false;
        tagSize += static_cast<std::uint64_t>(head[i]) << (7 * (9 - i));
    }
    if (head[5] & 0x10) tagSize += 10;
    unsigned char marker[4] = {};
    return readAt(fd, tagSize, marker, sizeof marker) && std::memcmp(marker, "fLaC", 4) == 0;
}

} // namespace

bool isWaveHeader(const unsigned char* head) {
    const bool container = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
    return container && std::memcmp(head + 8, "WAVE", 4) == 0;
}

AudioFileType audioFileType(int fd) {
    unsigned char head[12] = {};
    if (!readAt(fd, 0, head, 4)) return AudioFileType::other;
    if (std::memcmp(head, "fLaC", 4) == 0) return AudioFileType::flac;
    if (readAt(fd, 0, head, 12) && isWaveHeader(head)) return AudioFileType::wav;
    unsigned char tag[10] = {};
    if (std::memcmp(head, "ID3", 3) == 0 && readAt(fd, 0, tag, sizeof tag) && flacAfterTag(fd, tag)) return AudioFileType::flac;
    return AudioFileType::other;
}

} // namespace tolvek::media
