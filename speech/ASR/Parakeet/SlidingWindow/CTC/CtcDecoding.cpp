#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include "speech/ASR/Parakeet/SlidingWindow/CTC/Utf8Trim.h"
#include "speech/Shared/ASRConstants.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>
#include <type_traits>

namespace kelvane {

namespace {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view wordBoundary = ASRConstants::sentencePieceWordBoundary;

bool isTrimmedSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// NaN ranks below every number, so orderings over model output stay total.
float rankKey(float value) { return std::isnan(value) ? negativeInfinity : value; }

// --- Reading log-probabilities ---

// Rows of the list form; every row holds at least the first row's length.
class RowFrames {
public:
    explicit RowFrames(const CtcLogProbRows& rows) : rows_(rows) {
        const std::size_t width = rows.empty() ? 0 : rows.front().size();
        for (std::size_t t = 0; t < rows.size(); ++t)
            if (rows[t].size() < width)
                throw CtcDecodingError::invalidLogProbs("CTC log-probability row " + std::to_string(t) + " holds " +
                                                        std::to_string(rows[t].size()) + " values, fewer than the first row's " +
                                                        std::to_string(width));
    }
    std::int64_t count() const { return static_cast<std::int64_t>(rows_.size()); }
    std::int64_t width() const { return rows_.empty() ? 0 : static_cast<std::int64_t>(rows_.front().size()); }
    std::span<const float> operator()(std::int64_t t) { return rows_[static_cast<std::size_t>(t)]; }

private:
    const CtcLogProbRows& rows_;
};

// The first batch item of a [batch, T, V] float32 or float16 array, one frame at a time
// through the strides (float16 converted on read).
class ArrayFrames {
public:
    explicit ArrayFrames(const MLMultiArray& array) : array_(array) {
        if (array.isNull()) throw CtcDecodingError::invalidLogProbs("CTC log-probabilities: no array");
        const auto& shape = array.shape();
        if (shape.size() != 3)
            throw CtcDecodingError::invalidLogProbs("CTC log-probabilities must have shape [batch, T, V], got " +
                                                    tolvek::ml::shapeText(shape));
        if (array.dataType() != MLMultiArrayDataType::float32 && array.dataType() != MLMultiArrayDataType::float16)
            throw CtcDecodingError::invalidLogProbs(std::string("CTC log-probabilities must be float32 or float16, got ") +
                                                    tolvek::ml::dataTypeName(array.dataType()));
        frames_ = shape[1];
        width_ = shape[2];
        if (shape[0] < 1 && frames_ > 0 && width_ > 0)
            throw CtcDecodingError::invalidLogProbs("CTC log-probabilities hold no batch item: " + tolvek::ml::shapeText(shape));
        frameStride_ = array.strides()[1];
        tokenStride_ = array.strides()[2];
        row_.resize(static_cast<std::size_t>(std::max<std::int64_t>(width_, 0)));
    }
    std::int64_t count() const { return frames_; }
    std::int64_t width() const { return width_; }
    std::span<const float> operator()(std::int64_t t) {
        const std::int64_t base = t * frameStride_;
        for (std::int64_t v = 0; v < width_; ++v)
            row_[static_cast<std::size_t>(v)] = static_cast<float>(array_.valueAtOffset(base + v * tokenStride_));
        return row_;
    }

private:
    const MLMultiArray& array_;
    std::int64_t frames_ = 0;
    std::int64_t width_ = 0;
    std::int64_t frameStride_ = 0;
    std::int64_t tokenStride_ = 0;
    std::vector<float> row_;
};

template <typename Frames>
std::string greedyDecode(Frames frames, const TokenVocabulary& vocabulary, int blankId) {
    std::vector<int> ids;
    int previous = -1;
    for (std::int64_t t = 0; t < frames.count(); ++t) {
        const auto row = frames(t);
        if constexpr (std::is_same_v<Frames, RowFrames>)
            if (row.empty()) continue; // the array form gives token 0 for a frame of no values
        int best = 0;
        for (std::size_t v = 1; v < row.size(); ++v)
            if (row[v] > row[static_cast<std::size_t>(best)]) best = static_cast<int>(v);
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

// --- Beam search ---

// Every prefix alive in the search, as a tree: a prefix is a node, its last token the
// node's token. Children are found through the parent, so a prefix reached twice in one
// frame is one node; nodes no hypothesis and no child holds are reused.
//
// A hypothesis's language-model state (accumulated score, the word being built, the last
// finished word) depends on its prefix alone: a new entry for a prefix is only ever made
// from the prefix one token shorter, and merging never changes it. So it lives in the
// node, words as ranges of the node's ancestors, and no text is copied per frame.
class PrefixTree {
public:
    static constexpr int root = 0;

    struct Node {
        int parent = -1;
        int token = -1;
        int references = 0; // hypotheses holding the node, plus its children
        int firstChild = -1;
        int nextSibling = -1;
        // Language-model state of the prefix.
        float lmScore = 0;
        int wordBegin = -1;    // first node of the word being built; -1: no token since the last finished word
        bool wordEmpty = true; // the word's pieces join to the empty text
        int prevBegin = -1;    // the last finished word, as the nodes [prevBegin ... prevEnd]; -1: none
        int prevEnd = -1;
        std::size_t wordLength = 0; // bytes of the word's text
        std::size_t prevLength = 0; // bytes of the last finished word's text
        bool termKnown = false;     // `term` computed
        float term = 0;             // what finishing the word adds: wordBonus + lmWeight x score
    };

    PrefixTree() {
        nodes_.push_back({});
        nodes_[root].references = 1; // the empty prefix is never released
    }

    Node& operator[](int node) { return nodes_[static_cast<std::size_t>(node)]; }
    const Node& operator[](int node) const { return nodes_[static_cast<std::size_t>(node)]; }

    // The node of `parent` followed by `token`; `created` is set when it is new (its
    // language-model state then still to be filled in). May move the nodes.
    int child(int parent, int token, bool& created) {
        for (int c = (*this)[parent].firstChild; c >= 0; c = (*this)[c].nextSibling)
            if ((*this)[c].token == token) return c;
        int node = 0;
        if (!free_.empty()) {
            node = free_.back();
            free_.pop_back();
        } else {
            node = static_cast<int>(nodes_.size());
            nodes_.emplace_back();
        }
        Node& parentNode = (*this)[parent];
        Node fresh;
        fresh.parent = parent;
        fresh.token = token;
        fresh.nextSibling = parentNode.firstChild;
        (*this)[node] = fresh;
        parentNode.firstChild = node;
        ++parentNode.references;
        created = true;
        return node;
    }

    void retain(int node) { ++(*this)[node].references; }
    void release(int node) {
        if (--(*this)[node].references == 0) erase(node);
    }
    // A node made in this frame that no hypothesis kept.
    void dropIfUnused(int node) {
        if ((*this)[node].references == 0) erase(node);
    }

    // The tokens of the path from `first` (an ancestor of `last`, or `last`) to `last`.
    void path(int first, int last, std::vector<int>& tokens) const {
        tokens.clear();
        for (int node = last;; node = (*this)[node].parent) {
            tokens.push_back((*this)[node].token);
            if (node == first) break;
        }
        std::reverse(tokens.begin(), tokens.end());
    }

    std::vector<int> tokens(int node) const {
        std::vector<int> prefix;
        if (node != root) {
            int first = node;
            while ((*this)[first].parent != root) first = (*this)[first].parent;
            path(first, node, prefix);
        }
        return prefix;
    }

private:
    void erase(int node) {
        while (node != root) {
            const int parent = (*this)[node].parent;
            int* link = &(*this)[parent].firstChild;
            while (*link != node) link = &(*this)[*link].nextSibling;
            *link = (*this)[node].nextSibling;
            free_.push_back(node);
            if (--(*this)[parent].references != 0) return;
            node = parent;
        }
    }

    std::vector<Node> nodes_;
    std::vector<int> free_;
};

// A hypothesis of the search: CtcBeam with the prefix (and with it the language-model
// state) as a tree node.
struct Hypothesis {
    int node = PrefixTree::root;
    float pBlank = negativeInfinity;
    float pNonBlank = negativeInfinity;
};

// Node -> entry of the frame's new table, open addressing; emptied slot by slot.
class NodeIndex {
public:
    void prepare(std::size_t entries) {
        std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, entries * 2));
        if (capacity > slots_.size()) {
            slots_.assign(capacity, {-1, 0});
            used_.reserve(capacity);
        }
    }
    // The entry of `node`, or -1 with the slot remembered for `insert`.
    int find(int node) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = (static_cast<std::uint32_t>(node) * 0x9E3779B1u) & mask;
        while (slots_[at].node >= 0 && slots_[at].node != node) at = (at + 1) & mask;
        pending_ = at;
        return slots_[at].node == node ? slots_[at].entry : -1;
    }
    void insert(int node, int entry) {
        slots_[pending_] = {node, entry};
        used_.push_back(pending_);
    }
    void clear() {
        for (const std::size_t at : used_) slots_[at].node = -1;
        used_.clear();
    }

private:
    struct Slot {
        int node;
        int entry;
    };
    std::vector<Slot> slots_;
    std::vector<std::size_t> used_;
    std::size_t pending_ = 0;
};

class BeamSearch {
public:
    BeamSearch(const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
               int blankId, int tokenCandidates, std::int64_t width)
        : lm_(lm), beamWidth_(static_cast<std::size_t>(beamWidth)), lmWeight_(lmWeight), wordBonus_(wordBonus), blankId_(blankId) {
        for (int id = 0; id < width; ++id)
            if (id != blankId) nonBlank_.push_back(id);
        candidateCount_ = std::min(static_cast<std::size_t>(tokenCandidates), nonBlank_.size());
        ranked_.resize(nonBlank_.size());
        pieces_.assign(static_cast<std::size_t>(width), nullptr);
        for (const auto& [id, piece] : vocabulary)
            if (id >= 0 && id < width) pieces_[static_cast<std::size_t>(id)] = &piece;
        if (lm) {
            // A text longer than every word of the model finds no entry, whatever it says:
            // such words are never spelled out.
            std::size_t longest = 0;
            for (const auto& [word, entry] : lm->unigrams) longest = std::max(longest, word.size());
            for (const auto& [prev, followers] : lm->bigrams) {
                longest = std::max(longest, prev.size());
                for (const auto& [word, entry] : followers) longest = std::max(longest, word.size());
            }
            unknownWord_.assign(longest + 1, ' ');
        }
        current_.push_back({PrefixTree::root, 0.0f, negativeInfinity});
        tree_.retain(PrefixTree::root);
    }

