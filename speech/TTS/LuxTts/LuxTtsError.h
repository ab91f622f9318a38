/*
 * Declares one exception type for the whole engine, told apart by a Kind instead of by subclasses.
 * Objects come from the static factories, which keep kind, message and payload consistent, and are
 * read through the accessors.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvane {

// Every failure of the LuxTTS engine; what() is the description.
class LuxTtsError : public std::runtime_error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(const std::string& message);
    static LuxTtsError modelFileNotFound(const std::string& fileName);
    static LuxTtsError corruptedModel(const std::string& fileName, const std::string& underlying);
    static LuxTtsError tokenizerFailed(const std::string& message);
    static LuxTtsError invalidPromptAudio(const std::string& message);
    static LuxTtsError inputTooLong(const std::string& message);
    static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
    static LuxTtsError notInitialized();

    Kind kind() const { return kind_; }
    // The case's text payload (file name, message or stage); empty for the others.
    const std::string& text() const { return text_; }
    // Message of the lower-level failure. Only corruptedModel and inferenceFailed fill it; for the
    // other kinds it is empty.
    const std::string& underlying() const { return underlying_; }
    std::string errorDescription() const { return what(); }

private:
    // Private, so a Kind cannot be paired with a foreign message; the defaults serve kinds that
    // carry no payload.
    LuxTtsError(Kind kind, const std::string& description, std::string text = {}, std::string underlying = {});

    Kind kind_;
    std::string text_;
    std::string underlying_;
};

} // namespace kelvane
