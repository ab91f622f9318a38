/*
 * Gives the engine one exception type that carries a testable kind beside its text. Callers build
 * it through the static factories, which take the details of the failure, and a catch site reads
 * kind() or the description.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvane {

// The one error of the StyleTTS2 engine; what() is its description.
class StyleTTS2Error : public std::runtime_error {
public:
    // Scoped on purpose: plain enumerators would clash with the static factories of the same
    // names.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& message);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& message);
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    // The message names the largest of the bucket sizes (0 without buckets).
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& message);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got);
    static StyleTTS2Error notInitialized();

    Kind kind() const { return kind_; }
    // Returns a copy, so the text outlives the exception, unlike the pointer from what().
    std::string errorDescription() const { return what(); }

private:
    // Private, so other code must use a factory.
    StyleTTS2Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