    void step(std::span<const float> row) {
        const float blank = (blankId_ >= 0 && static_cast<std::size_t>(blankId_) < row.size())
                                ? row[static_cast<std::size_t>(blankId_)]
                                : negativeInfinity;
        selectCandidates(row);
        const std::size_t most = current_.size() * (candidateCount_ + 2);
        index_.prepare(most);
        next_.clear();
        next_.reserve(most);
        fresh_.clear();

        for (const Hypothesis& hypothesis : current_) {
            const float all = logAddExp(hypothesis.pBlank, hypothesis.pNonBlank);
            Hypothesis& stay = entryFor(hypothesis.node);
            stay.pBlank = logAddExp(stay.pBlank, all + blank);
            const bool hasLast = hypothesis.node != PrefixTree::root;
            const int last = hasLast ? tree_[hypothesis.node].token : -1;
            for (std::size_t k = 0; k < candidateCount_; ++k) {
                const int c = ranked_[k];
                const float x = row[static_cast<std::size_t>(c)];
                if (hasLast && c == last) {
                    Hypothesis& same = entryFor(hypothesis.node);
                    same.pNonBlank = logAddExp(same.pNonBlank, hypothesis.pNonBlank + x);
                    Hypothesis& extended = entryFor(childOf(hypothesis.node, c));
                    extended.pNonBlank = logAddExp(extended.pNonBlank, hypothesis.pBlank + x);
                } else {
                    Hypothesis& extended = entryFor(childOf(hypothesis.node, c));
                    extended.pNonBlank = logAddExp(extended.pNonBlank, all + x);
                }
            }
        }
        prune();
    }

