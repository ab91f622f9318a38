#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// The one error of the offline diarizer. `what()` is the user-facing description
// ("Invalid configuration: sampleRate must be positive"), which the engine puts into its
// events unchanged.
class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(std::string name) { return {Case::modelNotLoaded, std::move(name)}; }
    static OfflineDiarizationError invalidConfiguration(std::string message) {
        return {Case::invalidConfiguration, std::move(message)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string message) { return {Case::invalidBatchSize, std::move(message)}; }
    static OfflineDiarizationError processingFailed(std::string message) { return {Case::processingFailed, std::move(message)}; }
    static OfflineDiarizationError exportFailed(std::string message) { return {Case::exportFailed, std::move(message)}; }
    static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

    Case errorCase() const { return case_; }
    // The text carried by the case (empty for noSpeechDetected).
    const std::string& payload() const { return payload_; }

    static std::string describe(Case errorCase, const std::string& payload);

private:
    OfflineDiarizationError(Case errorCase, std::string payload)
        : std::runtime_error(describe(errorCase, payload)), case_(errorCase), payload_(std::move(payload)) {}

    Case case_;
    std::string payload_;
};

} // namespace kelvane
