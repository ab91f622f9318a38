#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"

namespace kelvane::MandarinErhua {

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    auto current = static_cast<std::ptrdiff_t>(syllables.size()) - 1;
    while (current >= 1) {
        auto& predecessor = syllables[static_cast<std::size_t>(current - 1)];
        if (syllables[static_cast<std::size_t>(current)].base == "er" && !predecessor.base.empty() && predecessor.base != "er") {
            predecessor.erhua = true;
            syllables.erase(syllables.begin() + current);
            current -= 2;
        } else {
            current -= 1;
        }
    }
}

} // namespace kelvane::MandarinErhua