    // The prefix of the best hypothesis, its last word scored; empty when none is left.
    std::vector<int> best() {
        const Hypothesis* winner = nullptr;
        float winnerTotal = 0;
        for (const Hypothesis& hypothesis : current_) {
            float lmScore = tree_[hypothesis.node].lmScore;
            if (lm_ && !tree_[hypothesis.node].wordEmpty) lmScore += term(hypothesis.node);
            const float total = logAddExp(hypothesis.pBlank, hypothesis.pNonBlank) + lmScore;
            if (!winner || total > winnerTotal) {
                winner = &hypothesis;
                winnerTotal = total;
            }
        }
        return winner ? tree_.tokens(winner->node) : std::vector<int>{};
    }

private:
    float total(const Hypothesis& hypothesis) const {
        return logAddExp(hypothesis.pBlank, hypothesis.pNonBlank) + tree_[hypothesis.node].lmScore;
    }

    const std::string& piece(int token) const {
        static const std::string none;
        const std::string* found = pieces_[static_cast<std::size_t>(token)];
        return found ? *found : none;
    }

    // The text of the word spelled by the nodes [first ... last].
    const std::string& wordText(int first, int last, std::string& text) {
        tree_.path(first, last, pathScratch_);
        text.clear();
        for (std::size_t i = 0; i < pathScratch_.size(); ++i) {
            const std::string& p = piece(pathScratch_[i]);
            if (i == 0 && p.starts_with(wordBoundary)) text.append(p, wordBoundary.size());
            else text += p;
        }
        return text;
    }

