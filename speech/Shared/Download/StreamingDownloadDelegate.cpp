/*
 * Receives one HTTP download into a partial file and turns whatever ended it into a single result
 * or exception. The owner calls attach(), runs the transfer with handler(), and then calls
 * complete(). The response callback decides whether to append or start over and opens the file,
 * and the data callback writes each chunk within the size limit. Neither callback throws its own
 * failures: they record a reason in the shared state and return false. The watchdog likewise marks
 * a stall and cancels the transfer, and complete() later reads these marks in a fixed order.
 */
#include "speech/Shared/Download/StreamingDownloadDelegate.h"

#include "platform/http/TransportError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/DownloadLogger.h"
#include "speech/Shared/TaskCancellation.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace kelvane {

namespace {

// The whole text must be a number once outer spaces are trimmed. Empty text, "*", trailing
// characters and values outside 64 bits all give nothing.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes 500-999/1000": the total after the last "/" (empty pieces dropped).
std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    std::string_view text = value;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    return parseInt64(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// "bytes 500-999/1000": the first byte.
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    std::string_view text = value;
    if (text.substr(0, 6) != "bytes ") return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parseInt64(text.substr(0, dash));
}

// The validator of a range answer when it names another version than `validator` (the
// partial file's ETag or Last-Modified); nothing when it names the same one or none.
std::optional<std::string> otherVersionThan(const tolvek::http::Response& response, const std::optional<std::string>& validator) {
    if (!validator) return std::nullopt;
    const auto etag = response.header("ETag");
    const auto lastModified = response.header("Last-Modified");
    // One match is enough, because the validator may be either kind: a saved Last-Modified date
    // will not equal the ETag even when the version is the same.
    if (etag == validator || lastModified == validator) return std::nullopt;
    if (etag) return etag;
    return lastModified;
}

// Packs an errno value into an exception that can be kept in the state and rethrown later by
// complete().
std::exception_ptr systemError(int code, const std::string& what, const std::filesystem::path& path) {
    return std::make_exception_ptr(std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category())));
}

} // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                                                     std::int64_t minStallBytes, double stallWindow, ByteProgressHandler onProgress,
                                                     std::function<void(const tolvek::http::Response&)> onResponse,
                                                     std::int64_t expectedSize, std::optional<std::string> resumeValidator)
    : destination_(std::move(destination)), resumeOffset_(resumeOffset), path_(std::move(path)), minStallBytes_(minStallBytes),
      stallWindow_(stallWindow), onProgress_(std::move(onProgress)), onResponse_(std::move(onResponse)), expectedSize_(expectedSize),
      resumeValidator_(std::move(resumeValidator)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    // Covers an attempt dropped without complete(), which otherwise closes the file and leaves -1
    // here.
    if (state_.handle >= 0) ::close(state_.handle);
}

tolvek::dispatch::SerialQueue& StreamingDownloadDelegate::watchdogQueue() {
    static tolvek::dispatch::SerialQueue queue("com.kelvane.download.stall-watchdog");
    return queue;
}

void StreamingDownloadDelegate::attach(std::shared_ptr<tolvek::http::Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        // Marking the state finished makes any later tick return at once. The transfer is stored
        // under the same lock, so checkStall() sees either no task or a complete pointer.
        if (state_.cancelled || TaskCancellation::isCancelled()) {
            state_.cancelled = true;
            state_.finished = true;
            throw CancellationError();
        }
        state_.task = std::move(transfer);
    }
    // A minimum below one byte or a window that is not positive turns stall detection off.
    if (minStallBytes_ < 1 || stallWindow_ <= 0) return;
    auto timer = std::make_unique<tolvek::dispatch::Timer>(watchdogQueue());
    // The state owns the timer, so a strong pointer in its callback would keep the delegate alive
    // in a cycle. The delegate must itself be held by a shared_ptr, or this pointer is empty and
    // ticks do nothing.
    std::weak_ptr<StreamingDownloadDelegate> weak = weak_from_this();
    timer->scheduleRepeating(stallWindow_, stallWindow_, [weak] {
        if (auto self = weak.lock()) self->checkStall();
    });
    std::unique_ptr<tolvek::dispatch::Timer> late;
    {
        std::lock_guard lock(mutex_);
        // complete() may have run since the first lock was released. It would have found no
        // watchdog to cancel, so a timer stored now would go on ticking; it is cancelled here
        // instead.
        if (state_.finished) {
            late = std::move(timer);
        } else {
            state_.watchdog = std::move(timer);
        }
    }
    if (late) late->cancel();
}

