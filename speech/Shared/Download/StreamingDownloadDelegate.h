#pragma once

#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/http/HttpSession.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

// One transfer attempt of the file downloader: streams a 2xx body into the partial file
// (appending after a confirmed resume, from the start otherwise), reports bytes, and runs
// the stall watchdog that cancels a transfer delivering too little per window. A body
// that would take the file past its listed size (or, unlisted, the size the response
// announces) is cut off right there: a server cannot fill the disk with a file it listed
// as small. A response that ends before the size it announced is a lost connection: the
// partial file is kept to resume from.
//
// The transfer's callbacks, the watchdog's ticks and cancellation from the caller meet
// here; one lock guards the state, file writes happen under it, callbacks into the caller
// and cancelling the transfer happen outside it.
class StreamingDownloadDelegate : public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, ByteProgressHandler onProgress,
                              std::function<void(const tolvek::http::Response&)> onResponse, std::int64_t expectedSize = -1,
                              std::optional<std::string> resumeValidator = std::nullopt);
    ~StreamingDownloadDelegate();
    StreamingDownloadDelegate(const StreamingDownloadDelegate&) = delete;
    StreamingDownloadDelegate& operator=(const StreamingDownloadDelegate&) = delete;

    // The serial queue every transfer's watchdog ticks on.
    static tolvek::dispatch::SerialQueue& watchdogQueue();

    // Takes the transfer about to start and starts the watchdog. Throws CancellationError
    // (and never starts anything) when the caller's task is already cancelled.
    void attach(std::shared_ptr<tolvek::http::Transfer> transfer);
    // The handler to run the transfer with.
    tolvek::http::Transfer::Handler handler();
    // Ends the attempt once the transfer returned (response) or threw (transportError):
    // returns the response or throws the error that explains the end.
    tolvek::http::Response complete(std::optional<tolvek::http::Response> response, std::exception_ptr transportError);

    // One watchdog tick.
    void checkStall();

private:
    bool receiveResponse(const tolvek::http::Response& response);
    bool receiveData(const char* data, std::size_t size);
    void closeHandleLocked();

    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const ByteProgressHandler onProgress_;
    const std::function<void(const tolvek::http::Response&)> onResponse_;
    const std::int64_t expectedSize_; // the listed size of the whole file; below 1 when not listed
    // The ETag or Last-Modified of the version the partial file holds, when resuming.
    const std::optional<std::string> resumeValidator_;

    struct State {
        std::shared_ptr<tolvek::http::Transfer> task;
        int handle = -1;
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool finished = false;
        std::unique_ptr<tolvek::dispatch::Timer> watchdog;
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        std::optional<std::int64_t> misplacedRangeStart; // a 206 that did not start at resumeOffset
        std::optional<std::string> otherVersion;         // a 206 of another version than the partial file's
        std::int64_t sizeLimit = -1;                     // bytes the file may reach; -1: no limit known
        std::optional<std::int64_t> oversized;           // the size the body would have taken the file to
    };
    std::mutex mutex_;
    State state_;
};

} // namespace kelvane