    // What finishing the word of `node` adds to the score, computed once per node.
    float term(int node) {
        if (!tree_[node].termKnown) {
            const PrefixTree::Node state = tree_[node];
            const auto spelled = [&](int first, int last, std::size_t length, std::string& scratch) -> std::string_view {
                return length < unknownWord_.size() ? wordText(first, last, scratch) : unknownWord_;
            };
            const std::string_view word = spelled(state.wordBegin, node, state.wordLength, wordScratch_);
            std::optional<std::string_view> prev;
            if (state.prevBegin >= 0) prev = spelled(state.prevBegin, state.prevEnd, state.prevLength, prevScratch_);
            tree_[node].term = wordBonus_ + lmWeight_ * lm_->score(word, prev);
            tree_[node].termKnown = true;
        }
        return tree_[node].term;
    }

    int childOf(int node, int token) {
        bool created = false;
        const int child = tree_.child(node, token, created);
        if (created) {
            fresh_.push_back(child);
            if (lm_) advanceWord(node, child, token);
        }
        return child;
    }

    // The language-model step of `token` from the prefix `parent` to `child`: a piece
    // beginning with the word mark finishes the word being built (when it is not empty)
    // and starts the next; any other piece continues the word.
    void advanceWord(int parent, int child, int token) {
        const std::string& p = piece(token);
        PrefixTree::Node state = tree_[parent];
        PrefixTree::Node& next = tree_[child];
        next.lmScore = state.lmScore;
        next.prevBegin = state.prevBegin;
        next.prevEnd = state.prevEnd;
        next.prevLength = state.prevLength;
        if (p.starts_with(wordBoundary)) {
            if (!state.wordEmpty) {
                const float finished = term(parent);
                PrefixTree::Node& again = tree_[child];
                again.lmScore = state.lmScore + finished;
                again.prevBegin = state.wordBegin;
                again.prevEnd = parent;
                again.prevLength = state.wordLength;
            }
            tree_[child].wordBegin = child;
            tree_[child].wordLength = p.size() - wordBoundary.size();
            tree_[child].wordEmpty = tree_[child].wordLength == 0;
        } else {
            next.wordBegin = state.wordBegin >= 0 ? state.wordBegin : child;
            next.wordLength = state.wordLength + p.size();
            next.wordEmpty = next.wordLength == 0;
        }
    }

    // The new table's entry for `node`; merging into a new entry's probabilities
    // (negative infinity) is the same as setting them.
    Hypothesis& entryFor(int node) {
        const int found = index_.find(node);
        if (found >= 0) return next_[static_cast<std::size_t>(found)];
        index_.insert(node, static_cast<int>(next_.size()));
        return next_.emplace_back(Hypothesis{node, negativeInfinity, negativeInfinity});
    }

    void selectCandidates(std::span<const float> row) {
        std::copy(nonBlank_.begin(), nonBlank_.end(), ranked_.begin());
        const auto before = [&](int a, int b) {
            const float va = rankKey(row[static_cast<std::size_t>(a)]);
            const float vb = rankKey(row[static_cast<std::size_t>(b)]);
            return va > vb || (va == vb && a < b);
        };
        const auto cut = ranked_.begin() + static_cast<std::ptrdiff_t>(candidateCount_);
        if (cut != ranked_.end()) std::nth_element(ranked_.begin(), cut, ranked_.end(), before);
        std::sort(ranked_.begin(), cut, before);
    }