tolvek::http::Transfer::Handler StreamingDownloadDelegate::handler() {
    tolvek::http::Transfer::Handler handler;
    // Both callbacks capture a raw this, so the delegate must outlive the transfer's use of the
    // handler.
    handler.onResponse = [this](const tolvek::http::Response& response) { return receiveResponse(response); };
    handler.onData = [this](const char* data, std::size_t size) { return receiveData(data, size); };
    return handler;
}

bool StreamingDownloadDelegate::receiveResponse(const tolvek::http::Response& response) {
    // Runs before the status check, so the caller's callback sees failing responses too, and it
    // runs without the lock.
    if (onResponse_) onResponse_(response);
    if (!response.isSuccess()) return true; // the body is dropped; the caller reads the status

    std::int64_t base = 0;
    if (response.status == 206) {
        // Appending bytes that do not continue the partial file would corrupt it.
        const auto range = response.header("Content-Range");
        const auto start = range ? contentRangeStart(*range) : std::nullopt;
        // A missing or unreadable Content-Range also differs from the offset and is recorded as
        // -1. For an offset of 500, "bytes 0-999/1000" is refused with start 0.
        if (start != resumeOffset_) {
            std::lock_guard lock(mutex_);
            state_.misplacedRangeStart = start.value_or(-1);
            return false;
        }
        // A server that ignores If-Range answers with the version it has now: appending
        // that to the bytes of an older one would splice two files together.
        if (auto current = otherVersionThan(response, resumeValidator_)) {
            std::lock_guard lock(mutex_);
            state_.otherVersion = std::move(current);
            return false;
        }
        // Other 2xx answers keep base 0, because their body is the file from its first byte.
        base = resumeOffset_;
    }
    // Appending goes to the end of the existing file while bytesWritten counts from resumeOffset_,
    // so the partial file must be exactly that long. Any other success discards the old bytes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (response.status == 206 ? O_APPEND : O_TRUNC);
    const int handle = ::open(destination_.c_str(), flags, 0644);
    std::int64_t expected = -1;
    // Content-Length covers only this body, so the range total is preferred. When resuming at 500,
    // "bytes 500-999/1000" gives 1000 directly; without a readable total, a length of 500 gives
    // 500 + 500. The subtraction in the second test keeps that sum from overflowing, and -1
    // remains when neither is known.
    if (const auto range = response.header("Content-Range"); range && contentRangeTotal(*range)) {
        expected = *contentRangeTotal(*range);
    } else if (response.expectedContentLength >= 0 &&
               response.expectedContentLength <= std::numeric_limits<std::int64_t>::max() - base) {
        expected = base + response.expectedContentLength;
    }
    std::lock_guard lock(mutex_);
    if (handle < 0) {
        state_.writeError = systemError(errno, "cannot open the partial file", destination_);
        return false;
    }
    state_.handle = handle;
    state_.bytesWritten = base;
    state_.expectedTotal = expected;
    // The listed size overrides what the server announces. If both are unknown the limit stays -1
    // and the body is not bounded.
    state_.sizeLimit = expectedSize_ >= 1 ? expectedSize_ : expected;
    return true;
}

bool StreamingDownloadDelegate::receiveData(const char* data, std::size_t size) {
    std::optional<std::pair<std::int64_t, std::int64_t>> progress;
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        // No file is open after a failing status, so its body is swallowed without stopping the
        // transfer.
        if (state_.handle < 0 || state_.writeError) return true;
        // Comparing with the remaining room avoids an overflowing sum. With a limit of 1000 and
        // 900 bytes written, a chunk of 100 fits; one of 150 is refused whole and recorded as
        // 1050.
        if (state_.sizeLimit >= 0 && static_cast<std::int64_t>(size) > state_.sizeLimit - state_.bytesWritten) {
            state_.oversized = state_.bytesWritten + static_cast<std::int64_t>(size);
            state_.cancelled = true;
            return false;
        }
        std::size_t written = 0;
        // write() may take only part of the chunk or be interrupted by a signal, so it repeats
        // from the first unwritten byte.
        while (written < size) {
            const ssize_t n = ::write(state_.handle, data + written, size - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                state_.writeError = systemError(errno, "cannot write the partial file", destination_);
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        if (state_.writeError) {
            state_.cancelled = true;
            failed = true;
        } else {
            state_.bytesWritten += static_cast<std::int64_t>(size);
            progress.emplace(state_.bytesWritten, state_.expectedTotal);
        }
    }
    // The mutex is not recursive, so a handler that called back into this object under the lock
    // would deadlock. The total passed on is -1 when unknown.
    if (progress && onProgress_) onProgress_(progress->first, progress->second);
    return !failed;
}

void StreamingDownloadDelegate::checkStall() {
    std::shared_ptr<tolvek::http::Transfer> task;
    {
        std::lock_guard lock(mutex_);
        if (state_.finished || state_.stalled || !state_.task) return;
        // Counts the bytes since the previous tick, then moves the mark forward. With a minimum of
        // 1000, going from 5000 to 5600 is a stall, while reaching 6000 is not.
        const std::int64_t progress = state_.bytesWritten - state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = state_.bytesWritten;
        if (progress >= minStallBytes_) return;
        // Set before the cancel, so complete() reports a stall and not the transport error the
        // cancel may cause.
        state_.stalled = true;
        // This copy keeps the transfer alive if complete() resets the state's pointer before the
        // cancel below.
        task = state_.task;
    }
    downloadLogger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                             std::to_string(static_cast<long long>(stallWindow_)) + "s); cancelling for retry.");
    task->cancel();
}

