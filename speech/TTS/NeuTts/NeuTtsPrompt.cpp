/*
 * Turns a text, a speaker reference and an emotion into the token ids the language model is
 * prefilled with, and turns generated ids back into codec codes. Both directions use the id of
 * "<|speech_0|>" as an offset, which holds only for a tokenizer that passed requireSpeechTokens.
 * Speaker references come from JSON and have their codes range-checked while parsing, so buildIds
 * can add them to the offset without checking again.
 */
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"

#include "platform/io/FileInput.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/Shared/TtsText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Changes the bytes a to z only, independent of the locale; "happy" becomes "HAPPY", as the
// emotion tags are spelled.
std::string uppercasedAscii(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

PromptError PromptError::unknownSpeaker(const std::string& name) {
    return {Kind::unknownSpeaker,
            "Unknown speaker '" + name + "'. Available: " + StringUtils::joined(NeuTtsConstants::speakers(), ", ")};
}

PromptError PromptError::unknownEmotion(const std::string& name) {
    return {Kind::unknownEmotion,
            "Unknown emotion '" + name + "'. Available: " + StringUtils::joined(NeuTtsConstants::emotions(), ", ")};
}

PromptError PromptError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary"};
}

PromptError PromptError::promptTooLong(std::int64_t length, std::int64_t limit) {
    return {Kind::promptTooLong,
            "Prompt is " + std::to_string(length) + " tokens; prefill window is " + std::to_string(limit) + ". Use shorter text."};
}

SpeakerReference SpeakerReference::fromJson(const std::string& jsonText) {
    const json root = json::parse(jsonText);
    SpeakerReference reference;
    const json& codes = root.at("codes");
    if (!codes.is_array()) throw json::type_error::create(302, "\"codes\" must be an array of integers", &codes);
    reference.codes.reserve(codes.size());
    for (const auto& code : codes) {
        // Empty for a value that is not a whole number, which then raises the same type error as a
        // "codes" entry that is not an array.
        const auto whole = jsonInteger(code);
        if (!whole) throw json::type_error::create(302, "\"codes\" must be an array of integers", &code);
        const std::int64_t value = *whole;
        // A code outside the codebook names no speech token (and a huge one would overflow
        // the id arithmetic).
        if (value < 0 || value >= NeuTtsConstants::codebookSize)
            throw json::out_of_range::create(406, "speaker reference code " + std::to_string(value) + " is outside 0...65535", &code);
        reference.codes.push_back(value);
    }
    const json& text = root.at("text");
    if (!text.is_string()) throw json::type_error::create(302, "\"text\" must be a string", &text);
    reference.text = text.get<std::string>();
    return reference;
}

SpeakerReference SpeakerReference::read(const fs::path& file) {
    // The read is bounded by the voice file limit, and parsing starts only once the whole file is
    // in memory.
    return fromJson(tolvek::io::readWholeFileOrThrow(file, ModelFileLimits::voice, "cannot read speaker reference"));
}

std::string SpeakerReference::toJson() const {
    json out = json::object();
    out["codes"] = codes;
    out["text"] = text;
    // nlohmann keeps keys sorted, which already puts "codes" before "text".
    return out.dump();
}