    void prune() {
        order_.resize(next_.size());
        std::iota(order_.begin(), order_.end(), 0);
        totals_.resize(next_.size());
        for (std::size_t i = 0; i < next_.size(); ++i) totals_[i] = rankKey(total(next_[i]));
        // Equal totals keep the order the entries were made in (a stable order, without
        // the buffer a stable sort would allocate every frame).
        std::sort(order_.begin(), order_.end(), [&](int a, int b) {
            const float ta = totals_[static_cast<std::size_t>(a)];
            const float tb = totals_[static_cast<std::size_t>(b)];
            return ta > tb || (ta == tb && a < b);
        });
        const std::size_t kept = std::min(beamWidth_, next_.size());

        previous_.clear();
        for (const Hypothesis& hypothesis : current_) previous_.push_back(hypothesis.node);
        current_.clear();
        for (std::size_t k = 0; k < kept; ++k) {
            current_.push_back(next_[static_cast<std::size_t>(order_[k])]);
            tree_.retain(current_.back().node);
        }
        for (const int node : previous_) tree_.release(node);
        for (const int node : fresh_) tree_.dropIfUnused(node);
        index_.clear();
    }

    const ARPALanguageModel* lm_;
    std::size_t beamWidth_;
    float lmWeight_;
    float wordBonus_;
    int blankId_;
    std::vector<int> nonBlank_;
    std::size_t candidateCount_ = 0;
    std::vector<int> ranked_;
    std::vector<const std::string*> pieces_;

    PrefixTree tree_;
    std::vector<Hypothesis> current_;
    std::vector<Hypothesis> next_;
    NodeIndex index_;
    std::vector<int> fresh_;
    std::vector<int> previous_;
    std::vector<int> order_;
    std::vector<float> totals_;
    std::vector<int> pathScratch_;
    std::string wordScratch_;
    std::string prevScratch_;
    std::string unknownWord_; // longer than every word of the model
};

template <typename Frames>
std::string beamSearch(Frames frames, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                       float wordBonus, int blankId, int tokenCandidates) {
    if (frames.count() == 0 || frames.width() == 0) return "";
    BeamSearch search(vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates, frames.width());
    for (std::int64_t t = 0; t < frames.count(); ++t) search.step(frames(t));
    return decodeCtcTokenIds(search.best(), vocabulary);
}

void checkSearchSettings(int beamWidth, int tokenCandidates) {
    if (beamWidth < 0) throw CtcDecodingError::invalidArgument("beamWidth must not be negative, got " + std::to_string(beamWidth));
    if (tokenCandidates < 0)
        throw CtcDecodingError::invalidArgument("tokenCandidates must not be negative, got " + std::to_string(tokenCandidates));
}

} // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

float logAddExp(float a, float b) {
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const float m = a > b ? a : b;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const TokenVocabulary& vocabulary) {
    std::string joined;
    for (const int id : ids)
        if (const auto piece = vocabulary.find(id); piece != vocabulary.end()) joined += piece->second;
    std::string text;
    text.reserve(joined.size());
    for (std::size_t at = 0; at < joined.size();) {
        if (std::string_view(joined).substr(at).starts_with(wordBoundary)) {
            text += ' ';
            at += wordBoundary.size();
        } else {
            text += joined[at++];
        }
    }
    return std::string(trimUtf8(text, isTrimmedSpace));
}

std::string ctcGreedyDecode(const CtcLogProbRows& logProbs, const TokenVocabulary& vocabulary, int blankId) {
    return greedyDecode(RowFrames(logProbs), vocabulary, blankId);
}

std::string ctcGreedyDecode(const MLMultiArray& logProbs, const TokenVocabulary& vocabulary, int blankId) {
    return greedyDecode(ArrayFrames(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const CtcLogProbRows& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    checkSearchSettings(beamWidth, tokenCandidates);
    return beamSearch(RowFrames(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

std::string ctcBeamSearch(const MLMultiArray& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth,
                          float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    checkSearchSettings(beamWidth, tokenCandidates);
    return beamSearch(ArrayFrames(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

} // namespace kelvane
