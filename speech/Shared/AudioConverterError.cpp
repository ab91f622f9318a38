/*
 * Builds the converter's errors, pairing a kind that code can test with a text for people. Most
 * texts are fixed; a conversion failure and a failed sample copy also carry a detail from the
 * call.
 */
#include "speech/Shared/AudioConverterError.h"

namespace kelvane {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> cause) {
    // Only an absent cause becomes "Unknown error"; an empty string is present and leaves nothing
    // after the colon.
    return {Kind::conversionFailed, "Audio conversion failed: " + cause.value_or("Unknown error")};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    // The status is printed as a signed decimal, so -50 ends the text with "(status: -50)".
    return {Kind::sampleBufferCopyFailed, "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")"};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

} // namespace kelvane
