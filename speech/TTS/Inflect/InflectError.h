/*
 * Declares the exception type that the Inflect code throws, a runtime_error carrying a kind.
 * Throwers call a static factory, and catchers read kind() to tell failures apart or what() for
 * the text.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvane {

// The one error of the Inflect engine; what() is its description.
class InflectError : public std::runtime_error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static InflectError downloadFailed(const std::string& message);
    static InflectError modelFileNotFound(const std::string& name);
    static InflectError corruptedModel(const std::string& name, const std::string& underlying);
    static InflectError phonemizationFailed(const std::string& message);
    static InflectError inputProcessingFailed(const std::string& message);
    static InflectError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static InflectError predictionFailed(const std::string& message);
    static InflectError notInitialized();

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    // Private so that a kind is always paired with the message its factory composes. The base
    // class stores the text, which is why errorDescription() can simply return what().
    InflectError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
