#pragma once

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Mandarin text to the phoneme string of the Kokoro Mandarin voice (bopomofo initials, final
// symbols and tone digits, punctuation and unknown text carried through), in a fixed order:
// numbers to Han numerals, punctuation folding, custom lexicon, dictionary phrases, jieba
// HMM words, single characters, g2pW polyphone decisions, then per run of syllables erhua,
// tone sandhi and the bopomofo spelling. Without a jieba HMM every leftover character is its
// own word; without a g2pW model a polyphonic character takes its first reading.
//
// User text never reaches the log: log lines and errors give lengths and positions.
class MandarinG2P {
public:
    struct Segment {
        enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
        Kind kind = Kind::literal;
        std::vector<std::string> pinyin;                           // pinyin: tone-marked syllables
        int hanziCount = 0;                                        // pinyin: characters covered
        std::vector<MandarinPinyinNormalizer::Syllable> syllables; // syllables
        std::string text;                                          // punctuation, literal, bopomofoOverride

        static Segment pinyinOf(std::vector<std::string> syllables, int hanziCount);
        static Segment syllablesOf(std::vector<MandarinPinyinNormalizer::Syllable> syllables);
        static Segment punctuation(std::string character);
        static Segment literal(std::string text);
        static Segment bopomofoOverride(std::string phonemes);
        bool operator==(const Segment&) const = default;
    };

    struct PolyphoneTarget {
        int segmentIdx = 0; // index of the character's pinyin segment
        int charPos = 0;    // index of the character in the normalised text
        bool operator==(const PolyphoneTarget&) const = default;
    };

    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // Throws KokoroAneError::inputProcessingFailed when the text is empty after number and
    // punctuation normalisation, or when nothing comes out. A g2pW failure only logs.
    std::string phonemize(std::string_view text) const;

    // Whether any scalar is a Han ideograph (or 〇).
    static bool looksLikeHanzi(std::string_view text);

    // Full-width punctuation to ASCII, runs of white space to one space, ends trimmed.
    static std::string normalizeText(std::string_view text);
    SegmentResult segment(const std::vector<std::string>& chars) const;

    const MandarinPinyinDict& dict() const { return dict_; }
    const std::optional<MandarinJiebaHmm>& jiebaHmm() const { return jiebaHmm_; }
    const std::shared_ptr<MandarinG2pwModel>& g2pw() const { return g2pw_; }
    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

private:
    void flush(std::vector<MandarinPinyinNormalizer::Syllable>& pending, std::string& out) const;

    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

} // namespace kelvane
