#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Generated NeuTTS repositories for tests: a tokenizer with a byte-level base vocabulary, a
// few merges, the special and emotion tokens and the 65,536 speech tokens; the speaker
// references; and the three models at the contract's sizes.
namespace kelvane::testing::neutts {

// Ids of the fixture vocabulary. Bytes take 0...255 (in byte order), merged tokens follow
// from 256, the special tokens sit at 1000..., and "<|speech_N|>" is speechBase + N.
inline constexpr std::int64_t textPromptStart = 1000;
inline constexpr std::int64_t textPromptEnd = 1001;
inline constexpr std::int64_t speechGenerationStart = 1002;
inline constexpr std::int64_t speechGenerationEnd = 1003;
inline constexpr std::int64_t firstEmotionTag = 1004; // ANGRY, DISGUSTED, FEARFUL, HAPPY, SAD, SURPRISED
inline constexpr std::int64_t speechBase = 1024;
inline constexpr std::int64_t vocabularySize = speechBase + 65536; // scores per step

// The merges, in rank order, with the id of each result (256, 257, ...). Half are written
// as "a b" strings and half as ["a", "b"] arrays, with a three-element array between them
// that counts for the ranks but is skipped.
struct Merge {
    std::string left, right;
};
const std::vector<Merge>& merges();

struct TokenizerOptions {
    bool speechTokens = true; // the 65,536 "<|speech_N|>"
    bool endToken = true;     // "<|SPEECH_GENERATION_END|>"
    bool emotionTags = true;
};
std::string tokenizerJson(const TokenizerOptions& options = {});
void writeText(const std::filesystem::path& file, const std::string& text);

// How the language model behaves. Each step's scores fall off by 1 per id from a target
// id: targetBase + (the drawn token's position) + 27, where 27 is the decode state's
// kv_v_27[0] (the prefill's caches are ramps whose layer l block starts at l) and the
// prefill adds 27 itself. The end token scores above everything once the drawn token's
// position reaches `endAt`.
struct LanguageModelOptions {
    std::int64_t targetBase = speechBase;     // 0: text tokens instead of speech
    std::int64_t endAt = 1 << 20;             // never, by default
    std::int64_t vocabulary = vocabularySize; // scores per step (more than the tokenizer's ids is allowed)
};

enum class PrefillVariant {
    normal,
    shortCaches, // "kv_k" one value short
    halfCaches,  // "kv_k" and "kv_v" float16
};

void writePrefill(const std::filesystem::path& bundle, const LanguageModelOptions& options = {},
                  PrefillVariant variant = PrefillVariant::normal);
// `firstStateFloat32` describes "kv_k_0" as float32 (a state the cache copy must refuse).
void writeDecode(const std::filesystem::path& bundle, const LanguageModelOptions& options = {}, bool firstStateFloat32 = false);
// "audio" [1, m, 480]: sample k of code c is c + k / 1000.
void writeCodec(const std::filesystem::path& bundle);

// {"codes": [0, 1, ..., count - 1], "text": "<text>"}.
std::string referenceJson(std::size_t codeCount, const std::string& text = "Hi there.");

struct RepositoryOptions {
    LanguageModelOptions languageModel;
    PrefillVariant prefill = PrefillVariant::normal;
    std::size_t referenceCodes = 5;
    TokenizerOptions tokenizer;
};
// The whole "neutts-2e" folder: models, "tokenizer.json" and "samples/<preset>.json".
void writeRepository(const std::filesystem::path& repoDir, const RepositoryOptions& options = {});

} // namespace kelvane::testing::neutts
