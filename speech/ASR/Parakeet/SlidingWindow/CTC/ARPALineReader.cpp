#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALineReader.h"

#include "platform/io/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace kelvane {

std::optional<ARPALineReader> ARPALineReader::open(const std::filesystem::path& path) {
    // Never waits for a writer: a named pipe or a device in the file's place is no model.
    std::string reason;
    const int fd = tolvek::io::openRegularFile(path.string(), reason);
    if (fd < 0) return std::nullopt;
    return ARPALineReader(fd);
}

ARPALineReader::ARPALineReader(ARPALineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), begin_(other.begin_), eof_(other.eof_),
      peakBuffered_(other.peakBuffered_) {}

ARPALineReader::~ARPALineReader() {
    if (fd_ >= 0) ::close(fd_); // a closing error changes nothing for a file only read
}

std::optional<std::string_view> ARPALineReader::nextLine() {
    std::size_t searchFrom = begin_;
    for (;;) {
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(searchFrom);
        const auto feed = std::find(first, buffer_.end(), '\n');
        if (feed != buffer_.end()) {
            const std::size_t end = static_cast<std::size_t>(feed - buffer_.begin());
            const std::string_view line(buffer_.data() + begin_, end - begin_);
            begin_ = end + 1;
            return line;
        }
        if (eof_) {
            if (begin_ == buffer_.size()) return std::nullopt;
            const std::string_view line(buffer_.data() + begin_, buffer_.size() - begin_);
            begin_ = buffer_.size();
            return line;
        }
        // Drop the bytes already returned before reading more, so the buffer never holds
        // more than the unfinished line and one chunk.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
        searchFrom = buffer_.size();
        const std::size_t kept = buffer_.size();
        buffer_.resize(kept + chunkSize);
        ssize_t count = 0;
        do {
            count = ::read(fd_, buffer_.data() + kept, chunkSize);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            const int error = errno;
            buffer_.resize(kept);
            throw std::system_error(error, std::generic_category(), "Cannot read ARPA file");
        }
        buffer_.resize(kept + static_cast<std::size_t>(count));
        peakBuffered_ = std::max(peakBuffered_, kept + chunkSize);
        if (count == 0) eof_ = true;
    }
}

} // namespace kelvane
