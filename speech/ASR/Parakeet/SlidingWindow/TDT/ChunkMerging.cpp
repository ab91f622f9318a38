// Joining the token lists of overlapping chunks into one list for the whole source.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include "platform/text/UnicodeText.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/PieceText.h"
#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "speech/Shared/ASRConstants.h"

#include <cmath>
#include <map>

namespace kelvane {

namespace {

using ASRConstants::secondsPerEncoderFrame;

// Keeps the token's place in the full chunk list, because matching works on the overlap lists
// while the splice cuts the full ones.
struct IndexedToken {
    std::size_t index; // position in its chunk's list
    ChunkToken token;
    double start; // seconds
};

// These index the overlap lists, not the chunks, and must go through IndexedToken::index before
// they are used on a chunk's tokens.
struct MatchPair {
    std::size_t left;  // index into the left overlap list
    std::size_t right; // index into the right overlap list
};

// Dereferences the set without a test, so every path here must rule out a null set first.
bool isSafe(const ChunkProcessor::SpliceSafeSet* safe, const ChunkToken& token) { return safe->contains(token.token); }

// The first index at or after `from` whose token is splice-safe.
std::optional<std::size_t> firstSafeFrom(const std::vector<ChunkToken>& tokens, std::size_t from,
                                         const ChunkProcessor::SpliceSafeSet* safe) {
    // Starting at or past the end is allowed and finds nothing, which happens when the last match
    // is the list's last token.
    for (std::size_t i = from; i < tokens.size(); ++i)
        if (isSafe(safe, tokens[i])) return i;
    return std::nullopt;
}

// The largest index at or before `end` whose token is splice-safe: where the word that
// holds `end` begins.
std::optional<std::size_t> wordInitialIndex(const std::vector<ChunkToken>& tokens, std::size_t end,
                                            const ChunkProcessor::SpliceSafeSet* safe) {
    // Counts an unsigned index down to and including 0: end = 2 visits 2, 1, 0. `end` must be a
    // valid index.
    for (std::size_t i = end + 1; i-- > 0;)
        if (isSafe(safe, tokens[i])) return i;
    return std::nullopt;
}

// Removes the last word (from its last splice-safe token on); false when none is found.
bool popSeamWord(std::vector<ChunkToken>& tokens, const ChunkProcessor::SpliceSafeSet* safe) {
    // On an empty list, size() - 1 would wrap around to a huge index.
    if (tokens.empty()) return false;
    const auto start = wordInitialIndex(tokens, tokens.size() - 1, safe);
    if (!start) return false;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(*start), tokens.end());
    return true;
}

// Copies the half-open range [begin, end) and does nothing when it is empty or reversed. `end` is
// not checked against the size, and `from` must not be `out` itself, since inserting a vector's
// own range is undefined.
void append(std::vector<ChunkToken>& out, const std::vector<ChunkToken>& from, std::size_t begin, std::size_t end) {
    if (begin < end)
        out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end));
}

