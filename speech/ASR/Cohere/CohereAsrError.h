#pragma once

#include <exception>
#include <string>

namespace kelvane {

// The error of the Cohere recognizer; what() is a fixed prefix followed by the message.
class CohereAsrError : public std::exception {
public:
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string message);    // "Model not found: <s>"
    static CohereAsrError encodingFailed(std::string message);   // "Encoding failed: <s>"
    static CohereAsrError decodingFailed(std::string message);   // "Decoding failed: <s>"
    static CohereAsrError invalidInput(std::string message);     // "Invalid input: <s>"
    static CohereAsrError generationFailed(std::string message); // "Generation failed: <s>"

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CohereAsrError(Case errorCase, std::string message, const char* prefix)
        : case_(errorCase), message_(std::move(message)), description_(prefix + message_) {}

    Case case_;
    std::string message_;
    std::string description_;
};

} // namespace kelvane
