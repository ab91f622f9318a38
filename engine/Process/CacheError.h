#pragma once

#include <exception>
#include <string>

namespace tolvek::engine {

// The error of the engine's model cache. Its description becomes the `message` of the
// `error` event.
class CacheError : public std::exception {
public:
    enum class Case { system, busy };

    // A file-system failure; the text is the whole message.
    static CacheError system(std::string message) { return CacheError(Case::system, std::move(message)); }
    // Another process holds the cache lock and the caller does not wait.
    static CacheError busy() { return CacheError(Case::busy, "Models are in use. Try again after processing finishes."); }

    Case errorCase() const { return case_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const CacheError& a, const CacheError& b) { return a.case_ == b.case_ && a.description_ == b.description_; }

private:
    CacheError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
    Case case_;
    std::string description_;
};

} // namespace tolvek::engine