// Splices the two lists along matched pairs: the left list up to the first match, matched
// tokens from the left, the longer side between matches, then the right list's tail cut at
// a word boundary.
std::vector<ChunkToken> mergeUsingMatches(const std::vector<MatchPair>& matches, const std::vector<IndexedToken>& overlapLeft,
                                          const std::vector<IndexedToken>& overlapRight, const std::vector<ChunkToken>& left,
                                          const std::vector<ChunkToken>& right, const ChunkProcessor::SpliceSafeSet* safe) {
    // Translates the pairs to positions in the full lists. `matches` must not be empty, as front()
    // and back() are read below, and must run in ascending order.
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    for (const auto& match : matches) positions.emplace_back(overlapLeft[match.left].index, overlapRight[match.right].index);

    // Right tokens before the first match are dropped here; the left list covers that stretch.
    std::vector<ChunkToken> merged(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(positions.front().first));
    for (std::size_t p = 0; p < positions.size(); ++p) {
        const auto [li, ri] = positions[p];
        // The left token stands for both, so its timestamp is kept and, when the two are case
        // variants, its spelling too.
        merged.push_back(left[li]);
        if (p + 1 == positions.size()) break;
        const auto [nextLi, nextRi] = positions[p + 1];
        // Counts the unmatched tokens between two matches; the comparison keeps the unsigned
        // subtraction from wrapping. With left matches at 4 and 6 and right ones at 2 and 5 the
        // gaps are 1 and 2, so right tokens 3 and 4 are taken. Equal gaps go to the left.
        const std::size_t leftGap = nextLi > li + 1 ? nextLi - li - 1 : 0;
        const std::size_t rightGap = nextRi > ri + 1 ? nextRi - ri - 1 : 0;
        if (rightGap > leftGap) append(merged, right, ri + 1, ri + 1 + rightGap);
        else append(merged, left, li + 1, li + 1 + leftGap);
    }

    const auto [lastLeft, lastRight] = positions.back();
    const std::size_t b = lastRight + 1;
    if (b >= right.size()) return merged;
    // Without a safe set there are no known word starts, so the right tail follows the last match
    // directly.
    if (!safe || isSafe(safe, right[b])) {
        append(merged, right, b, right.size());
        return merged;
    }
    // The last match ends inside a word: take the word straddling the seam whole from the
    // right chunk.
    if (const auto w = wordInitialIndex(right, lastRight, safe); w && popSeamWord(merged, safe)) {
        append(merged, right, *w, right.size());
        return merged;
    }
    // Lets the left chunk finish its own word, up to its next word start or its end, after which
    // the right chunk resumes at its next word start. If the right has none, its tail is kept from
    // b on rather than lost.
    append(merged, left, lastLeft + 1, firstSafeFrom(left, lastLeft + 1, safe).value_or(left.size()));
    append(merged, right, firstSafeFrom(right, b, safe).value_or(b), right.size());
    return merged;
}

} // namespace

std::optional<ChunkProcessor::SpliceSafeSet> ChunkProcessor::spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
    // Returning nothing means word starts are unknown; an empty set would instead claim that no
    // token is a place to cut.
    if (vocabulary.empty()) return std::nullopt;
    SpliceSafeSet safe;
    for (const auto& [id, piece] : vocabulary)
        if (!piece.empty() && isSpliceSafePiece(piece)) safe.insert(id);
    return safe;
}

// A cut in front of a word start or of bare punctuation leaves no word's pieces on both sides.
bool ChunkProcessor::isSpliceSafePiece(std::string_view piece) {
    return PieceText::startsWord(piece) || PieceText::isPunctuationOnly(piece);
}

