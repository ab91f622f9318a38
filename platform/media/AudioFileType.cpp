#include "platform/media/AudioFileType.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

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

// The bytes a file holds past `offset` when an ID3v2 tag starts there: "ID3", version,
// flags, then the tag's size in four bytes of seven bits each, not counting its 10-byte
// header or the footer a flag announces. None when no tag starts there.
std::optional<std::uint64_t> id3TagSize(int fd, std::uint64_t offset) {
    unsigned char head[10] = {};
    if (!readAt(fd, offset, head, sizeof head) || std::memcmp(head, "ID3", 3) != 0) return std::nullopt;
    std::uint64_t size = 10;
    for (int i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return std::nullopt;
        size += static_cast<std::uint64_t>(head[i]) << (7 * (9 - i));
    }
    if (head[5] & 0x10) size += 10;
    return size;
}

// A file of nothing but tags is no audio: this many in a row are passed over, no more.
constexpr int kMostTags = 16;

} // namespace

std::optional<std::uint64_t> flacStreamStart(int fd) {
    std::uint64_t offset = 0;
    for (int tags = 0; tags <= kMostTags; ++tags) {
        unsigned char marker[4] = {};
        if (!readAt(fd, offset, marker, sizeof marker)) return std::nullopt;
        if (std::memcmp(marker, "fLaC", 4) == 0) return offset;
        const auto tag = id3TagSize(fd, offset);
        if (!tag) return std::nullopt;
        offset += *tag;
    }
    return std::nullopt;
}

bool isWaveHeader(const unsigned char* head) {
    const bool container = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
    return container && std::memcmp(head + 8, "WAVE", 4) == 0;
}

AudioFileType audioFileType(int fd) {
    if (flacStreamStart(fd)) return AudioFileType::flac;
    unsigned char head[12] = {};
    if (readAt(fd, 0, head, 12) && isWaveHeader(head)) return AudioFileType::wav;
    return AudioFileType::other;
}

} // namespace tolvek::media
