#pragma once

#include <cstdint>

// The most bytes each kind of file a model folder holds may take before it is refused unread
// (tolvek::io::readWholeFile): many times the largest real file of its kind, so none is ever
// refused, yet far below what would exhaust memory, so a damaged download, a link to a
// device or a planted file of gigabytes costs nothing. Files whose size their loader knows
// exactly are refused by that size instead (readFileOfCheckedSize).
namespace kelvane::ModelFileLimits {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A model's description in a few keys: "metadata.json", "config.json", a download's
// validator beside its partial file.
inline constexpr std::uint64_t description = 1 * kMiB;
// Token tables: "vocab.json", "tokenizer.json" (the largest, with its merges, about 10 MB),
// "tokens.txt", a custom vocabulary.
inline constexpr std::uint64_t vocabulary = 64 * kMiB;
// Pronunciation dictionaries: "us_lexicon_cache.json", the Mandarin pinyin tables, the
// LuxTTS lexicon, a custom lexicon.
inline constexpr std::uint64_t lexicon = 128 * kMiB;
// Tables of numbers: segmentation HMM tables, a polyphone catalogue, constants, PLDA
// parameters, projections.
inline constexpr std::uint64_t table = 256 * kMiB;
// A voice: a speaker reference, a voice style, a voice's key/value cache.
inline constexpr std::uint64_t voice = 128 * kMiB;
// What the system says about itself (/proc, /etc/os-release).
inline constexpr std::uint64_t systemFile = 16 * kMiB;

} // namespace kelvane::ModelFileLimits
