#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvane {

// The error of the Kokoro synthesizer and of the Mandarin text pieces it drives; what() is
// its description. Paths are given as the file's path, numbers in plain decimal.
class KokoroAneError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(const std::string& name);
    static KokoroAneError downloadFailed(const std::string& message);
    static KokoroAneError vocabMissing(const std::filesystem::path& file);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& file, const std::string& detail);
    static KokoroAneError voicePackMissing(const std::filesystem::path& file);
    static KokoroAneError invalidVoicePack(const std::string& message);
    // The message names 510 as the maximum whatever limit the caller compared against.
    static KokoroAneError phonemeSequenceTooLong(std::int64_t length);
    static KokoroAneError inputProcessingFailed(const std::string& message);
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // `underlying` is described by its what().
    static KokoroAneError predictionFailed(const std::string& stage, const std::exception& underlying);
    static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected, const std::string& got);
    static KokoroAneError nonFiniteModelOutput(const std::string& stage, const std::string& output);
    static KokoroAneError audioConversionFailed(const std::string& message);

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    KokoroAneError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
