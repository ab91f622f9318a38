#pragma once

#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// The non-model data of a language pack ("constants_bin").
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;   // 32 values: the start-of-sequence latent
    std::vector<float> textEmbedTable; // rows of 1024 values, one per token id
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice; // 1024 values; absent in older packs
};

// A pre-computed key/value cache of a voice: per layer [2, 1, L, 16, 64] float32 row-major
// (keys of the L positions, then their values) and the layer's stored write position.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;
        std::int64_t offset = 0;
    };
    std::vector<LayerCache> layers; // by layer index 0, 1, ...
    int cacheSeqLen = 0;            // L
};

// A voice: conditioning rows from cloning, or a cache snapshot from a voice file.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt; // promptLength rows of 1024
    int promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

// Reads the constants bundle and the voice files (safetensors) of a language pack. Every
// size, offset and shape read from a file is checked before use.
namespace PocketTtsConstantsLoader {

class LoadError : public std::runtime_error {
public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
    static LoadError fileNotFound(const std::string& name);
    static LoadError invalidSize(const std::string& name, std::int64_t expected, std::int64_t actual);
    static LoadError malformed(const std::string& message);
    static LoadError tokenizerLoadFailed(const std::string& message);

    Kind kind() const { return kind_; }
    // The case's text (a name or a message) and, for invalidSize, the two numbers.
    const std::string& message() const { return message_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

private:
    LoadError(Kind kind, std::string message, std::int64_t expected = 0, std::int64_t actual = 0);
    Kind kind_;
    std::string message_;
    std::int64_t expected_ = 0, actual_ = 0;
};

// The bundle from `directory`/constants_bin. Throws LoadError, or std::system_error when
// an existing file cannot be read.
PocketTtsConstantsBundle load(const std::filesystem::path& directory);

// The voice `voice` from `directory`/constants_bin/<name>.safetensors, the name kept to its
// letters, numbers and "_" (so it can never leave the folder). Throws LoadError, or
// std::system_error when the file cannot be read.
PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& directory);

// The name kept to its letters and numbers (Unicode properties) and "_".
std::string sanitizedVoiceName(const std::string& voice);

} // namespace PocketTtsConstantsLoader

} // namespace kelvane
