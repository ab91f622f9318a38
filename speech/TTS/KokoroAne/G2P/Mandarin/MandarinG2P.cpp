/*
 * Converts Mandarin text to a phoneme string. The normalised text is cut into segments, characters
 * with several readings may get a new one from the g2pW model, and the segments are then written
 * out in order. Syllables collect in a pending run until other text interrupts it, because erhua
 * and tone sandhi work on neighbouring syllables. Segment indices and character positions tie the
 * stages together, so neither the segment list nor the character list may be resized or reordered
 * between them.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <algorithm>
#include <map>

namespace kelvane {

using MandarinPinyinNormalizer::Syllable;

namespace {

const AppLogger& g2pLogger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Counts in characters, not bytes. The range is not checked: from + length must not exceed
// chars.size().
std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t length) {
    std::string text;
    for (std::size_t k = from; k < from + length; ++k) text += chars[k];
    return text;
}

} // namespace

// The syllables stay as the dictionary spells them; phonemize normalises them when it adds them to
// the pending run.
MandarinG2P::Segment MandarinG2P::Segment::pinyinOf(std::vector<std::string> syllables, int hanziCount) {
    Segment segment;
    segment.kind = Kind::pinyin;
    segment.pinyin = std::move(syllables);
    segment.hanziCount = hanziCount;
    return segment;
}

// For syllables that are already parsed. They skip normalisation but join the same pending run as
// dictionary syllables, so erhua and sandhi still apply to them.
MandarinG2P::Segment MandarinG2P::Segment::syllablesOf(std::vector<Syllable> syllables) {
    Segment segment;
    segment.kind = Kind::syllables;
    segment.syllables = std::move(syllables);
    return segment;
}

MandarinG2P::Segment MandarinG2P::Segment::punctuation(std::string character) {
    Segment segment;
    segment.kind = Kind::punctuation;
    segment.text = std::move(character);
    return segment;
}

// Text that reaches the output unchanged: ASCII runs, characters without a reading and the phoneme
// strings of the custom lexicon.
MandarinG2P::Segment MandarinG2P::Segment::literal(std::string text) {
    Segment segment;
    segment.kind = Kind::literal;
    segment.text = std::move(text);
    return segment;
}

// Takes the place of a pinyin segment once the model has chosen a reading. Being finished text, it
// ends the pending run, so its syllable takes no part in erhua merging or sandhi.
MandarinG2P::Segment MandarinG2P::Segment::bopomofoOverride(std::string phonemes) {
    Segment segment;
    segment.kind = Kind::bopomofoOverride;
    segment.text = std::move(phonemes);
    return segment;
}

// Both extras are optional: without the HMM each character of an unmatched run is its own word,
// and with a null model the dictionary's first reading stands.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm, std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

// One matching character is enough; empty text gives false. U+3007, the zero 〇, lies outside the
// ideograph blocks and needs its own test.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (const char32_t c : MandarinText::scalars(text)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007)
            return true;
    }
    return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    // Each replacement is in allowedPunctuation(), which is how segment recognises it later. A new
    // entry whose target is missing there would not become a punctuation segment.
    static const std::map<std::string, std::string> folded = {
        {"\uFF0C", ","},      {"\u3001", ","},      {"\u3002", "."},      {"\uFF01", "!"},      {"\uFF1F", "?"},
        {"\uFF1B", ";"},      {"\uFF1A", ":"},      {"\uFF08", "("},      {"\uFF09", ")"},      {"\uFF0F", "/"},
        {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
    };
    std::string out;
    bool inWhiteSpace = false;
    for (const std::string& character : MandarinText::characters(text)) {
        const auto first = MandarinText::firstScalar(character);
        if (first && MandarinText::isWhiteSpace(*first)) {
            // A run of white space gives one space, and none at the start, where out is still
            // empty. A space left at the end is trimmed on return, so "  a \n b " becomes "a b".
            if (!inWhiteSpace && !out.empty()) out += ' ';
            inWhiteSpace = true;
            continue;
        }
        inWhiteSpace = false;
        const auto fold = folded.find(character);
        out += fold == folded.end() ? character : fold->second;
    }
    return MandarinText::trimmed(out, MandarinText::isWhiteSpace);
}

// Walks left to right and takes the first rule that fits: punctuation, ASCII, custom lexicon,
// dictionary phrase, and otherwise the run of unmatched characters. Two buffers delay output; when
// both are filled, the literal text is the earlier one, which is why flushHanRun writes it out
// first.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    SegmentResult result;
    std::string literalBuffer;
    std::vector<std::string> hanRun;
    std::size_t runStart = 0;
    const std::size_t phraseLimit = static_cast<std::size_t>(std::max(dict_.maxPhraseCharCount(), 2));

    const auto flushLiteral = [&] {
        if (literalBuffer.empty()) return;
        result.segments.push_back(Segment::literal(std::move(literalBuffer)));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        literalBuffer.clear();
    };
    // Returns early on an empty run without touching the literal buffer, so callers that need both
    // emptied must also call flushLiteral.
    const auto flushHanRun = [&] {
        if (hanRun.empty()) return;
        flushLiteral();
        std::vector<std::string> words;
        if (jiebaHmm_) words = jiebaHmm_->segment(joined(hanRun, 0, hanRun.size()));
        else words = hanRun;
        // Characters of the run already consumed by earlier words. Target positions are right only
        // if the words, put together, give back the run character for character.
        std::size_t offset = 0;
        for (const std::string& word : words) {
            const std::vector<std::string> characters = MandarinText::characters(word);
            const auto phrase = characters.size() >= 2 ? dict_.phrases().find(word) : dict_.phrases().end();
            if (phrase != dict_.phrases().end()) {
                result.segments.push_back(Segment::pinyinOf(phrase->second, static_cast<int>(characters.size())));
            } else {
                for (std::size_t k = 0; k < characters.size(); ++k) {
                    const auto scalar = MandarinText::firstScalar(characters[k]);
                    const auto readings = scalar ? dict_.singles().find(static_cast<std::uint32_t>(*scalar)) : dict_.singles().end();
                    // A character without a reading is kept as literal text, which also interrupts
                    // the syllable run around it.
                    if (readings == dict_.singles().end() || readings->second.empty()) {
                        result.segments.push_back(Segment::literal(characters[k]));
                        continue;
                    }
                    // Must precede the push below, as the current size is the index the new
                    // segment will get. With runStart 5, offset 2 and k 0 the position is 7.
                    // Phrases are not recorded, so the model is asked only about single characters
                    // with two or more readings.
                    if (readings->second.size() >= 2)
                        result.targets.push_back({static_cast<int>(result.segments.size()), static_cast<int>(runStart + offset + k)});
                    result.segments.push_back(Segment::pinyinOf({readings->second.front()}, 1));
                }
            }
            offset += characters.size();
        }
        hanRun.clear();
    };
    // Groups neighbouring tokens of one kind: two syllables followed by two phoneme strings give
    // two segments. Keeping the syllables together leaves them in one run for sandhi.
    const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::size_t k = 0;
        while (k < tokens.size()) {
            if (tokens[k].isSyllable()) {
                std::vector<Syllable> syllables;
                for (; k < tokens.size() && tokens[k].isSyllable(); ++k) syllables.push_back(tokens[k].syllableValue());
                result.segments.push_back(Segment::syllablesOf(std::move(syllables)));
            } else {
                std::string phonemes;
                for (; k < tokens.size() && !tokens[k].isSyllable(); ++k) phonemes += tokens[k].bopomofoText();
                result.segments.push_back(Segment::literal(std::move(phonemes)));
            }
        }
    };

    std::size_t i = 0;
    while (i < chars.size()) {
        const std::string& character = chars[i];
        // Must come before the ASCII test, since the space, the comma and others satisfy both and
        // would otherwise be buffered as literal text. The lexicon is consulted only at characters
        // that pass both tests.
        if (MandarinBopomofoMap::allowedPunctuation().contains(character)) {
            flushHanRun();
            flushLiteral();
            result.segments.push_back(Segment::punctuation(character));
            ++i;
            continue;
        }
        const auto first = MandarinText::firstScalar(character);
        if (first && *first < 0x80) {
            flushHanRun();
            literalBuffer += character;
            ++i;
            continue;
        }
        // Asked before the phrases, so a custom entry wins at its position even over a longer
        // phrase. A phrase that starts earlier can still consume the entry's first character.
        if (const auto hit = customLexicon_.longestMatch(chars, i)) {
            flushHanRun();
            flushLiteral();
            emitLexiconHit(hit->tokens);
            i += static_cast<std::size_t>(hit->length);
            continue;
        }
        const std::size_t remaining = chars.size() - i;
        bool matched = false;
        if (remaining >= 2) {
            // Only the lengths the phrases have, up to the longest phrase that starts with this
            // character, the text joined once per position: joining every length up to the
            // longest phrase cost the square of that length at every position.
            const std::size_t longest = std::min({remaining, phraseLimit, dict_.longestPhraseStartingWith(character)});
            std::string window;
            std::vector<std::size_t> ends; // bytes of the first 1, 2, ... characters
            // The first hit ends the search, so the order of phraseCharCounts() decides which of
            // several matching phrases is taken. With three-byte characters ends grows as 3, 6, 9,
            // and length 2 looks up the first 6 bytes.
            for (const std::size_t length : dict_.phraseCharCounts()) {
                if (length < 2 || length > longest) continue;
                while (ends.size() < length) {
                    window += chars[i + ends.size()];
                    ends.push_back(window.size());
                }
                const auto phrase = dict_.phrases().find(window.substr(0, ends[length - 1]));
                if (phrase == dict_.phrases().end()) continue;
                flushHanRun();
                flushLiteral();
                result.segments.push_back(Segment::pinyinOf(phrase->second, static_cast<int>(length)));
                i += length;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // Remembers where the run begins in chars, to turn offsets within it into text positions.
        // Any unmatched non-ASCII character enters the run, not only hanzi.
        if (hanRun.empty()) runStart = i;
        hanRun.push_back(character);
        ++i;
    }
    // Text that ends in letters or unmatched characters leaves them buffered; without these calls
    // the tail would be lost.
    flushHanRun();
    flushLiteral();
    return result;
}

// Writes the pending syllables and empties the list for the next run. Erhua is merged first, so
// sandhi sees the run without the absorbed "er" syllables. A syllable that cannot be encoded is
// left out and the rest are still written; the logged position and run size are those after
// merging.
void MandarinG2P::flush(std::vector<Syllable>& pending, std::string& out) const {
    if (pending.empty()) return;
    MandarinErhua::merge(pending);
    MandarinToneSandhi::apply(pending);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const Syllable& syllable = pending[k];
        if (const auto phonemes = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
            out += *phonemes;
        } else {
            // The syllable comes from the user's text, so only its place is logged.
            g2pLogger().warning("Mandarin G2P dropped untranslatable syllable at position " + std::to_string(k) + " of a run of " +
                                std::to_string(pending.size()));
        }
    }
    pending.clear();
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // Numbers are handled before segmentation because a digit still present there is ASCII and
    // would go out as literal text, in an alphabet where 1 to 5 mark tones.
    const std::string normalised = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalised.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const std::vector<std::string> chars = MandarinText::characters(normalised);

    SegmentResult segmented = segment(chars);
    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<int> positions;
        positions.reserve(segmented.targets.size());
        for (const PolyphoneTarget& target : segmented.targets) positions.push_back(target.charPos);
        // The model only refines a result that is already complete, so a failure is logged and not
        // passed on. If disambiguate throws, no segment has changed yet; if a later step throws,
        // the overrides already placed remain.
        try {
            const std::map<int, std::string> labels = g2pw_->disambiguate(chars, positions);
            for (const PolyphoneTarget& target : segmented.targets) {
                const auto label = labels.find(target.charPos);
                // A target without a label keeps the first dictionary reading.
                if (label == labels.end()) continue;
                // Replaced in place, one segment for one, so the indices of the remaining targets
                // stay valid.
                segmented.segments[static_cast<std::size_t>(target.segmentIdx)] =
                    Segment::bopomofoOverride(MandarinPolyphoneCatalog::toneDigitForm(label->second));
            }
        } catch (const std::exception& error) {
            g2pLogger().warning(std::string("g2pW disambiguation failed (") + error.what() + ") — " + "falling back to dict pick");
        }
    }

    std::string out;
    std::vector<Syllable> pending;
    for (const Segment& segment : segmented.segments) {
        switch (segment.kind) {
        case Segment::Kind::pinyin:
            for (const std::string& syllable : segment.pinyin) pending.push_back(MandarinPinyinNormalizer::normalize(syllable));
            break;
        case Segment::Kind::syllables: pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end()); break;
        case Segment::Kind::punctuation:
        case Segment::Kind::literal:
        case Segment::Kind::bopomofoOverride:
            // Earlier syllables must be written before this text to keep the order. Since the
            // space is punctuation too, erhua and sandhi do not reach across it.
            flush(pending, out);
            out += segment.text;
            break;
        }
    }
    // Text ending in a syllable has nothing after it to trigger the flush.
    flush(pending, out);
    // Reached when every syllable was dropped and no other text was written. The message gives the
    // length of the original input, not its content.
    if (out.empty())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input of " +
                                                    std::to_string(MandarinText::characterCount(text)) + " characters");
    return out;
}

} // namespace kelvane
