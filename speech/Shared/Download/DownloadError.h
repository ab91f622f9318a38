#pragma once

#include <exception>
#include <string>
#include <vector>

namespace kelvane {

// The error of the model hub client; what() is the description text.
class DownloadError : public std::exception {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    // The message of rateLimited, the path of the path-carrying cases, the operation of
    // networkDisabled, the repository of modelMissing.
    const std::string& subject() const { return subject_; }
    // The snippet of htmlErrorResponse or the reason of invalidArtifact.
    const std::string& detail() const { return detail_; }
    double window() const { return window_; }
    const std::vector<std::string>& missing() const { return missing_; }
    const std::exception_ptr& underlying() const { return underlying_; }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit DownloadError(Kind kind) : kind_(kind) {}
    Kind kind_;
    int statusCode_ = 0;
    std::string subject_;
    std::string detail_;
    double window_ = 0;
    std::vector<std::string> missing_;
    std::exception_ptr underlying_;
    std::string description_;
};

} // namespace kelvane