// The caller must hold mutex_. Resetting to -1 makes a repeated call harmless and stops the
// destructor from closing the descriptor again.
void StreamingDownloadDelegate::closeHandleLocked() {
    if (state_.handle >= 0) {
        ::close(state_.handle);
        state_.handle = -1;
    }
}

tolvek::http::Response StreamingDownloadDelegate::complete(std::optional<tolvek::http::Response> response,
                                                           std::exception_ptr transportError) {
    std::unique_ptr<tolvek::dispatch::Timer> watchdog;
    bool stalled;
    std::exception_ptr writeError;
    std::optional<std::int64_t> misplacedRangeStart;
    std::optional<std::string> otherVersion;
    std::optional<std::int64_t> oversized;
    std::int64_t sizeLimit;
    std::int64_t bytesWritten;
    std::int64_t expectedTotal;
    bool receiving;
    {
        std::lock_guard lock(mutex_);
        watchdog = std::move(state_.watchdog);
        // From here on ticks return early, and an attach() still setting up its timer cancels it.
        state_.finished = true;
        state_.task.reset();
        stalled = state_.stalled;
        writeError = state_.writeError;
        misplacedRangeStart = state_.misplacedRangeStart;
        otherVersion = state_.otherVersion;
        oversized = state_.oversized;
        sizeLimit = state_.sizeLimit;
        bytesWritten = state_.bytesWritten;
        expectedTotal = state_.expectedTotal;
        // Must be read before the close below, which resets the handle. It tells a body that was
        // being saved from a failing status whose body was dropped.
        receiving = state_.handle >= 0;
        // Closing before the checks means the file is closed whichever exception follows.
        closeHandleLocked();
    }
    if (watchdog) watchdog->cancel();
    // The recorded reasons come before transportError, because stopping the transfer for one of
    // them may itself surface as a transport error that would hide the cause.
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (writeError) std::rethrow_exception(writeError);
    if (misplacedRangeStart) {
        throw DownloadError::invalidArtifact(path_, "server resumed at byte " + std::to_string(*misplacedRangeStart) +
                                                        " instead of byte " + std::to_string(resumeOffset_));
    }
    if (otherVersion) {
        // The validator is present here, since otherVersion is set only after a comparison with
        // it.
        throw DownloadError::invalidArtifact(path_, "the file changed on the server since the partial download (now " + *otherVersion +
                                                        ", was " + *resumeValidator_ + ")");
    }
    if (oversized) {
        throw DownloadError::invalidArtifact(path_, "size mismatch (expected " + std::to_string(sizeLimit) + " bytes, got at least " +
                                                        std::to_string(*oversized) + ")");
    }
    if (transportError) std::rethrow_exception(transportError);
    if (receiving && expectedTotal >= 0 && bytesWritten < expectedTotal) {
        // A range answer shorter than the rest of the file ("bytes 100-199/300") ends well
        // but leaves the file incomplete; what arrived continues it.
        throw tolvek::http::TransportError(tolvek::http::TransportError::Kind::networkConnectionLost,
                                           "the response ended at byte " + std::to_string(bytesWritten) + " of " +
                                               std::to_string(expectedTotal));
    }
    // Failing statuses also leave this way, as ordinary responses for the caller to judge.
    if (response) return std::move(*response);
    throw DownloadError::invalidResponse();
}

} // namespace kelvane
