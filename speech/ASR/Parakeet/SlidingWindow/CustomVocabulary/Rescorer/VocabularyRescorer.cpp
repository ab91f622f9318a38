/*
 * Prepares vocabulary terms for comparison, builds timed words from recogniser tokens, and decides
 * whether a term fits the sound of a span better than the words recognised there. The constructor
 * normalises, splits and tokenises each term once, and evaluateCTCMatch looks that work up again
 * through preparedFor. That method scores the term and the original phrase over the same frames,
 * adds a boost that depends on the term's token count, and replaces only when the boosted term
 * scores strictly higher. The stop-word and length rules at the end set the similarity a candidate
 * must reach before it gets that far.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include "platform/text/ConfigText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace kelvane {

namespace {

// Stands for "not scored"; finite() turns it into an empty optional, so it does not show up as a
// raw score.
constexpr float noScore = -std::numeric_limits<float>::infinity();

// Infinities and NaN become empty, so the optional score fields hold real numbers only.
std::optional<float> finite(float value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

// 64 bytes are enough for any float: the largest has 39 digits before the point, plus sign, point,
// two decimals and the terminator.
std::string twoDecimals(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

// Trimmed of white space other than line breaks.
std::string trimmedWord(const std::string& text) {
    // Works on whole code points, so a space of several bytes is removed entirely and no character
    // is cut in half.
    const auto all = VocabularyText::scalars(text);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && VocabularyText::isWhiteSpace(all[begin])) ++begin;
    while (end > begin && VocabularyText::isWhiteSpace(all[end - 1])) --end;
    std::string result;
    for (std::size_t i = begin; i < end; ++i) result += VocabularyText::utf8(all[i]);
    return result;
}

// Tokens without text of their own. buildWordTimings leaves them out of the word but notes the gap
// in the token positions.
bool isSkippedToken(const std::string& token) { return token.empty() || token == "<blank>" || token == "<pad>"; }

} // namespace

// ---- Configuration ----

VocabularyRescorer::Config VocabularyRescorer::Config::fromEnvironment() {
    Config config;
    config.useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    config.referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
    config.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
    config.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
    config.spotterRescueMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMinSimilarity();
    config.spotterRescueMultiWordMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity();
    config.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
    return config;
}

// Keeps the values found at first use for the life of the process; fromEnvironment gathers them
// anew on each call.
const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    // A function-local static is initialised once, under the compiler's guard.
    static const Config config = fromEnvironment();
    return config;
}

// Scales the boost by the term's length in tokens: smaller below the pivot, larger above the
// reference count, unchanged between. The short rule is tested first, so it wins if the pivot lies
// above the reference count.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // A pivot below 2 turns the taper off. With a pivot of 4, an exponent of 1 and a base of 3, a
    // 2-token term gets 3 * 0.5 = 1.5. A count of 0 is treated as 1, and an exponent of 0 leaves
    // the base as it is.
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        const float fraction = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    // Grows by 0.3 of the base for each doubling: with a reference of 3 and a base of 3, a 6-token
    // term gets 3 * 1.3 = 3.9.
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

// Throws std::invalid_argument at the first field that breaks its rule, naming the field, the rule
// and the value. Later fields are then not looked at.
void VocabularyRescorer::Config::validate() const {
    const auto refuse = [](const char* field, const char* rule, auto value) {
        throw std::invalid_argument(tolvek::text::ruleText(std::string("VocabularyRescorer::Config.") + field, rule, value));
    };
    // adaptiveCbw divides by this count, so 0 must not get through.
    if (referenceTokenCount < 1) refuse("referenceTokenCount", "at least 1", referenceTokenCount);
    if (shortTermCbwTaperPivot < 1) refuse("shortTermCbwTaperPivot", "at least 1", shortTermCbwTaperPivot);
    // The condition is negated as a whole, which makes NaN fail it too.
    if (!(std::isfinite(shortTermCbwTaperExponent) && shortTermCbwTaperExponent >= 0.0f))
        refuse("shortTermCbwTaperExponent", "finite and at least 0", shortTermCbwTaperExponent);
    // With NaN as the floor, the test `similarity < floor` would be false for each candidate and
    // none would be turned away. Infinities are accepted.
    if (std::isnan(spotterRescueMinSimilarity)) refuse("spotterRescueMinSimilarity", "a number", spotterRescueMinSimilarity);
    if (std::isnan(spotterRescueMultiWordMinSimilarity))
        refuse("spotterRescueMultiWordMinSimilarity", "a number", spotterRescueMultiWordMinSimilarity);
}

// The fields are listed by hand, so a new one has to be added here to show up in the text.
std::string VocabularyRescorer::Config::description() const {
    return tolvek::text::ConfigText("VocabularyRescorer::Config")
        .field("useAdaptiveThresholds", useAdaptiveThresholds)
        .field("referenceTokenCount", referenceTokenCount)
        .field("shortTermCbwTaperPivot", shortTermCbwTaperPivot)
        .field("shortTermCbwTaperExponent", shortTermCbwTaperExponent)
        .field("spotterRescueMinSimilarity", spotterRescueMinSimilarity)
        .field("spotterRescueMultiWordMinSimilarity", spotterRescueMultiWordMinSimilarity)
        .field("spotterRescueEnabled", spotterRescueEnabled)
        .str();
}

// originFromName finds an origin by comparing these names, so the two stay in step. A new origin
// needs a case here and an entry in the list there; a value outside the enumeration gives an empty
// name.
std::string_view VocabularyRescorer::originName(CandidateOrigin origin) {
    switch (origin) {
    case CandidateOrigin::wordCentric: return "wordCentric";
    case CandidateOrigin::termCentricSingleWord: return "termCentricSingleWord";
    case CandidateOrigin::termCentricMultiWord: return "termCentricMultiWord";
    case CandidateOrigin::spotterRescue: return "spotterRescue";
    }
    return "";
}

// Exact and case-sensitive; an unknown name gives nothing.
std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::originFromName(std::string_view name) {
    for (const auto origin : {CandidateOrigin::wordCentric, CandidateOrigin::termCentricSingleWord,
                              CandidateOrigin::termCentricMultiWord, CandidateOrigin::spotterRescue}) {
        if (originName(origin) == name) return origin;
    }
    return std::nullopt;
}

std::string_view VocabularyRescorer::outcomeName(LegacyApplicationOutcome outcome) {
    switch (outcome) {
    case LegacyApplicationOutcome::applied: return "applied";
    case LegacyApplicationOutcome::rejectedByComparison: return "rejectedByComparison";
    case LegacyApplicationOutcome::unavailableEvidence: return "unavailableEvidence";
    case LegacyApplicationOutcome::supersededByOverlap: return "supersededByOverlap";
    }
    return "";
}

// Reverses outcomeName by trying each outcome in the list, so a new outcome has to be added in
// both places.
std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::outcomeFromName(std::string_view name) {
    for (const auto outcome : {LegacyApplicationOutcome::applied, LegacyApplicationOutcome::rejectedByComparison,
                               LegacyApplicationOutcome::unavailableEvidence, LegacyApplicationOutcome::supersededByOverlap}) {
        if (outcomeName(outcome) == name) return outcome;
    }
    return std::nullopt;
}

const AppLogger& VocabularyRescorer::logger() {
    static const AppLogger instance("VocabularyRescorer");
    return instance;
}

// ---- Construction ----

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::optional<CtcTokenizer> ctcTokenizer)
    : bkTreeMaxDistance(ContextBiasingConstants::bkTreeMaxDistance), spotter_(std::move(spotter)), vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)), config_(config) {
    // Only the starting value: ctcTokenRescore and ctcTokenEvaluateCandidates read the member at
    // each call to choose the pass.
    useBKTree = ContextBiasingConstants::useBkTree;
    // Built through local pointers and then stored as shared ones, so copies of a rescorer can
    // share the prepared terms instead of working them out again.
    auto prepared = std::make_shared<std::vector<PreparedTerm>>();
    auto byText = std::make_shared<std::unordered_map<std::string, std::size_t>>();
    const auto& terms = vocabulary_.terms();
    prepared->reserve(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto& term = terms[i];
        PreparedTerm p;
        // Equals the term's position both in the vocabulary and in `prepared`; submit and
        // preparedFor depend on that.
        p.index = i;
        p.normalizedText = normalizeForSimilarity(term.text());
        p.normalizedCharacters = rescorertext::characters(p.normalizedText);
        p.normalizedWords = rescorertext::splitAtSpaces(p.normalizedText);
        // Counted on the term as written, not on its normalised text; the minimum term length and
        // the merge limits are tested against this number.
        p.textCharacters = static_cast<std::int64_t>(VocabularyText::characterCount(term.text()));
        p.forms = buildNormalizedForms(term);
        // One entry for each form, in the same order, as bestOf reads both by one index.
        for (const auto& form : p.forms) p.formCharacters.push_back(rescorertext::characters(form.normalized));
        // CTC token ids come first, the general ids are the fallback. With neither, the list stays
        // empty and the searches pass over the term.
        if (term.ctcTokenIds()) p.tokens = *term.ctcTokenIds();
        else if (term.tokenIds()) p.tokens = *term.tokenIds();
        // A second way to tokenise the term, without the word-start mark; evaluateCTCMatch tries
        // both and keeps the better score.
        if (ctcTokenizer_) p.tokensWithoutBoundary = ctcTokenizer_->encodeWithoutBoundary(term.text());
        // emplace does not overwrite, so of two terms with the same text the first is the one
        // found.
        byText->emplace(term.text(), i);
        prepared->push_back(std::move(p));
    }
    prepared_ = std::move(prepared);
    preparedByText_ = std::move(byText);
    normalizedSet_ = std::make_shared<const std::unordered_set<std::string>>(buildVocabularyNormalizedSet());
}

// Loads a tokenizer from the given directory, or from the default place without one. A rescorer
// built without a tokenizer can score a term but not compare it with the original words.
VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    CtcTokenizer tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer));
}

// Looks up by the term's exact text, case included; null when it is not in the vocabulary. The
// pointer leads into the shared list, so it must not be kept longer than that list lives.
const VocabularyRescorer::PreparedTerm* VocabularyRescorer::preparedFor(const std::string& vocabTerm) const {
    const auto found = preparedByText_->find(vocabTerm);
    if (found == preparedByText_->end()) return nullptr;
    return &(*prepared_)[found->second];
}

// ---- Word timings ----

bool isWordBoundary(std::string_view token) { return token.starts_with("\u2581") || token.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view token) {
    // The mark U+2581 takes three bytes in UTF-8. Only one mark or space is removed.
    if (token.starts_with("\u2581")) return std::string(token.substr(3));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

// Groups tokens into words: a token with a word-start mark opens a word and those without one
// extend it. "▁he", "llo", "▁you" give "hello" with the token range [0, 2) and "you" with [2, 3).
// A word runs from its first token's start time to its last token's end time.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string text;
    double startTime = 0;
    double endTime = 0;
    std::int64_t first = 0;
    std::int64_t last = 0; // one past the last accepted token
    bool contiguous = true;
    bool gap = false;

    // Stores the word collected so far, unless trimming leaves nothing. It resets no state; the
    // caller sets all of it for the next word.
    const auto close = [&] {
        std::string word = trimmedWord(text);
        if (!word.empty()) {
            std::optional<TokenRange> range;
            if (contiguous) range = TokenRange{first, last};
            words.push_back({std::move(word), startTime, endTime, range});
        }
    };

    for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
        const auto& token = tokenTimings[i];
        if (isSkippedToken(token.token)) {
            gap = true;
            continue;
        }
        const auto position = static_cast<std::int64_t>(i);
        // An unmarked token also opens a word when no text has been collected, as at the very
        // start or after a token that was only the mark.
        if (!isWordBoundary(token.token) && !text.empty()) {
            text += token.token;
            endTime = token.endTime;
            // A skipped token inside the word breaks its run of positions, so the word keeps its
            // text and times but gets no token range.
            if (gap) contiguous = false;
            last = position + 1;
        } else {
            // Must come before the assignments below, which overwrite the finished word.
            close();
            text = stripWordBoundaryPrefix(token.token);
            startTime = token.startTime;
            endTime = token.endTime;
            first = position;
            last = position + 1;
            contiguous = true;
        }
        // Cleared after each accepted token, so a gap between two words does not count against the
        // second.
        gap = false;
    }
    // The last word has no following mark to close it.
    close();
    return words;
}

// ---- Candidate evaluation ----

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                        float cbw, double marginSeconds) const {
    // Returned by each exit that comes before the comparison. Its reason tells which one it was,
    // and comparisonWasPerformed is set only on the full result.
    CTCMatchResult unscored;
    unscored.originalScore = noScore;
    unscored.boostedVocabScore = noScore;
    unscored.replacement = candidate.vocabTerm;

    // Frames are whole numbers: a duration that is not positive or times that are not
    // finite have no frame to stand for, and converting them would be undefined.
    if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(candidate.spanStartTime) ||
        !std::isfinite(candidate.spanEndTime) || !std::isfinite(marginSeconds)) {
        unscored.reason = "Invalid frame timing";
        return unscored;
    }
    // Truncated toward zero as whole frames, then kept inside the matrix before the
    // conversion, so a far-off time cannot overflow.
    const double frames = static_cast<double>(logProbs.size());
    // With frames of 0.08 s, a span of 1.0-1.5 s and a margin of 0.5 s, this gives frames 12 and
    // 18 and a margin of 6, so the window runs from 6 to 24.
    const double marginFrames = std::trunc(marginSeconds / frameDuration);
    const double startFrame = std::trunc(candidate.spanStartTime / frameDuration);
    const double endFrame = std::trunc(candidate.spanEndTime / frameDuration);
    const double windowStart = std::clamp(startFrame - marginFrames, 0.0, frames);
    const double windowEnd = std::clamp(endFrame + marginFrames, 0.0, frames);
    const int searchStart = static_cast<int>(windowStart);
    const int searchEnd = static_cast<int>(windowEnd);

    // All the searches use the same window, which is what makes their scores comparable. The clock
    // is read only while profiling is on.
    const auto search = [&](const std::vector<std::int64_t>& tokens) {
        auto& profile = rescorertext::profile();
        if (!profile.enabled) return spotter_.ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
        const auto began = std::chrono::steady_clock::now();
        const float score = spotter_.ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
        profile.ctcSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ++profile.ctcSearches;
        return score;
    };
    float v = search(candidate.vocabTokens);

    // The original words cannot be tokenised, so only the term's own score is reported.
    if (!ctcTokenizer_) {
        unscored.boostedVocabScore = v;
        unscored.rawVocabularyCTCScore = finite(v);
        unscored.reason = "No tokenizer available";
        return unscored;
    }

    // The boost must match the token sequence whose score is kept, so its length is tracked along
    // with the score.
    std::size_t keptTokenCount = candidate.vocabTokens.size();
    const PreparedTerm* prepared = preparedFor(candidate.vocabTerm);
    // Encoded on the spot only for a term that is not in the vocabulary; for the others the
    // constructor has done it.
    const std::vector<std::int64_t> encoded =
        prepared ? std::vector<std::int64_t>{} : ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    const std::vector<std::int64_t>& withoutBoundary = prepared ? prepared->tokensWithoutBoundary : encoded;
    if (!withoutBoundary.empty() && withoutBoundary != candidate.vocabTokens) {
        const float w = search(withoutBoundary);
        // Has to be tested before v is raised. With v = -5 for 4 tokens and w = -4 for 3, the
        // score becomes -4 and the boost is worked out for 3 tokens.
        if (w > v) keptTokenCount = withoutBoundary.size();
        v = std::max(v, w);
    }

    const auto originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        unscored.boostedVocabScore = v;
        unscored.rawVocabularyCTCScore = finite(v);
        unscored.reason = "Empty tokens for original phrase";
        return unscored;
    }
    const float o = search(originalTokens);
    const float boost = config_.adaptiveCbw(cbw, static_cast<std::int64_t>(keptTokenCount));
    const float boosted = v + boost;

    CTCMatchResult result;
    // A tie keeps the original: with o = -3 and v = -5, a boost of 2.5 gives -2.5 and replaces,
    // while a boost of 2 gives -3 and does not. If neither text can be scored, both are minus
    // infinity and the words stay.
    result.shouldReplace = o < boosted;
    result.comparisonWasPerformed = true;
    result.originalScore = o;
    result.boostedVocabScore = boosted;
    result.rawVocabularyCTCScore = finite(v);
    result.rawOriginalCTCScore = finite(o);
    result.effectiveBoost = finite(boost);
    const auto pieces = rescorertext::splitAtSpaces(candidate.originalPhrase);
    // Only the first word of the phrase decides the capital.
    result.replacement = preserveCapitalization(pieces.empty() ? candidate.originalPhrase : pieces.front(), candidate.vocabTerm);
    // The sign comes from the unrounded scores, so two numbers that print alike can still stand on
    // either side of ">".
    result.reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" + candidate.vocabTerm +
                    "'=" + twoDecimals(boosted) + (result.shouldReplace ? " > " : " <= ") + "'" + candidate.originalPhrase +
                    "'=" + twoDecimals(o);
    return result;
}

// Carries a leading capital over to the replacement: "Foto" and "photograph" give "Photograph". It
// never lowers a letter, and a replacement that does not begin with a lower-case letter is
// returned as it is.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original, const std::string& replacement) {
    if (original.empty() || replacement.empty()) return replacement;
    const auto originalCharacters = VocabularyText::characters(original);
    const auto replacementCharacters = VocabularyText::characters(replacement);
    const std::string& o = originalCharacters.front();
    const std::string& r = replacementCharacters.front();
    const auto isUpper = [](const std::string& c) { return VocabularyText::isUppercase(VocabularyText::scalars(c).front()); };
    const auto isLower = [](const std::string& c) { return VocabularyText::isLowercase(VocabularyText::scalars(c).front()); };
    if (!isUpper(o) || !isLower(r)) return replacement;
    // The rest is cut at the byte length of the old first character, since its upper-case form may
    // have a different length.
    return VocabularyText::uppercased(r) + replacement.substr(r.size());
}

// ---- Threshold rules ----

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // Matched against normalised words, so entries must be in lower case. This longer list is for
    // words standing alone, which are not replaced when they appear here.
    static const std::unordered_set<std::string> words = {
        "a",     "an",    "the",   "some",  "any",   "no",   "every", "each",   "all",     "and",   "or",   "but",  "so",
        "if",    "then",  "than",  "as",    "in",    "on",   "at",    "to",     "for",     "of",    "with", "by",   "from",
        "up",    "down",  "out",   "about", "into",  "over", "after", "before", "between", "under", "is",   "are",  "was",
        "were",  "be",    "been",  "being", "am",    "have", "has",   "had",    "do",      "does",  "did",  "will", "would",
        "can",   "could", "go",    "goes",  "went",  "come", "comes", "came",   "get",     "got",   "take", "took", "make",
        "made",  "say",   "said",  "see",   "saw",   "know", "knew",  "think",  "thought", "i",     "you",  "he",   "she",
        "it",    "we",    "they",  "me",    "him",   "her",  "us",    "them",   "my",      "your",  "his",  "its",  "our",
        "their", "this",  "that",  "these", "those", "who",  "what",  "which",  "where",   "when",  "how",  "why",  "just",
        "also",  "only",  "even",  "still", "now",   "here", "there", "very",   "well",    "back",  "way",  "own",  "new",
        "old",   "good",  "great", "first", "last"};
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    // A shorter list for spans of several words. Words such as "new", "first" or "make" are
    // missing from it, as they may well be part of a term and should not raise the threshold.
    static const std::unordered_set<std::string> words = {
        "a",     "an",    "the",  "some", "any",   "no",     "every",   "each",  "all",   "and",   "or",   "but",   "so",  "if",
        "then",  "than",  "as",   "in",   "on",    "at",     "to",      "for",   "of",    "with",  "by",   "from",  "up",  "down",
        "out",   "about", "into", "over", "after", "before", "between", "under", "is",    "are",   "was",  "were",  "be",  "been",
        "being", "am",    "have", "has",  "had",   "do",     "does",    "did",   "will",  "would", "can",  "could", "i",   "you",
        "he",    "she",   "it",   "we",   "they",  "me",     "him",     "her",   "us",    "them",  "my",   "your",  "his", "its",
        "our",   "their", "this", "that", "these", "those",  "who",     "what",  "which", "where", "when", "how",   "why"};
    return words;
}

// The flag in the result says that the candidate is to be dropped, the number is the similarity to
// require. For one word only normalizedWord is looked at, for longer spans only spanWords.
VocabularyRescorer::StopwordVerdict VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                                                           const std::vector<std::string>& spanWords,
                                                                           float currentSimilarity) {
    if (spanLength <= 1) {
        if (stopwords().contains(normalizedWord)) return {true, currentSimilarity};
        return {false, currentSimilarity};
    }
    for (const auto& word : spanWords) {
        if (multiWordStopwords().contains(word)) {
            // One stop word is enough, and a threshold that is already stricter is kept.
            return {false, std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity)};
        }
    }
    return {false, currentSimilarity};
}

// The rule of lengthRatioThreshold for callers that hold texts instead of counts. Characters are
// counted, not bytes: "cat" against "catalog" is 3 to 7, below 3/4, so it needs 0.8.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float minSimilarity) {
    return rescorertext::lengthRatioThreshold(static_cast<std::int64_t>(VocabularyText::characterCount(normalizedWord)),
                                              static_cast<std::int64_t>(VocabularyText::characterCount(vocabTerm)), minSimilarity);
}

} // namespace kelvane
