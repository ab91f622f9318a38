#pragma once

#include <stdexcept>
#include <string>

namespace tolvek::engine {

// The error of the processing commands; its description is exactly its message.
class ProcessError : public std::runtime_error {
public:
    static ProcessError invalid(const std::string& message) { return ProcessError(message); }

private:
    explicit ProcessError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace tolvek::engine
