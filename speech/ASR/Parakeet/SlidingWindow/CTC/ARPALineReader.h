#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Reads a file line by line in chunks of `chunkSize` bytes, so a file of any length is never
// held whole: the buffer holds at most one chunk plus the unfinished line before it.
// Lines end at a line feed; the last line needs none. Not copyable; closes the file on
// destruction.
class ARPALineReader {
public:
    static constexpr std::size_t chunkSize = 65536;

    // Nothing when the file cannot be opened for reading or is no regular file.
    static std::optional<ARPALineReader> open(const std::filesystem::path& path);

    ARPALineReader(ARPALineReader&& other) noexcept;
    ARPALineReader& operator=(ARPALineReader&&) = delete;
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;
    ~ARPALineReader();

    // The bytes of the next line without its line feed, valid until the next call; nothing
    // after the last line. Throws std::system_error when a read fails.
    std::optional<std::string_view> nextLine();

    // The largest number of bytes the buffer ever held.
    std::size_t peakBufferedBytes() const { return peakBuffered_; }

private:
    explicit ARPALineReader(int fd) : fd_(fd) {}

    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t begin_ = 0; // first byte not yet returned
    bool eof_ = false;
    std::size_t peakBuffered_ = 0;
};

} // namespace kelvane
