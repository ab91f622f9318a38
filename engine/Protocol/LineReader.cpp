#include "engine/Protocol/LineReader.h"

#include "platform/io/FileOutput.h"
#include "platform/text/Utf8.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek::protocol {

namespace {

void dropCarriageReturn(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The line as UTF-8, copied only where a malformed byte has to be replaced.
std::string asText(std::string line) { return text::isValidUtf8(line) ? std::move(line) : text::sanitizeUtf8(line); }

} // namespace

void LineReader::dropByteOrderMark(std::string& line) {
    // Editors and shells that write UTF-8 "with signature" put a byte order mark before the
    // first line only: it marks the encoding and is no part of the text.
    if (firstLine_ && std::string_view(line).starts_with(byteOrderMark)) line.erase(0, byteOrderMark.size());
    firstLine_ = false;
}

void LineReader::skipOverlong() {
    if (onOverlong_) onOverlong_();
}

std::optional<std::string> LineReader::readLine() {
    std::size_t searched = 0;
    for (;;) {
        const auto lf = pending_.find('\n', searched);
        if (lf != std::string::npos) {
            // A long line is taken over rather than copied where nothing follows it yet.
            std::string line;
            if (lf + 1 == pending_.size()) {
                line = std::move(pending_);
                pending_ = std::string();
                line.resize(lf);
            } else {
                line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
            }
            searched = 0;
            if (discarding_) {
                discarding_ = false; // the tail of a line already reported
                continue;
            }
            dropByteOrderMark(line);
            dropCarriageReturn(line);
            if (line.size() > maxLineBytes_) {
                skipOverlong();
                continue;
            }
            return asText(std::move(line));
        }
        if (discarding_) {
            pending_.clear();
        } else if (maxLineBytes_ != unlimited && pending_.size() > maxLineBytes_ + 1) {
            // Too long whatever follows (one byte more may still be a carriage return).
            pending_.clear();
            discarding_ = true;
            firstLine_ = false;
            skipOverlong();
        }
        searched = pending_.size();
        if (ended_) break;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Another holder of the open input may have made it non-blocking: nothing has come
        // yet, which is not its end.
        if (n < 0 && io::wouldBlock(errno) && io::waitUntilReady(fd_, POLLIN)) continue;
        if (n <= 0) {
            ended_ = true;
            break;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    if (discarding_ || pending_.empty()) return std::nullopt;
    std::string line = std::move(pending_);
    pending_.clear();
    dropByteOrderMark(line);
    dropCarriageReturn(line);
    if (line.size() > maxLineBytes_) {
        skipOverlong();
        return std::nullopt;
    }
    return asText(std::move(line));
}

} // namespace tolvek::protocol
