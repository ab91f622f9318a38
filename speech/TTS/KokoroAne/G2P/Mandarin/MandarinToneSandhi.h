#pragma once

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The spoken tones of a syllable sequence: 不 ("bu") and 一 ("yi") change tone before
// certain tones, and in a run of third tones all but the last become second tones. Only
// the `tone` fields change.
namespace kelvane::MandarinToneSandhi {

// On the flat sequence, without word boundaries. Fewer than two syllables stay as they are.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

} // namespace kelvane::MandarinToneSandhi

// The same rules refined by word segmentation and part-of-speech tags: third-tone runs
// inside each word plus one rule at each word boundary, 一 standing alone as a numeral ("m")
// keeps its tone, and 不 between two equal syllables (A-不-A) keeps its tone.
namespace kelvane::MandarinToneSandhiPOS {

// A half-open range of syllable indices.
using WordRange = std::pair<std::size_t, std::size_t>;

// With two or more syllables, `words` must be non-empty, as many as `tags`, and every range
// must lie inside `syllables` (lower <= upper <= count); otherwise std::invalid_argument is
// thrown and nothing changes.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags);

} // namespace kelvane::MandarinToneSandhiPOS
