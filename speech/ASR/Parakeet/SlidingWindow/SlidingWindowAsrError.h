/*
 * Defines one exception type for the recognizer's failures, told apart by a case value rather than
 * by subclasses. Objects come from the static factories, which keep case, cause and text
 * consistent, and the accessors then only read what was stored.
 */
#pragma once

#include "speech/Shared/AudioSource.h"

#include <exception>
#include <string>

namespace kelvane {

// The error of the sliding-window recognizer and its session; what() is the description.
class SlidingWindowAsrError : public std::exception {
public:
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case errorCase() const { return case_; }
    // Null for the cases that have no cause, so test it before rethrowing.
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& errorDescription() const { return description_; }
    // The text is complete at construction, so nothing can throw here. The pointer lasts as long
    // as this object and its description do.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so a new case needs a factory that words its description.
    SlidingWindowAsrError(Case errorCase, std::exception_ptr underlying, std::string description)
        : case_(errorCase), underlying_(std::move(underlying)), description_(std::move(description)) {}

    Case case_;
    std::exception_ptr underlying_;
    std::string description_;
};

// "microphone" or "system".
std::string audioSourceName(AudioSource source);

} // namespace kelvane
