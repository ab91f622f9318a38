#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kelvane {

// An error of the platform kind: a domain, a numeric code, a description and optionally
// the error that caused it and the file it concerns. Errors of other parts of the system
// are classified by domain and code (retry, cancellation, missing file).
class DomainError : public std::runtime_error {
public:
    static constexpr const char* httpDomain = "HTTP";
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr const char* urlDomain = "NSURLErrorDomain";
    static constexpr int fileNoSuchFile = 4;        // cocoaDomain
    static constexpr int fileReadCorruptFile = 259; // cocoaDomain
    static constexpr int userCancelled = 3072;      // cocoaDomain

    DomainError(std::string domain, int code, std::string description, std::exception_ptr underlying = nullptr,
                std::string filePath = {});

    // An HTTP status as an error ("The operation couldn’t be completed. (HTTP error 404.)").
    static DomainError http(int status);

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& filePath() const { return filePath_; }

private:
    std::string domain_;
    int code_;
    std::exception_ptr underlying_;
    std::string filePath_;
};

// The description text of any error: what() of a standard exception.
std::string localizedDescription(const std::exception_ptr& error);

} // namespace kelvane
