#pragma once

#include <stdexcept>
#include <string>

namespace tolvek::ml {

// The runtime's one error type. `what()` is a complete, human-readable sentence fragment
// naming what failed; `code` tells callers the kind without parsing text.
class MLModelError : public std::runtime_error {
public:
    enum class Code {
        generic,     // anything else
        featureType, // an input or output of the wrong name, type or shape
        io,          // a bundle that cannot be read or is malformed
        parameters,  // an argument of the runtime's own interfaces is out of range
        predictionFailed,
        cancelled, // the prediction's cancellation check asked it to stop
    };

    MLModelError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

} // namespace tolvek::ml
