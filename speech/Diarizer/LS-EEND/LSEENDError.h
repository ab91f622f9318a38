#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// What every LS-EEND type throws; what() is the whole message.
class LSEENDError : public std::runtime_error {
public:
    enum class Kind {
        initializationFailed, // the model or its description could not be set up
        inferenceFailed,      // a prediction's output cannot be read
        invalidInputSize,     // a buffer handed to an input does not match its element count
        notInitialized,       // a diarizer operation needs a model and session that are not there
    };

    static LSEENDError initializationFailed(const std::string& message) { return {Kind::initializationFailed, message}; }
    static LSEENDError inferenceFailed(const std::string& message) { return {Kind::inferenceFailed, message}; }
    static LSEENDError invalidInputSize(const std::string& message) { return {Kind::invalidInputSize, message}; }
    static LSEENDError notInitialized() { return {Kind::notInitialized, "The LS-EEND diarizer has no model or session."}; }

    Kind kind() const { return kind_; }

private:
    LSEENDError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
