#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvane::testing {

// "Copy" networks for the grapheme-to-phoneme models: decoding step t answers with what
// the input holds at the matching place, mapped to an output id, and ends with the end id
// once the input is used up.

// The English decoder reads the character id at position_ids - 1 (so step t copies
// input_ids[t + 1]) and maps it to a phoneme. It also checks its other inputs: when the
// first decoder id is not the start id 1 or the causal mask is not the expected one, it
// answers with the end id at once.
enum class G2PDecoderVariant {
    copy,
    immediateEos,  // the end id at every step
    neverEos,      // the end of the word maps to "æ" instead of the end id
    shortLogits,   // "logits" holds only its first row, whatever the step
    withoutLogits, // the output is named "scores"
};

// The English encoder takes at most 34 ids (32 characters), so a longer word makes its
// prediction fail.
inline constexpr int g2pEncoderMaxCharacters = 32;

struct G2PVocabularyOptions {
    bool bosTokenId = true;        // writes "bos_token_id": 1 (1 is also the default)
    bool nonNumericIdKeys = false; // "id_to_phoneme" also holds keys that are not decimal ids
};

// The fixture's vocabulary: a4 b5 c6 d7 e8 é9 k10 o11 t12 and ö13 (its key written
// decomposed) map to phonemes æ b s d ɛ e k ɔ t ø; the two-character key "xy" is no
// character; the unknown id 3 maps to "ʔ"; the special ids 1, 2, 3 are also in
// "id_to_phoneme" (as "<s>", "</s>", "<unk>") so that skipping them shows.
extern const std::map<std::string, std::string> g2pPhonemeOf;

std::string g2pVocabularyText(const G2PVocabularyOptions& options = {});

// Writes "g2p_vocab.json", "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" into `folder`
// (created when missing).
void writeG2PFolder(const std::filesystem::path& folder, G2PDecoderVariant variant = G2PDecoderVariant::copy,
                    const G2PVocabularyOptions& options = {});

// The multilingual decoder copies the input bytes that follow the first blank (the end of
// the language tag), then emits the special id 2 and the id 299 (both outside the byte
// range, so dropped), then the end id 1. It answers with the end id at once when the first
// decoder id is not 0; the encoder's and decoder's attention masks multiply the values.
enum class MultilingualG2PDecoderVariant {
    copy,
    echo,          // copies from the first input byte, language tag included
    immediateEos,  // the end id at every step
    neverEos,      // after the word, "a" forever
    invalidUtf8,   // after the word, the byte 0xFF, then the end id
    shortLogits,   // "logits" holds only its first row, whatever the step
    withoutLogits, // the output is named "scores"
};

// The multilingual encoder takes at most 64 bytes, language tag included.
inline constexpr int multilingualG2PEncoderMaxBytes = 64;

// Writes "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc" into
// `folder` (created when missing).
void writeMultilingualG2PFolder(const std::filesystem::path& folder,
                                MultilingualG2PDecoderVariant variant = MultilingualG2PDecoderVariant::copy);

} // namespace kelvane::testing
