#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"

namespace kelvane::MandarinErhua {

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // The walk only ever looks at syllables before the ones it takes out, so it marks them
    // and closes the gaps once at the end: erasing each "er" in place moved the rest of the
    // run every time (a long text rich in 儿 took the square of its length).
    std::vector<bool> merged(syllables.size(), false);
    auto current = static_cast<std::ptrdiff_t>(syllables.size()) - 1;
    while (current >= 1) {
        auto& predecessor = syllables[static_cast<std::size_t>(current - 1)];
        if (syllables[static_cast<std::size_t>(current)].base == "er" && !predecessor.base.empty() && predecessor.base != "er") {
            predecessor.erhua = true;
            merged[static_cast<std::size_t>(current)] = true;
            current -= 2;
        } else {
            current -= 1;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        if (merged[i]) continue;
        if (kept != i) syllables[kept] = std::move(syllables[i]);
        ++kept;
    }
    syllables.resize(kept);
}

} // namespace kelvane::MandarinErhua
