#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include "speech/Shared/ASRConstants.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
class PrefixTree {
public:
    static constexpr int root = 0;

    PrefixTree() { nodes_.push_back({-1, -1, 1, -1, -1}); } // the empty prefix, never released

    int token(int node) const { return nodes_[static_cast<std::size_t>(node)].token; }

    // The node of `parent` followed by `token`; `created` is set when it is new.
    int child(int parent, int token, bool& created) {
        for (int c = nodes_[static_cast<std::size_t>(parent)].firstChild; c >= 0; c = nodes_[static_cast<std::size_t>(c)].nextSibling)
            if (nodes_[static_cast<std::size_t>(c)].token == token) return c;
        int node = 0;
        if (!free_.empty()) {
            node = free_.back();
            free_.pop_back();
        } else {
            node = static_cast<int>(nodes_.size());
            nodes_.push_back({});
        }
        Node& parentNode = nodes_[static_cast<std::size_t>(parent)];
        nodes_[static_cast<std::size_t>(node)] = {parent, token, 0, -1, parentNode.firstChild};
        parentNode.firstChild = node;
        ++parentNode.references;
        created = true;
        return node;
    }

    void retain(int node) { ++nodes_[static_cast<std::size_t>(node)].references; }
    void release(int node) {
        if (--nodes_[static_cast<std::size_t>(node)].references == 0) erase(node);
    }
    // A node made in this frame that no hypothesis kept.
    void dropIfUnused(int node) {
        if (nodes_[static_cast<std::size_t>(node)].references == 0) erase(node);
    }

    std::vector<int> tokens(int node) const {
        std::vector<int> prefix;
        for (; node != root; node = nodes_[static_cast<std::size_t>(node)].parent) prefix.push_back(token(node));
        std::reverse(prefix.begin(), prefix.end());
        return prefix;
    }

private:
    struct Node {
        int parent = -1;
        int token = -1;
        int references = 0; // hypotheses holding the node, plus its children
        int firstChild = -1;
        int nextSibling = -1;
    };

    void erase(int node) {
        while (node != root) {
            const int parent = nodes_[static_cast<std::size_t>(node)].parent;
            int* link = &nodes_[static_cast<std::size_t>(parent)].firstChild;
            while (*link != node) link = &nodes_[static_cast<std::size_t>(*link)].nextSibling;
            *link = nodes_[static_cast<std::size_t>(node)].nextSibling;
            free_.push_back(node);
            if (--nodes_[static_cast<std::size_t>(parent)].references != 0) return;
            node = parent;
        }
    }

    std::vector<Node> nodes_;
    std::vector<int> free_;
};

// A hypothesis of the search: CtcBeam with the prefix as a tree node and the pieces joined.
// Tables keep their entries between frames and are overwritten in place, so strings keep
// their storage.
struct Hypothesis {
    int node = PrefixTree::root;
    float pBlank = negativeInfinity;
    float pNonBlank = negativeInfinity;
    float lmScore = 0;
    std::string pieces;
    bool hasPrevWord = false;
    std::string prevWord;

    float total() const { return logAddExp(pBlank, pNonBlank) + lmScore; }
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
        current_.resize(1);
        currentCount_ = 1;
        current_[0].pBlank = 0;
        tree_.retain(PrefixTree::root);
    }

    void step(std::span<const float> row) {
        const float blank = (blankId_ >= 0 && static_cast<std::size_t>(blankId_) < row.size()) ? row[static_cast<std::size_t>(blankId_)]
                                                                                          : negativeInfinity;
        selectCandidates(row);
        const std::size_t most = currentCount_ * (candidateCount_ + 2);
        if (next_.size() < most) next_.resize(most);
        index_.prepare(most);
        nextCount_ = 0;
        fresh_.clear();

        for (std::size_t h = 0; h < currentCount_; ++h) {
            const Hypothesis& hypothesis = current_[h];
            const float all = logAddExp(hypothesis.pBlank, hypothesis.pNonBlank);
            Hypothesis& stay = entryFor(hypothesis.node, hypothesis, nullptr);
            stay.pBlank = logAddExp(stay.pBlank, all + blank);
            const bool hasLast = hypothesis.node != PrefixTree::root;
            const int last = hasLast ? tree_.token(hypothesis.node) : -1;
            for (std::size_t k = 0; k < candidateCount_; ++k) {
                const int c = ranked_[k];
                const float x = row[static_cast<std::size_t>(c)];
                if (hasLast && c == last) {
                    Hypothesis& same = entryFor(hypothesis.node, hypothesis, nullptr);
                    same.pNonBlank = logAddExp(same.pNonBlank, hypothesis.pNonBlank + x);
                    Hypothesis& extended = entryFor(childOf(hypothesis.node, c), hypothesis, &c);
                    extended.pNonBlank = logAddExp(extended.pNonBlank, hypothesis.pBlank + x);
                } else {
                    Hypothesis& extended = entryFor(childOf(hypothesis.node, c), hypothesis, &c);
                    extended.pNonBlank = logAddExp(extended.pNonBlank, all + x);
                }
            }
        }
        prune();
    }

    std::vector<int> best() {
        if (lm_) {
            for (std::size_t h = 0; h < currentCount_; ++h) {
                Hypothesis& hypothesis = current_[h];
                if (!hypothesis.pieces.empty()) hypothesis.lmScore += wordScore(hypothesis.pieces, hypothesis);
            }
        }
        const Hypothesis* winner = nullptr;
        for (std::size_t h = 0; h < currentCount_; ++h)
            if (!winner || current_[h].total() > winner->total()) winner = &current_[h];
        return winner ? tree_.tokens(winner->node) : std::vector<int>{};
    }