// Maps ids whose pieces differ only in case to one shared id, so that overlap matching can treat
// them as equal. With "The" as 9 and "the" as 14, both map to 14; with only "THE" as 5 and "The"
// as 9, both map to 5.
std::optional<ChunkProcessor::CaseVariantMap> ChunkProcessor::caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ids in ascending order, so "the one met first" is the same on every run.
    std::map<int, const std::string*> ordered;
    // Holds pointers into the vocabulary, which must stay unchanged until the function returns.
    for (const auto& [id, piece] : vocabulary) ordered.emplace(id, &piece);
    std::map<std::string, std::vector<int>> groups;
    for (const auto& [id, piece] : ordered) groups[tolvek::text::unicodeLowercased(*piece)].push_back(id);

    CaseVariantMap canonical;
    for (const auto& [lower, ids] : groups) {
        // Pieces without a variant are left out; mergeChunks then matches their ids by plain
        // equality.
        if (ids.size() < 2) continue;
        int chosen = ids.front(); // the smallest id when no variant is lower case
        for (const int id : ids) {
            if (*ordered.at(id) == lower) {
                chosen = id;
                break;
            }
        }
        for (const int id : ids) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// Tries the cheapest certain answer first: plain joining when the chunks do not overlap in time,
// then a long unbroken run of equal tokens, then a common subsequence with gaps, and last a cut at
// the overlap's midpoint. Both lists must be in time order, since only the last left and first
// right tokens define the overlap.
std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                                    const SpliceSafeSet* safe, const CaseVariantMap* variants) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // Timestamps are frame numbers, and a token is taken to last one frame. A left list ending at
    // frame 100 ends at 101, so a right list starting at 102 is simply appended, while one
    // starting at 95 overlaps.
    const double leftEnd = left.back().timestamp * secondsPerEncoderFrame + secondsPerEncoderFrame;
    const double rightStart = right.front().timestamp * secondsPerEncoderFrame;
    if (leftEnd <= rightStart) {
        std::vector<ChunkToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = left[i].timestamp * secondsPerEncoderFrame;
        // Both windows reach overlapSeconds_ beyond the actual overlap, as the chunks may time the
        // same word differently. With 2 s, a right start at 13 s and a left end at 15 s, left
        // tokens ending after 11 s and right tokens starting before 17 s take part.
        if (start + secondsPerEncoderFrame > rightStart - overlapSeconds_) overlapLeft.push_back({i, left[i], start});
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = right[i].timestamp * secondsPerEncoderFrame;
        if (start < leftEnd + overlapSeconds_) overlapRight.push_back({i, right[i], start});
    }
    // For the same 13 s and 15 s the cut falls at 14 s, and equal tokens match only if they start
    // less than 1 s apart, which keeps a word spoken twice from matching its other occurrence
    // further off.
    const double cut = (leftEnd + rightStart) / 2;
    const double tolerance = overlapSeconds_ / 2;

    // An id missing from the variant map equals only itself.
    const auto sameToken = [variants](int a, int b) {
        if (a == b) return true;
        if (!variants) return false;
        const auto ca = variants->find(a);
        const auto cb = variants->find(b);
        return ca != variants->end() && cb != variants->end() && ca->second == cb->second;
    };
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        return sameToken(a.token.token, b.token.token) && std::fabs(a.start - b.start) < tolerance;
    };

    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        std::vector<MatchPair> best;
        for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
            for (std::size_t j = 0; j < overlapRight.size(); ++j) {
                // Extends a run from every pair of starting points until the first mismatch. Only
                // a strictly longer run replaces the best, so the earliest wins a tie.
                std::vector<MatchPair> run;
                for (std::size_t a = i, b = j;
                     a < overlapLeft.size() && b < overlapRight.size() && matches(overlapLeft[a], overlapRight[b]); ++a, ++b)
                    run.push_back({a, b});
                if (run.size() > best.size()) best = std::move(run);
            }
        }
        // The run must cover about half of the left overlap: 2 or 3 tokens need 1 match, 4 need 2
        // and 9 need 4. A shorter run could be chance, so the subsequence search, which tolerates
        // differing tokens in between, decides instead.
        const std::size_t needed = overlapLeft.size() < 4 ? 1 : overlapLeft.size() / 2;
        if (!best.empty() && best.size() >= needed) return mergeUsingMatches(best, overlapLeft, overlapRight, left, right, safe);

        const auto common = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches);
        if (!common.empty()) {
            std::vector<MatchPair> pairs;
            for (const auto& match : common)
                pairs.push_back({static_cast<std::size_t>(match.leftStartIndex), static_cast<std::size_t>(match.rightStartIndex)});
            return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, safe);
        }
    }

    // Midpoint cut, moved forward to word starts when the vocabulary tells them.
    const auto firstAtOrAfterCut = [cut](const std::vector<ChunkToken>& tokens) {
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i].timestamp * secondsPerEncoderFrame >= cut) return i;
        return tokens.size();
    };
    std::size_t k = firstAtOrAfterCut(left);
    std::size_t r = firstAtOrAfterCut(right);
    if (safe) {
        // Moving forward lets the left chunk finish a word that spans the cut: with "won" at 13.9
        // s, "der" at 14.1 s and a new word at 14.4 s, a cut at 14 s moves to 14.4 s. With no
        // later word start the left list is kept whole.
        if (k > 0 && k < left.size()) k = firstSafeFrom(left, k, safe).value_or(left.size());
        // The right chunk skips the rest of that word in the same way, so "der" is not repeated.
        // With no word start it stays at r, which keeps its tail.
        if (r < right.size()) r = firstSafeFrom(right, r, safe).value_or(r);
    }
    std::vector<ChunkToken> merged(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(k));
    append(merged, right, r, right.size());
    return merged;
}

