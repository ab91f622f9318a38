#pragma once

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include <vector>

namespace kelvane::MandarinErhua {

// A standalone "er" syllable after another syllable (neither empty nor "er" itself) becomes
// that syllable's erhua: the predecessor takes the flag and the "er" (with its tone) goes.
// The walk runs from the end towards the start, and a syllable that has just taken the
// erhua is not looked at again, so [a, er, er] gives [a with erhua, er].
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

} // namespace kelvane::MandarinErhua