namespace NeuTtsPrompt {

std::string normalize(std::string_view text) {
    std::string straight = TtsText::readingForm(text);
    // NFKC has no mapping from curly to straight quotes, so the composition at the end would leave
    // them as they are; they have to be replaced by hand.
    straight = tolvek::text::replaceAll(straight, "\u2018", "'");
    straight = tolvek::text::replaceAll(straight, "\u2019", "'");
    straight = tolvek::text::replaceAll(straight, "\u201C", "\"");
    straight = tolvek::text::replaceAll(straight, "\u201D", "\"");
    return VocabularyText::compatibilityComposed(straight);
}

// Turns an absent token into an exception, so callers never do arithmetic on an invalid id.
std::int64_t specialTokenId(const NeuTtsBpeTokenizer& tokenizer, const std::string& token) {
    if (auto id = tokenizer.tokenId(token)) return *id;
    throw PromptError::missingSpecialToken(token);
}

std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text, const SpeakerReference& reference,
                                   const std::string& emotion) {
    const auto& emotions = NeuTtsConstants::emotions();
    // Tested before anything is encoded, so a tag built below always comes from a listed emotion.
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end()) throw PromptError::unknownEmotion(emotion);
    // Transcript and new text go through the same normalization, so the same characters reach the
    // tokenizer in the same form in both.
    const std::string r = normalize(reference.text);
    const std::string t = normalize(text);

    std::vector<std::int64_t> textIds;
    if (emotion == "neutral") {
        // Encoded as one string with a space at the join, so the tokenizer sees the transcript and
        // the new text as continuous text. There is no tag for "neutral".
        textIds = tokenizer.encode(r + " " + t);
    } else {
        const std::int64_t tag = specialTokenId(tokenizer, "<|" + uppercasedAscii(emotion) + "|>");
        // The two parts are encoded separately with the tag's id between them and no joining
        // space: for "sad" the order is transcript ids, the id of "<|SAD|>", text ids.
        textIds = tokenizer.encode(r);
        textIds.push_back(tag);
        const auto target = tokenizer.encode(t);
        textIds.insert(textIds.end(), target.begin(), target.end());
    }
    const std::int64_t base = specialTokenId(tokenizer, "<|speech_0|>");
    const std::int64_t textStart = specialTokenId(tokenizer, "<|TEXT_PROMPT_START|>");
    const std::int64_t textEnd = specialTokenId(tokenizer, "<|TEXT_PROMPT_END|>");
    const std::int64_t speechStart = specialTokenId(tokenizer, "<|SPEECH_GENERATION_START|>");

    std::vector<std::int64_t> ids;
    // The 3 stands for the start, end and speech-start markers.
    ids.reserve(textIds.size() + reference.codes.size() + 3);
    ids.push_back(textStart);
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    ids.push_back(textEnd);
    ids.push_back(speechStart);
    // With "<|speech_0|>" at id 1000, reference code 42 becomes id 1042. These codes come right
    // after the speech-start marker, so the model goes on from the reference's speech.
    for (std::int64_t code : reference.codes) ids.push_back(base + code);
    // Markers and reference codes count too: 500 codes leave room for 265 text ids, since 265 +
    // 500 + 3 = 768 passes and one more throws. Nothing is cut off to make a prompt fit.
    if (ids.size() > static_cast<std::size_t>(NeuTtsConstants::prefillLength))
        throw PromptError::promptTooLong(static_cast<std::int64_t>(ids.size()), NeuTtsConstants::prefillLength);
    return ids;
}

std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int64_t>& ids) {
    const std::int64_t base = specialTokenId(tokenizer, "<|speech_0|>");
    std::vector<std::int32_t> codes;
    codes.reserve(ids.size());
    for (std::int64_t id : ids) {
        const std::int64_t code = id - base;
        // With the base at 1000, id 1000 gives code 0 and id 66535 gives 65535, while 999 and
        // 66536 are dropped. The end token that synthesis leaves at the end of its list falls away
        // here as well.
        if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(static_cast<std::int32_t>(code));
    }
    return codes;
}

void requireSpeechTokens(const NeuTtsBpeTokenizer& tokenizer) {
    // Builds the error without throwing it; each check below throws the result with its own
    // description of the problem.
    const auto layout = [](const std::string& problem) {
        return TokenizerError::malformedTokenizerJson(problem + "; the " + std::to_string(NeuTtsConstants::codebookSize) +
                                                      " tokens <|speech_0|>... must take consecutive ids");
    };
    const auto base = tokenizer.tokenId("<|speech_0|>");
    if (!base) throw layout("<|speech_0|> is missing");
    // Looks up each of the remaining 65,535 names, since testing the first and last alone would
    // miss two swapped ids in between.
    for (std::int64_t code = 1; code < NeuTtsConstants::codebookSize; ++code) {
        const std::string token = "<|speech_" + std::to_string(code) + "|>";
        const auto id = tokenizer.tokenId(token);
        if (!id) throw layout(token + " is missing");
        // With the base at 1000, "<|speech_5|>" must have id 1005.
        if (*id != *base + code) throw layout(token + " has id " + std::to_string(*id) + ", not " + std::to_string(*base + code));
    }
}

} // namespace NeuTtsPrompt

} // namespace kelvane
