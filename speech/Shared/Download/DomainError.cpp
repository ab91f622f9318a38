/*
 * Builds errors that carry a domain and code, and turns a stored exception of unknown type into
 * text.
 */
#include "speech/Shared/Download/DomainError.h"

namespace kelvane {

DomainError::DomainError(std::string domain, int code, std::string description, std::exception_ptr underlying, std::string filePath)
    : std::runtime_error(std::move(description)), domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)),
      filePath_(std::move(filePath)) {}

DomainError DomainError::http(int status) {
    return DomainError(httpDomain, status, "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(status) + ".)");
}

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        // Rethrowing is the only standard way to inspect an exception_ptr. Null is handled earlier
        // because rethrowing it is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace kelvane
