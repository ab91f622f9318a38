/*
 * Pairs a readable message with a kind that code can test, for the ways audio conversion fails.
 * The constructor is private, so outside code cannot join a kind to a text of its own: it gets an
 * error from the static factories, then branches on kind() and prints what().
 */
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvane {

// A failure of AudioConverter; what() is the description.
class AudioConverterError : public std::runtime_error {
public:
    // Each value has a factory of the same name below.
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // "Audio conversion failed: " + the cause, or "Unknown error" without one.
    static AudioConverterError conversionFailed(std::optional<std::string> cause);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const { return kind_; }

private:
    AudioConverterError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
