#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"

#include <optional>
#include <stdexcept>

namespace kelvane {

using MandarinPinyinNormalizer::Syllable;

namespace {

// The tone 一 takes before a syllable of tone `next`, or nothing when it keeps its own.
std::optional<int> yiToneBefore(int next) {
    if (next >= 1 && next <= 3) return 4;
    if (next == 4) return 2;
    return std::nullopt;
}

// All but the last of each run of two or more tone-3 syllables in [from, to) take tone 2.
void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t from, std::size_t to) {
    std::size_t i = from;
    while (i < to) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < to && syllables[end].tone == 3) ++end;
        for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
        i = end;
    }
}

} // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        Syllable& previous = syllables[i - 1];
        const int next = syllables[i].tone;
        if (previous.base == "bu" && previous.tone == 4 && next == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1) {
            if (const auto tone = yiToneBefore(next)) previous.tone = *tone;
        }
    }
    thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    if (syllables.size() < 2) return;
    if (words.empty() || words.size() != tags.size())
        throw std::invalid_argument("tone sandhi needs one tag per word and at least one word");
    for (const WordRange& word : words)
        if (word.first > word.second || word.second > syllables.size())
            throw std::invalid_argument("tone sandhi word range lies outside the syllables");

    // Bu and yi, with the word each syllable belongs to (a later word wins an overlap).
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t k = words[w].first; k < words[w].second; ++k) wordOf[k] = w;
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        Syllable& current = syllables[j];
        const Syllable& next = syllables[j + 1];
        if (current.base == "bu" && current.tone == 4 && next.tone == 4) {
            const bool aBuA = j > 0 && syllables[j - 1].base == next.base;
            if (!aBuA) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1) {
            if (const auto w = wordOf[j]) {
                const WordRange& range = words[*w];
                if (range.second - range.first == 1 && tags[*w] == "m") continue;
            }
            if (const auto tone = yiToneBefore(next.tone)) current.tone = *tone;
        }
    }

    // Third tones inside each word, then at each boundary between two non-empty words.
    for (const WordRange& word : words) thirdToneRuns(syllables, word.first, word.second);
    for (std::size_t k = 1; k < words.size(); ++k) {
        const WordRange& left = words[k - 1];
        const WordRange& right = words[k];
        if (left.first == left.second || right.first == right.second) continue;
        if (syllables[left.second - 1].tone == 3 && syllables[right.first].tone == 3) syllables[left.second - 1].tone = 2;
    }
}

} // namespace kelvane
