/*
 * Supplies the text measures that matching rests on and carries out the last steps of rescoring.
 * Words and terms are normalised to a common form and compared as sequences of user-perceived
 * characters. Separately, transcript words are mapped back to byte ranges of the base text, and
 * those ranges are attached to the evidence recorded for a candidate. At the end, pending
 * replacements compete for word positions, the winners are written into the word list, and the
 * recorded outcomes are corrected to match. Evidence must therefore be recorded before
 * finalisation runs.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/Shared/StringUtils.h"
#include "platform/text/UnicodeText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <unordered_set>

namespace kelvane {

namespace rescorertext {

// Reduces each lower-cased grapheme cluster to one 64-bit value, so an edit distance counts whole
// characters and compares plain integers.
Characters characters(std::string_view text) {
    Characters result;
    for (const auto& cluster : StringUtils::graphemeClusters(tolvek::text::unicodeLowercased(text))) {
        if (cluster.size() <= 3) {
            // The length goes in front of the units, so clusters of different lengths cannot pack
            // to the same value: "a" becomes 0x10061. Three units fill bits 0 to 47 with the
            // length above them, which leaves the top bit clear.
            std::uint64_t packed = cluster.size();
            for (const char16_t unit : cluster) packed = (packed << 16) | unit;
            result.push_back(packed);
        } else {
            // The top bit keeps hashed clusters apart from packed ones. Two different long
            // clusters with equal hashes would count as the same character.
            result.push_back(std::hash<std::u16string>{}(cluster) | (std::uint64_t{1} << 63));
        }
    }
    return result;
}

// One instance per thread, so the counters need no lock; switching profiling on affects only the
// calling thread.
Profile& profile() {
    thread_local Profile current;
    return current;
}

namespace {

// Edits relative to the longer text: "kitten" and "sitting" differ by 3 edits over 7 characters,
// giving 1 - 3/7, about 0.57. Two empty texts count as equal, which also avoids dividing by zero.
float similarityOf(const Characters& a, const Characters& b) {
    const std::size_t longer = std::max(a.size(), b.size());
    if (longer == 0) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(a, b);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

} // namespace

float similarity(const Characters& a, const Characters& b) {
    Profile& p = profile();
    // The clock is read only while profiling is on, because this runs for every comparison of a
    // search.
    if (!p.enabled) return similarityOf(a, b);
    const auto start = std::chrono::steady_clock::now();
    const float value = similarityOf(a, b);
    p.similaritySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++p.similarities;
    return value;
}

// The square root softens the penalty: lengths 4 and 9 give about 0.67 rather than 0.44. The
// argument order does not matter, and one empty side gives 0.
float lengthFactor(std::size_t a, std::size_t b) {
    const std::size_t longer = std::max(a, b);
    if (longer == 0) return 1.0f;
    return std::sqrt(static_cast<float>(std::min(a, b)) / static_cast<float>(longer));
}

// Can only raise the threshold, never lower it. Both conditions are needed: the word must be short
// in itself and also short relative to the term.
float lengthRatioThreshold(std::int64_t wordCharacters, std::int64_t termCharacters, float minSimilarity) {
    if (termCharacters == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordCharacters) / static_cast<float>(termCharacters);
    if (ratio < ContextBiasingConstants::lengthRatioThreshold && wordCharacters <= ContextBiasingConstants::shortWordMaxLength) {
        return std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    }
    return minSimilarity;
}

// Runs of spaces and spaces at either end yield no empty pieces, so "a  b " gives "a" and "b". The
// piece count thus serves as a word count.
std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return pieces;
}

} // namespace rescorertext

namespace {

using TokenRange = VocabularyRescorer::TokenRange;

int category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

bool isLetterCategory(int t) {
    return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER || t == U_MODIFIER_LETTER ||
           t == U_OTHER_LETTER;
}
bool isMarkCategory(int t) { return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK; }
bool isNumberCategory(int t) { return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER; }

// Decides whether skipped text matters to the alignment: ", " may be passed over, " a " may not.
bool hasLetterOrNumber(std::string_view text) {
    for (const char32_t c : VocabularyText::scalars(text)) {
        const int t = category(c);
        if (isLetterCategory(t) || isNumberCategory(t)) return true;
    }
    return false;
}

// One user-perceived character of a text and where its bytes start.
struct PlacedCharacter {
    std::size_t offset;
    std::string text;
};

std::vector<PlacedCharacter> charactersWithOffsets(const std::string& text) {
    std::vector<PlacedCharacter> result;
    std::size_t offset = 0;
    for (auto& character : VocabularyText::characters(text)) {
        // The length is taken before the move empties the string. Offsets are running sums of
        // these lengths.
        const std::size_t length = character.size();
        result.push_back({offset, std::move(character)});
        offset += length;
    }
    return result;
}

// A character made of several code points does not match, so a quotation mark carrying a combining
// mark is not trimmed.
bool oneOf(const std::string& character, std::initializer_list<char32_t> set) {
    const auto s = VocabularyText::scalars(character);
    return s.size() == 1 && std::find(set.begin(), set.end(), s.front()) != set.end();
}

const std::initializer_list<char32_t> leadingQuotationWrappers = {U'"', U'\u201C', U'\u00AB', U'\u2039', U'\u300C', U'\u300E'};
const std::initializer_list<char32_t> trailingQuotationWrappers = {U'"', U'\u201D', U'\u00BB', U'\u203A', U'\u300D', U'\u300F'};
// '!' and '?' are neither trimmed nor accepted as a boundary, so a word ending in one gets no
// range at all.
const std::initializer_list<char32_t> trailingSentencePunctuation = {U'.', U',', U';', U'\u2026', U'\u3002', U'\u3001', U'\uFF1B'};
// '.' is in this set and the one above: at the end of a word it is trimmed first, at the start it
// may stay, as in ".5".
const std::initializer_list<char32_t> technicalPunctuation = {U'#',  U'.', U'@', U'%', U'&',  U'*',      U'/',
                                                              U'\\', U'_', U'-', U'`', U'\'', U'\u2019', U'^'};

// The byte range of characters [a, b) after trimming quotation marks and end punctuation.
std::optional<TokenRange> lexicalRange(const std::vector<PlacedCharacter>& characters, std::size_t a, std::size_t b,
                                       std::size_t textBytes) {
    // Both ends are indexed below, so an empty range or one past the last character must be turned
    // away here.
    if (a >= b || b > characters.size()) return std::nullopt;
    while (oneOf(characters[a].text, leadingQuotationWrappers)) {
        if (++a >= b) return std::nullopt;
    }
    // One loop for both sets, so closing quotes and stops come off in whatever order they occur.
    // For “C#.” in curly quotes the opening quote, the closing quote and the stop go, leaving "C#"
    // at bytes 3 to 5.
    while (oneOf(characters[b - 1].text, trailingQuotationWrappers) || oneOf(characters[b - 1].text, trailingSentencePunctuation)) {
        if (--b <= a) return std::nullopt;
    }
    // What remains must start and end on an accepted character; "(word)" is refused as a whole
    // rather than trimmed further.
    if (!VocabularyRescorer::isSafeLexicalBoundary(characters[a].text) ||
        !VocabularyRescorer::isSafeLexicalBoundary(characters[b - 1].text)) {
        return std::nullopt;
    }
    const std::size_t end = b < characters.size() ? characters[b].offset : textBytes;
    return TokenRange{static_cast<std::int64_t>(characters[a].offset), static_cast<std::int64_t>(end)};
}

} // namespace

// ---- Text helpers ----

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::string result;
    // Starting as if after a space drops leading blanks, and later runs of blanks collapse to one.
    bool afterSpace = true;
    for (const char32_t c : VocabularyText::scalars(tolvek::text::unicodeLowercased(text))) {
        const int t = category(c);
        // Characters outside these classes vanish without leaving a gap, so "R&D" becomes "rd",
        // while "e-mail" keeps its hyphen. Only space, tab and newline separate words.
        if (isLetterCategory(t) || isMarkCategory(t) || isNumberCategory(t) || c == U'\'' || c == U'-') {
            result += VocabularyText::utf8(c);
            afterSpace = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            if (!afterSpace && !result.empty()) result += ' ';
            afterSpace = true;
        }
    }
    while (!result.empty() && result.back() == ' ') result.pop_back();
    // Composed, so a term written with decomposed accents ("e" + U+0301, as some editors and
    // file systems write them) equals the transcript's precomposed word where forms, words
    // and the vocabulary's set are compared.
    if (std::any_of(result.begin(), result.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        result = VocabularyText::canonicallyComposed(result);
    return result;
}

// Case is ignored but punctuation still counts, as the texts are not normalised here.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    return rescorertext::similarity(rescorertext::characters(a), rescorertext::characters(b));
}

// The canonical text is added first, so an alias that normalises to the same form is dropped and
// the form stays marked as canonical. "E-mail" with aliases "e-mail" and "email" gives "e-mail"
// without an alias and "email" with one.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(const std::string& canonicalTerm,
                                                                                    const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    const auto add = [&](const std::string& text, std::optional<std::string> alias) {
        std::string normalized = normalizeForSimilarity(text);
        if (normalized.empty() || !seen.insert(normalized).second) return;
        // Counted before `normalized` is moved into the form.
        const auto wordCount = static_cast<std::int64_t>(rescorertext::splitAtSpaces(normalized).size());
        forms.push_back({std::move(normalized), wordCount, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

// Entries that differ only in case or accent composition pool their aliases, so a term listed
// twice matches through the aliases of both. The term's own list is added again at the end, which
// covers a term that is not in the vocabulary; repeats disappear in normalizedForms.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    for (const auto& other : vocabulary_.terms()) {
        if (other.textLowercased() == term.textLowercased() && other.aliases()) {
            aliases.insert(aliases.end(), other.aliases()->begin(), other.aliases()->end());
        }
    }
    if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
    return normalizedForms(term.text(), aliases);
}

// Membership tests must use text normalised the same way, or a word such as "Foo," would miss the
// entry "foo".
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    const auto add = [&](const std::string& text) {
        auto normalized = normalizeForSimilarity(text);
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const auto& term : vocabulary_.terms()) {
        add(term.text());
        if (term.aliases()) {
            for (const auto& alias : *term.aliases()) add(alias);
        }
    }
    return set;
}

bool VocabularyRescorer::isSafeLexicalBoundary(std::string_view character) {
    const auto s = VocabularyText::scalars(character);
    if (s.empty()) return false;
    const int first = category(s.front());
    // Only the first code point is examined, so a letter followed by combining accents passes.
    if (isLetterCategory(first) || isNumberCategory(first)) return true;
    if (s.size() == 1 &&
        std::find(technicalPunctuation.begin(), technicalPunctuation.end(), s.front()) != technicalPunctuation.end()) {
        return true;
    }
    // Accepts "+" or "$", with combining marks if present. A cluster of marks alone leaves this
    // false, and another kind of code point ends the test at once.
    bool symbol = false;
    for (const char32_t c : s) {
        const int t = category(c);
        if (t == U_MATH_SYMBOL || t == U_CURRENCY_SYMBOL) symbol = true;
        else if (!isMarkCategory(t)) return false;
    }
    return symbol;
}

// Input counts characters, output counts bytes. Negative bounds are refused before the casts,
// which would turn them into huge values.
std::optional<TokenRange> VocabularyRescorer::lexicalUTF8Range(TokenRange characterRange, const std::string& text) {
    if (characterRange.lower < 0 || characterRange.upper < characterRange.lower) return std::nullopt;
    return lexicalRange(charactersWithOffsets(text), static_cast<std::size_t>(characterRange.lower),
                        static_cast<std::size_t>(characterRange.upper), text.size());
}

// Cuts only at character boundaries: in a text "é" stored as two bytes, 0 to 2 gives the text and
// 0 to 1 gives nothing. An empty range on a boundary gives an empty string, not an absent one.
std::optional<std::string> VocabularyRescorer::substring(const std::string& text, TokenRange utf8Range) {
    if (utf8Range.lower < 0 || utf8Range.upper < utf8Range.lower || utf8Range.upper > static_cast<std::int64_t>(text.size())) {
        return std::nullopt;
    }
    bool lowerOnBoundary = false;
    bool upperOnBoundary = false;
    std::size_t offset = 0;
    for (const auto& character : VocabularyText::characters(text)) {
        if (static_cast<std::int64_t>(offset) == utf8Range.lower) lowerOnBoundary = true;
        if (static_cast<std::int64_t>(offset) == utf8Range.upper) upperOnBoundary = true;
        offset += character.size();
    }
    // The loop sees only where characters start, so the end of the text needs its own test.
    if (static_cast<std::int64_t>(offset) == utf8Range.lower) lowerOnBoundary = true;
    if (static_cast<std::int64_t>(offset) == utf8Range.upper) upperOnBoundary = true;
    if (!lowerOnBoundary || !upperOnBoundary) return std::nullopt;
    return text.substr(static_cast<std::size_t>(utf8Range.lower), static_cast<std::size_t>(utf8Range.upper - utf8Range.lower));
}

std::vector<std::optional<TokenRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(const std::string& baseText,
                                                                                      const std::vector<std::string>& baseWords) {
    // Apart from single words whose trimming fails, the answer is all or nothing: the words must
    // fit the text in exactly one way. The result always has one entry per base word.
    const std::size_t n = baseWords.size();
    std::vector<std::optional<TokenRange>> absent(n);
    if (n == 0) return {};
    for (const auto& word : baseWords) {
        // An empty word would be found at every position and make the placement meaningless.
        if (word.empty()) return absent;
    }
    const auto characters = charactersWithOffsets(baseText);
    // Character index of each byte offset that starts a character (and of the end).
    std::vector<std::int64_t> characterAt(baseText.size() + 1, -1);
    for (std::size_t i = 0; i < characters.size(); ++i) characterAt[characters[i].offset] = static_cast<std::int64_t>(i);
    characterAt[baseText.size()] = static_cast<std::int64_t>(characters.size());
    const auto nextCharacter = [&](std::size_t offset) {
        const auto index = static_cast<std::size_t>(characterAt[offset]) + 1;
        return index < characters.size() ? characters[index].offset : baseText.size();
    };
    // Byte offset of the first whole-character occurrence of `word` at or after `from`.
    const auto find = [&](const std::string& word, std::size_t from) -> std::optional<std::size_t> {
        while (from <= baseText.size()) {
            const std::size_t at = baseText.find(word, from);
            if (at == std::string::npos) return std::nullopt;
            // Refuses a hit that starts or ends inside a character, such as "e" found in an "e"
            // followed by a combining accent. `at + word.size()` cannot exceed the text length, so
            // the lookup stays in bounds.
            if (characterAt[at] >= 0 && characterAt[at + word.size()] >= 0) return at;
            from = at + 1;
        }
        return std::nullopt;
    };

    // Depth-first over every placement, without recursion, stopping at the second.
    std::vector<std::size_t> cursor(n, 0);
    // For word i, `cursor` is where its next search starts, `previousEnd` where the word before it
    // ended, and `match` where it currently sits.
    std::vector<std::size_t> previousEnd(n, 0);
    std::vector<std::size_t> match(n, 0);
    std::vector<std::size_t> placement;
    int placements = 0;
    std::size_t i = 0;
    while (placements < 2) {
        const auto found = find(baseWords[i], cursor[i]);
        // Words may be separated only by text without letters or digits, so no spoken content is
        // silently skipped.
        const bool fits = found && !hasLetterOrNumber(std::string_view(baseText).substr(previousEnd[i], *found - previousEnd[i]));
        if (!fits) {
            // Later occurrences skip even more text, so none of them fits either.
            if (i == 0) break;
            --i;
            // Moves the earlier word on by one character, not past its whole match, so overlapping
            // occurrences are tried as well.
            cursor[i] = nextCharacter(match[i]);
            continue;
        }
        match[i] = *found;
        const std::size_t end = *found + baseWords[i].size();
        if (i + 1 == n) {
            // The tail after the last word obeys the same rule as the gaps.
            if (!hasLetterOrNumber(std::string_view(baseText).substr(end))) {
                // The first placement is kept; a second one merely proves ambiguity. The word "-"
                // in the text "--" fits at 0 and at 1, so it gets no range.
                if (++placements == 1) placement = match;
            }
            cursor[i] = nextCharacter(match[i]);
            continue;
        }
        ++i;
        previousEnd[i] = end;
        cursor[i] = end;
    }
    if (placements != 1) return absent;
    std::vector<std::optional<TokenRange>> ranges;
    ranges.reserve(n);
    for (std::size_t w = 0; w < n; ++w) {
        const auto a = static_cast<std::size_t>(characterAt[placement[w]]);
        const auto b = static_cast<std::size_t>(characterAt[placement[w] + baseWords[w].size()]);
        // Trimming is done per word: "Hi," and "Bob." in "Hi, Bob." become bytes 0 to 2 and 4 to
        // 7. A word that fails it is absent on its own and leaves the others intact.
        ranges.push_back(lexicalRange(characters, a, b, baseText.size()));
    }
    return ranges;
}

// ---- Evidence ----

std::optional<std::int64_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                        const CTCMatchResult& result,
                                                                        CandidateEvidenceCollector* candidateEvidence) {
    // A null collector means evidence is not wanted; the caller then has no id to pass on.
    if (!candidateEvidence) return std::nullopt;
    const auto finite = [](auto value) -> std::optional<decltype(value)> {
        if (std::isfinite(value)) return value;
        return std::nullopt;
    };
    const auto finiteOptional = [](std::optional<float> value) -> std::optional<float> {
        if (value && std::isfinite(*value)) return value;
        return std::nullopt;
    };
    CandidateEvidence entry;
    // The id equals the entry's position in the collector, which stays unique as long as entries
    // are only appended.
    entry.candidateID = static_cast<std::int64_t>(candidateEvidence->candidates.size());
    entry.origin = candidate.origin;
    entry.basePhrase = candidate.originalPhrase;
    entry.canonicalTerm = candidate.vocabTerm;
    entry.matchedAlias = candidate.matchedAlias;
    entry.similarity = candidate.similarity;
    entry.rawVocabularyCTCScore = finiteOptional(result.rawVocabularyCTCScore);
    entry.rawOriginalCTCScore = finiteOptional(result.rawOriginalCTCScore);
    entry.effectiveBoost = finiteOptional(result.effectiveBoost);
    // Half-open, and taken from the ends only, so the indices are expected in ascending order: {4,
    // 5} gives 4 to 6.
    if (!candidate.spanIndices.empty()) entry.wordRange = {candidate.spanIndices.front(), candidate.spanIndices.back() + 1};
    entry.tokenRange = candidate.tokenRange;

    const auto& ranges = candidateEvidence->baseWordUTF8Ranges;
    const auto f = entry.wordRange.lower;
    const auto l = entry.wordRange.upper - 1;
    // The emptiness test comes first because an empty span leaves `wordRange` at its default.
    if (!candidate.spanIndices.empty() && f >= 0 && l < static_cast<std::int64_t>(ranges.size())) {
        bool all = true;
        for (auto p = f; p <= l; ++p) all = all && ranges[static_cast<std::size_t>(p)].has_value();
        if (all) {
            // Runs from the first word's start to the last word's end, including whatever lies
            // between them.
            const TokenRange span{ranges[static_cast<std::size_t>(f)]->lower, ranges[static_cast<std::size_t>(l)]->upper};
            const auto covered = substring(candidateEvidence->baseText, span);
            // Cross-checks the alignment: the range is recorded only if the bytes it covers read
            // as the candidate's phrase after normalisation.
            if (covered && normalizeForSimilarity(*covered) == normalizeForSimilarity(candidate.originalPhrase)) {
                entry.baseTextUTF8Range = span;
            }
        }
    }
    entry.startTime = finite(candidate.spanStartTime);
    entry.endTime = finite(candidate.spanEndTime);
    if (result.comparisonWasPerformed) {
        entry.comparisonPassed = result.shouldReplace;
        // Provisional: `applied` means no more than a passed comparison until
        // reconcileLegacyOutcomes has seen which replacements were made.
        entry.legacyOutcome =
            result.shouldReplace ? LegacyApplicationOutcome::applied : LegacyApplicationOutcome::rejectedByComparison;
    } else {
        entry.comparisonPassed = false;
        entry.legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    }
    // A missing score means the reason may quote a number that is not finite, so its wording is
    // checked and replaced where needed.
    if (!entry.rawVocabularyCTCScore || !entry.rawOriginalCTCScore || !entry.effectiveBoost) {
        entry.reason = nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, entry.comparisonPassed);
    } else {
        entry.reason = result.reason;
    }
    candidateEvidence->candidates.push_back(std::move(entry));
    // Read from the stored entry, since `entry` has been moved from.
    return candidateEvidence->candidates.back().candidateID;
}

std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
    // Only a reason that spells out a comparison is rewritten; others say nothing numeric and pass
    // through.
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos) return legacyReason;
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

// Entries whose comparison failed keep their outcome. A passed entry whose id is not in the set is
// marked superseded, whatever kept it from being applied.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<std::int64_t>& appliedCandidateIDs) {
    for (auto& entry : candidates) {
        if (!entry.comparisonPassed) continue;
        entry.legacyOutcome = appliedCandidateIDs.contains(entry.candidateID) ? LegacyApplicationOutcome::applied
                                                                              : LegacyApplicationOutcome::supersededByOverlap;
    }
}

// ---- Arbitration and finalisation ----

VocabularyRescorer::PendingReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    std::vector<PendingReplacement> pending, const std::set<std::int64_t>& occupiedIndices) {
    // Similarities within one 0.05 bucket count as equal; among them the shorter span wins.
    const auto bucket = [](float similarity) { return std::lround(similarity / 0.05f); };
    // Rounding to buckets keeps the order consistent, which a test for "less than 0.05 apart"
    // would not, as closeness does not carry over from pair to pair. 0.91 and 0.89 both fall in
    // bucket 18, so a one-word match at 0.89 goes before a two-word match at 0.91, while 0.93
    // falls in bucket 19 and beats both.
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
        const auto ba = bucket(a.similarity);
        const auto bb = bucket(b.similarity);
        if (ba != bb) return ba > bb;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    PendingReplacementArbitration arbitration;
    // A copy, so the caller's set is untouched; finalizeReplacements updates it only for
    // replacements it really makes.
    std::set<std::int64_t> occupied = occupiedIndices;
    for (auto& replacement : pending) {
        const auto& span = replacement.candidate.spanIndices;
        const bool overlaps = std::any_of(span.begin(), span.end(), [&](std::int64_t p) { return occupied.contains(p); });
        // One shared word is enough to lose. Choices are greedy and final: a beaten replacement is
        // not reconsidered. An empty span never overlaps and is accepted here, but
        // finalizeReplacements skips it.
        if (overlaps) {
            if (replacement.candidateID) arbitration.supersededCandidateIDs.insert(*replacement.candidateID);
            continue;
        }
        // Must come before the move, because `span` refers into `replacement`.
        occupied.insert(span.begin(), span.end());
        arbitration.accepted.push_back(std::move(replacement));
    }
    return arbitration;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                                                           std::vector<ModifiedWord>& modifiedWords,
                                                                           std::set<std::int64_t>& replacedIndices,
                                                                           std::vector<RescoringResult>& replacements,
                                                                           CandidateEvidenceCollector* candidateEvidence) const {
    auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<std::int64_t> applied;
    for (const auto& accepted : arbitration.accepted) {
        const auto& span = accepted.candidate.spanIndices;
        // The whole span is checked before the first write, so a replacement is made completely or
        // not at all.
        bool inside = !span.empty();
        for (const auto p : span) inside = inside && p >= 0 && p < static_cast<std::int64_t>(modifiedWords.size());
        if (!inside) continue;
        // A term made in code was never sanitised; a format character it carries would
        // reach the transcript and could make it display other than it reads.
        modifiedWords[static_cast<std::size_t>(span.front())].word =
            VocabularyText::removingFormatCharacters(accepted.result.replacement);
        // Later words of the span are emptied rather than erased, which keeps the indices of the
        // other spans valid.
        for (std::size_t k = 1; k < span.size(); ++k) modifiedWords[static_cast<std::size_t>(span[k])].word.clear();
        replacedIndices.insert(span.begin(), span.end());
        RescoringResult result;
        result.originalWord = accepted.candidate.originalPhrase;
        result.originalScore = accepted.result.originalScore;
        // Taken from the word list, so the report shows the text after format characters were
        // removed.
        result.replacementWord = modifiedWords[static_cast<std::size_t>(span.front())].word;
        result.replacementScore = accepted.result.boostedVocabScore;
        result.shouldReplace = true;
        result.reason = accepted.result.reason;
        replacements.push_back(std::move(result));
        if (accepted.candidateID) applied.insert(*accepted.candidateID);
        if (debugMode) {
            logger().debug("replacement #" + std::to_string(replacements.size() - 1) + ": words " + std::to_string(span.front()) +
                           "-" + std::to_string(span.back()));
        }
    }
    // Runs even if nothing was applied, so passed candidates do not keep their provisional
    // outcome. `applied` holds this call's ids only, so the collector should not carry candidates
    // applied by an earlier call.
    if (candidateEvidence) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    RescoreOutput output;
    for (const auto& word : modifiedWords) {
        // Emptied words add neither text nor a space, so a two-word span replaced by one word
        // leaves a single gap.
        if (word.word.empty()) continue;
        if (!output.text.empty()) output.text += ' ';
        output.text += word.word;
    }
    // Includes entries the caller had already placed in `replacements`, so `wasModified` can be
    // true even when this call applied nothing.
    output.replacements = replacements;
    output.wasModified = !replacements.empty();
    return output;
}

} // namespace kelvane