private:
    int childOf(int node, int token) {
        bool created = false;
        const int child = tree_.child(node, token, created);
        if (created) fresh_.push_back(child);
        return child;
    }

    float wordScore(const std::string& word, const Hypothesis& context) const {
        const auto prev = context.hasPrevWord ? std::optional<std::string_view>(context.prevWord) : std::nullopt;
        return wordBonus_ + lmWeight_ * lm_->score(word, prev);
    }

    // The new table's entry for `node`; merging into a new entry's probabilities (negative
    // infinity) is the same as setting them. A new entry takes the language-model state of
    // `from`, advanced by the token `token` when one is given.
    Hypothesis& entryFor(int node, const Hypothesis& from, const int* token) {
        const int found = index_.find(node);
        if (found >= 0) return next_[static_cast<std::size_t>(found)];
        index_.insert(node, static_cast<int>(nextCount_));
        Hypothesis& entry = next_[nextCount_++];
        entry.node = node;
        entry.pBlank = negativeInfinity;
        entry.pNonBlank = negativeInfinity;
        entry.lmScore = from.lmScore;
        entry.pieces = from.pieces;
        entry.hasPrevWord = from.hasPrevWord;
        entry.prevWord = from.prevWord;
        if (token && lm_) advanceWord(entry, from, *token);
        return entry;
    }

    void advanceWord(Hypothesis& entry, const Hypothesis& from, int token) const {
        static const std::string none;
        const std::string& piece = pieces_[static_cast<std::size_t>(token)] ? *pieces_[static_cast<std::size_t>(token)] : none;
        if (!piece.starts_with(wordBoundary)) {
            entry.pieces += piece;
            return;
        }
        if (!from.pieces.empty()) {
            entry.lmScore += wordScore(from.pieces, from);
            entry.hasPrevWord = true;
            entry.prevWord = from.pieces;
        }
        entry.pieces.assign(piece, wordBoundary.size());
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
        order_.resize(nextCount_);
        std::iota(order_.begin(), order_.end(), 0);
        std::stable_sort(order_.begin(), order_.end(),
                         [&](int a, int b) { return rankKey(next_[static_cast<std::size_t>(a)].total()) > rankKey(next_[static_cast<std::size_t>(b)].total()); });
        const std::size_t kept = std::min(beamWidth_, nextCount_);

        previous_.clear();
        for (std::size_t h = 0; h < currentCount_; ++h) previous_.push_back(current_[h].node);
        if (current_.size() < kept) current_.resize(kept);
        for (std::size_t k = 0; k < kept; ++k) {
            const Hypothesis& entry = next_[static_cast<std::size_t>(order_[k])];
            tree_.retain(entry.node);
            Hypothesis& target = current_[k];
            target.node = entry.node;
            target.pBlank = entry.pBlank;
            target.pNonBlank = entry.pNonBlank;
            target.lmScore = entry.lmScore;
            target.pieces = entry.pieces;
            target.hasPrevWord = entry.hasPrevWord;
            target.prevWord = entry.prevWord;
        }
        currentCount_ = kept;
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
    std::size_t currentCount_ = 0;
    std::vector<Hypothesis> next_;
    std::size_t nextCount_ = 0;
    NodeIndex index_;
    std::vector<int> fresh_;
    std::vector<int> previous_;
    std::vector<int> order_;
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
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmedSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (!isTrimmedSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string ctcGreedyDecode(const CtcLogProbRows& logProbs, const TokenVocabulary& vocabulary, int blankId) {
    return greedyDecode(RowFrames(logProbs), vocabulary, blankId);
}

std::string ctcGreedyDecode(const MLMultiArray& logProbs, const TokenVocabulary& vocabulary, int blankId) {
    return greedyDecode(ArrayFrames(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const CtcLogProbRows& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth,
                          float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    checkSearchSettings(beamWidth, tokenCandidates);
    return beamSearch(RowFrames(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

std::string ctcBeamSearch(const MLMultiArray& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth,
                          float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    checkSearchSettings(beamWidth, tokenCandidates);
    return beamSearch(ArrayFrames(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

} // namespace kelvane
