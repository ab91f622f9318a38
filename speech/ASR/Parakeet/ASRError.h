/*
 * Defines one exception type for several kinds of failure, told apart by an enum value instead of
 * by subclasses. Objects are made through the static factories, as the constructor is private, and
 * carry a ready description plus, for some cases, a message or the exception that caused them.
 * Handlers catch ASRError and branch on errorCase().
 */
#pragma once

#include "speech/Shared/Download/DomainError.h"

#include <exception>
#include <string>

namespace kelvane {

// The error every recognizer of the package throws; what() is the description text.
class ASRError : public std::exception {
public:
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::string path, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Case errorCase() const { return case_; }
    // The message of the message-carrying cases, the path of fileAccessFailed.
    const std::string& message() const { return message_; }
    // Set only by streamingConversionFailed and fileAccessFailed, null otherwise; test it before
    // std::rethrow_exception, which requires a non-null pointer.
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& errorDescription() const { return description_; }
    // The pointer belongs to this object and is valid only while the error lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so that case and description are always paired by a factory.
    ASRError(Case errorCase, std::string message, std::exception_ptr underlying, std::string description)
        : case_(errorCase), message_(std::move(message)), underlying_(std::move(underlying)), description_(std::move(description)) {}

    Case case_;
    std::string message_;
    std::exception_ptr underlying_;
    std::string description_;
};

} // namespace kelvane
