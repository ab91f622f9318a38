#pragma once

#include "speech/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Errors of building the language model's prompt; what() is the case's message.
class PromptError : public std::runtime_error {
public:
    enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };

    static PromptError unknownSpeaker(const std::string& name);
    static PromptError unknownEmotion(const std::string& name);
    static PromptError missingSpecialToken(const std::string& token);
    static PromptError promptTooLong(std::int64_t length, std::int64_t limit);

    Kind kind() const { return kind_; }

private:
    PromptError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

// A preset voice: the codec codes of a short recording (50 per second, each 0...65535) and
// its transcript. JSON: {"codes": [integers], "text": "..."}; other keys are ignored.
struct SpeakerReference {
    std::vector<std::int64_t> codes;
    std::string text;

    // Throws nlohmann::json's error when a key is missing or of another type (codes must be
    // JSON integers), or when a code lies outside the codebook.
    static SpeakerReference fromJson(const std::string& jsonText);
    // Reads a file: the file system's error, then fromJson's.
    static SpeakerReference read(const std::filesystem::path& file);
    // "codes" first, then "text".
    std::string toJson() const;
};

// The token layout of the language model's prompt and the way back from generated tokens
// to codec codes. Pure functions; any thread.
namespace NeuTtsPrompt {

// Curly single and double quotes made straight, then compatibility composition (NFKC).
std::string normalize(std::string_view text);

// TEXT_PROMPT_START, the text ids, TEXT_PROMPT_END, SPEECH_GENERATION_START, then the
// reference's code tokens. The text ids are encode(reference + " " + text) for "neutral",
// and encode(reference), the emotion's tag, encode(text) for the other emotions. Throws
// PromptError (unknown emotion, a missing special token, more than 768 ids).
std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text, const SpeakerReference& reference,
                                   const std::string& emotion);

// The codes of the speech tokens among `ids`, in order; every other id is dropped. Throws
// PromptError::missingSpecialToken without "<|speech_0|>".
std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int64_t>& ids);

// Checks that codec code c is the token "<|speech_c|>" at the id of "<|speech_0|>" plus c
// for every code: a missing token or a gap would turn codes into other codes without a
// word. Throws TokenizerError naming the first token out of place.
void requireSpeechTokens(const NeuTtsBpeTokenizer& tokenizer);

// The id of a special token, or PromptError::missingSpecialToken.
std::int64_t specialTokenId(const NeuTtsBpeTokenizer& tokenizer, const std::string& token);

} // namespace NeuTtsPrompt

} // namespace kelvane
