#include "engine/Protocol/LineReader.h"

#include "platform/text/Utf8.h"

#include <unistd.h>

#include <cerrno>

namespace tolvek::protocol {

namespace {

std::string finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return text::sanitizeUtf8(line);
}

} // namespace

std::optional<std::string> LineReader::readLine() {
    std::size_t searched = 0;
    for (;;) {
        auto lf = pending_.find('\n', searched);
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return finish(std::move(line));
        }
        searched = pending_.size();
        if (ended_) break;
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            break;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    if (pending_.empty()) return std::nullopt;
    std::string line = std::move(pending_);
    pending_.clear();
    return finish(std::move(line));
}

} // namespace tolvek::protocol