// Splicing can place a token from one chunk before an earlier-timed one from the other. Each
// timestamp is raised to the running maximum, so 5, 8, 7, 9 becomes 5, 8, 8, 9; order and count
// stay the same.
std::vector<ChunkToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<ChunkToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

// Removes one of two neighbouring words that differ only in case, as when both chunks kept the
// word at a seam. Exact repeats stay, since the speaker may have said the word twice.
std::vector<ChunkToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                                   const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // The overlap expressed in encoder frames, the unit of the timestamps compared below.
    const long maxGap = std::lround(overlapSeconds_ / secondsPerEncoderFrame);

    struct Word {
        std::vector<ChunkToken> tokens;
        std::string core;
        int startTimestamp = 0;
        bool endsSentence = false;
    };
    const auto pieceOf = [&](int id) -> std::string_view {
        const auto entry = vocabulary.find(id);
        return entry == vocabulary.end() ? std::string_view() : std::string_view(entry->second);
    };
    std::vector<Word> words;
    for (const auto& token : tokens) {
        // The first token opens a word even if its piece is a continuation, so words.back() is
        // always valid.
        if (words.empty() || PieceText::startsWord(pieceOf(token.token))) words.push_back({{}, {}, token.timestamp, false});
        words.back().tokens.push_back(token);
    }
    for (auto& word : words) {
        std::string text;
        for (const auto& token : word.tokens) text += PieceText::withoutWordStart(pieceOf(token.token));
        word.core = PieceText::trimPunctuationAndSpace(text);
        // Looks at the untrimmed text, because the core has already lost its closing punctuation.
        word.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
    }

    std::vector<bool> keep(words.size(), true);
    // Index of the latest word still kept; each word is compared with it rather than with its
    // direct neighbour, so a third repeat is caught after the second is dropped.
    std::optional<std::size_t> reference;
    for (std::size_t c = 0; c < words.size(); ++c) {
        if (!reference) {
            reference = c;
            continue;
        }
        const Word& p = words[*reference];
        const Word& current = words[c];
        const std::string lowerCore = tolvek::text::unicodeLowercased(current.core);
        // "and And" is a duplicate, but "yes. Yes" is not, as the full stop makes the capital a
        // genuine new sentence. Words whose core is empty, such as bare punctuation, never count.
        const bool duplicate = !p.core.empty() && !current.core.empty() && p.core != current.core &&
                               tolvek::text::unicodeLowercased(p.core) == lowerCore && PieceText::startsWithLetter(current.core) &&
                               !p.endsSentence && current.startTimestamp - p.startTimestamp <= maxGap;
        if (duplicate && current.core != lowerCore) {
            keep[c] = false; // the capitalised repeat goes; the reference stays
        } else if (duplicate) {
            // The lower-case form wins, so "And and" keeps the second word, which becomes the new
            // reference.
            keep[*reference] = false;
            reference = c;
        } else {
            reference = c;
        }
    }
    // A dropped word goes with all its tokens, including any punctuation attached to it.
    std::vector<ChunkToken> kept;
    for (std::size_t w = 0; w < words.size(); ++w)
        if (keep[w]) kept.insert(kept.end(), words[w].tokens.begin(), words[w].tokens.end());
    return kept;
}

} // namespace kelvane
