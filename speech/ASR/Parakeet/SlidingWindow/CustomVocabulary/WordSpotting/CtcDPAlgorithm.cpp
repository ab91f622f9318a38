#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

constexpr float lowest = CtcDPAlgorithm::lowest;
// A chosen predecessor at or below half of `lowest` counts as unreachable.
constexpr float unreachable = lowest / 2;
// Keywords aligned together in one pass over the rows: their states stay in the cache
// while each row is read once.
constexpr std::size_t statesPerPass = 16384;

enum class Symbol : std::uint8_t { blank, token, wildcard };

// The states of a group of keywords, side by side: keyword k owns states [offset, offset +
// 2N + 1). Two padding states lead the arrays, so reading two states back from a keyword's
// first state stays inside them (that value is never chosen).
class StateRows {
public:
    static constexpr std::size_t padding = 2;

    struct Layout {
        std::size_t offset;
        int states;
    };

    explicit StateRows(const std::vector<const std::vector<std::int64_t>*>& keywords, int blankId) : blankId_(blankId) {
        std::size_t total = padding;
        for (const auto* tokens : keywords) {
            const int states = static_cast<int>(2 * tokens->size() + 1);
            layouts_.push_back({total, states});
            total += static_cast<std::size_t>(states);
        }
        symbol_.assign(total, Symbol::blank);
        token_.assign(total, 0);
        skip_.assign(total, 0);
        column_.assign(total, -1);
        constant_.assign(total, 0.0f);
        alpha_.assign(total, lowest);
        first_.assign(total, 0);
        last_.assign(total, 0);
        for (std::size_t k = 0; k < keywords.size(); ++k) {
            const auto& tokens = *keywords[k];
            const std::size_t o = layouts_[k].offset;
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const std::size_t s = o + 2 * i + 1;
                const bool wildcard = tokens[i] == ContextBiasingConstants::wildcardTokenId;
                symbol_[s] = wildcard ? Symbol::wildcard : Symbol::token;
                token_[s] = tokens[i];
            }
            for (int s = 2; s < layouts_[k].states; ++s) {
                const Symbol here = symbol_[o + s];
                const Symbol before = symbol_[o + s - 2];
                bool allowed = false;
                if (here == Symbol::token)
                    allowed = before == Symbol::wildcard || (before == Symbol::token && token_[o + s - 2] != token_[o + s]);
                else if (here == Symbol::wildcard) allowed = before != Symbol::wildcard;
                skip_[o + s] = allowed;
            }
            // Row 0: only the blank before the keyword is reached, at no cost.
            alpha_[o] = 0.0f;
        }
    }

    const std::vector<Layout>& layouts() const { return layouts_; }

    // Where each state reads its emission in a row of `width` entries: a column, or a
    // constant (an id outside the row can never match; a blank outside it is free).
    void prepareForWidth(std::size_t width) {
        if (width == width_) return;
        width_ = width;
        const auto inside = [width](std::int64_t id) { return id >= 0 && static_cast<std::uint64_t>(id) < width; };
        for (std::size_t s = padding; s < symbol_.size(); ++s) {
            switch (symbol_[s]) {
            case Symbol::token:
                column_[s] = inside(token_[s]) ? static_cast<std::int32_t>(token_[s]) : -1;
                constant_[s] = lowest;
                break;
            case Symbol::blank:
                column_[s] = inside(blankId_) ? blankId_ : -1;
                constant_[s] = 0.0f;
                break;
            case Symbol::wildcard:
                column_[s] = -1;
                constant_[s] = 0.0f;
                break;
            }
        }
    }

    // Row t from row t - 1, in place: states are visited from the last down, so the two
    // predecessors still hold row t - 1 when a state reads them.
    void advance(std::size_t keyword, const float* row, int t) {
        const Layout layout = layouts_[keyword];
        float* alpha = alpha_.data() + layout.offset;
        int* first = first_.data() + layout.offset;
        int* last = last_.data() + layout.offset;
        const std::int32_t* column = column_.data() + layout.offset;
        const float* constant = constant_.data() + layout.offset;
        const std::uint8_t* skip = skip_.data() + layout.offset;
        const Symbol* symbol = symbol_.data() + layout.offset;
        for (int s = layout.states - 1; s >= 1; --s) {
            const float stay = alpha[s];
            const float advance = alpha[s - 1];
            const float jump = skip[s] ? alpha[s - 2] : lowest;
            // Stay when it is at least as good as both others; otherwise, when advancing
            // beats staying, the better of skipping and advancing (advancing on a tie);
            // otherwise skip. Written as selects: the choice follows the data and would
            // defeat branch prediction.
            const bool takeStay = (stay >= advance) & (stay >= jump);
            const bool takeJump = (!takeStay) & (!(advance > stay) | (jump > advance));
            const int from = takeStay ? s : (takeJump ? s - 2 : s - 1);
            const float chosen = takeStay ? stay : (takeJump ? jump : advance);
            const bool reachable = !(chosen <= unreachable);
            const float emission = column[s] >= 0 ? row[column[s]] : constant[s];
            const int firstFrom = first[from];
            const int lastFrom = last[from];
            alpha[s] = reachable ? emission + chosen : lowest;
            first[s] = reachable ? firstFrom : 0;
            last[s] = reachable ? (symbol[s] == Symbol::blank ? lastFrom : t) : 0;
        }
        // The blank before the keyword: score 0, entered at this frame. Advancing from it
        // into token 1 at the next frame therefore starts the path here.
        first[0] = t;
    }

    // dp, backtrack and lastMatch of column i (1...N) of a keyword at the current row.
    CtcDPAlgorithm::Spot column(std::size_t keyword, std::size_t i) const {
        const std::size_t o = layouts_[keyword].offset;
        const std::size_t tokenState = o + 2 * i - 1;
        const std::size_t blankAfter = o + 2 * i;
        if (alpha_[tokenState] >= alpha_[blankAfter]) return {alpha_[tokenState], first_[tokenState], last_[tokenState]};
        return {alpha_[blankAfter], first_[blankAfter], last_[blankAfter]};
    }

private:
    int blankId_;
    std::size_t width_ = static_cast<std::size_t>(-1);
    std::vector<Layout> layouts_;
    std::vector<Symbol> symbol_;
    std::vector<std::int64_t> token_;
    std::vector<std::uint8_t> skip_;
    std::vector<std::int32_t> column_;
    std::vector<float> constant_;
    std::vector<float> alpha_;
    std::vector<int> first_;
    std::vector<int> last_;
};

// The local peaks of one keyword's normalised score, followed frame by frame.
class PeakFinder {
public:
    PeakFinder(std::size_t tokens, std::size_t nonWildcards, float minScore)
        : tokens_(static_cast<int>(tokens)), norm_(nonWildcards == 0 ? 1.0f : static_cast<float>(nonWildcards)), minScore_(minScore) {}

    int tokens() const { return tokens_; }

    // The column-N entry of row t (t >= N, in order).
    void add(int t, const CtcDPAlgorithm::Spot& entry) {
        const float score = entry.score / norm_;
        if (pending_) decide(score);
        // A record needs prev <= score and next < score: a plateau yields its last frame.
        pending_ = true;
        pendingPrevious_ = t > tokens_ ? previous_ : lowest;
        candidate_ = {score, entry.startFrame, entry.endFrame};
        if (score > best_.score) best_ = candidate_;
        previous_ = score;
    }

    std::vector<CtcDPAlgorithm::Spot> finish() {
        if (pending_) decide(lowest);
        pending_ = false;
        if (records_.empty() && best_.score >= minScore_) records_.push_back(best_);
        return std::move(records_);
    }

private:
    void decide(float next) {
        if (pendingPrevious_ <= candidate_.score && next < candidate_.score && candidate_.score >= minScore_)
            records_.push_back(candidate_);
    }

    int tokens_;
    float norm_;
    float minScore_;
    bool pending_ = false;
    float pendingPrevious_ = lowest;
    float previous_ = lowest;
    CtcDPAlgorithm::Spot candidate_{lowest, 0, 0};
    // Without any peak, the first frame with the highest score (row 0's entry to begin with).
    CtcDPAlgorithm::Spot best_{lowest, 0, 0};
    std::vector<CtcDPAlgorithm::Spot> records_;
};

} // namespace

std::vector<CtcDPAlgorithm::Spot> CtcDPAlgorithm::mergeOverlapping(std::vector<Spot> records) {
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcDPAlgorithm::Spot> result;
    for (const auto& record : records) {
        if (result.empty() || result.back().endFrame < record.startFrame) {
            result.push_back(record);
            continue;
        }
        auto& into = result.back();
        if (record.score > into.score) {
            into.score = record.score;
            into.startFrame = record.startFrame;
        }
        into.endFrame = std::max(into.endFrame, record.endFrame);
    }
    return result;
}

std::size_t CtcDPAlgorithm::nonWildcardCount(const std::vector<std::int64_t>& keywordTokens) {
    return static_cast<std::size_t>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                                  [](std::int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const CtcLogProbMatrix& logProbs, const std::vector<std::int64_t>& keywordTokens,
                                                   int blankId) {
    const std::size_t frames = logProbs.size();
    const std::size_t n = keywordTokens.size();
    Tables tables;
    tables.dp.assign(frames + 1, std::vector<float>(n + 1, lowest));
    tables.backtrack.assign(frames + 1, std::vector<int>(n + 1, 0));
    tables.lastMatch.assign(frames + 1, std::vector<int>(n + 1, 0));
    for (auto& row : tables.dp) row[0] = 0.0f;
    if (n == 0) return tables;

    StateRows states({&keywordTokens}, blankId);
    const auto extract = [&](std::size_t t) {
        for (std::size_t i = 1; i <= n; ++i) {
            const Spot entry = states.column(0, i);
            tables.dp[t][i] = entry.score;
            tables.backtrack[t][i] = entry.startFrame;
            tables.lastMatch[t][i] = entry.endFrame;
        }
    };
    extract(0);
    for (std::size_t t = 1; t <= frames; ++t) {
        const auto& row = logProbs[t - 1];
        states.prepareForWidth(row.size());
        states.advance(0, row.data(), static_cast<int>(t));
        extract(t);
    }
    return tables;
}

std::vector<CtcDPAlgorithm::Spot> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                                      const std::vector<std::int64_t>& keywordTokens, float minScore,
                                                                      bool mergeOverlap, int blankId) {
    return ctcWordSpotMultiple(logProbs, std::vector<Keyword>{{keywordTokens, minScore}}, mergeOverlap, blankId).front();
}

std::vector<std::vector<CtcDPAlgorithm::Spot>> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                                                   const std::vector<Keyword>& keywords,
                                                                                   bool mergeOverlap, int blankId) {
    const std::size_t frames = logProbs.size();
    std::vector<std::vector<Spot>> results(keywords.size());
    // Keywords that can match at all, in groups that share a pass.
    std::vector<std::vector<std::size_t>> groups;
    std::size_t groupStates = 0;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        const std::size_t n = keywords[k].tokens.size();
        if (n == 0 || frames == 0 || frames < n) continue;
        const std::size_t states = 2 * n + 1;
        if (groups.empty() || groupStates + states > statesPerPass) {
            groups.emplace_back();
            groupStates = 0;
        }
        groups.back().push_back(k);
        groupStates += states;
    }

    for (const auto& group : groups) {
        std::vector<const std::vector<std::int64_t>*> tokens;
        std::vector<PeakFinder> peaks;
        for (const std::size_t k : group) {
            tokens.push_back(&keywords[k].tokens);
            peaks.emplace_back(keywords[k].tokens.size(), nonWildcardCount(keywords[k].tokens), keywords[k].minScore);
        }
        StateRows states(tokens, blankId);
        for (std::size_t t = 1; t <= frames; ++t) {
            const auto& row = logProbs[t - 1];
            states.prepareForWidth(row.size());
            for (std::size_t j = 0; j < group.size(); ++j) {
                states.advance(j, row.data(), static_cast<int>(t));
                const int n = peaks[j].tokens();
                if (static_cast<int>(t) >= n) peaks[j].add(static_cast<int>(t), states.column(j, static_cast<std::size_t>(n)));
            }
        }
        for (std::size_t j = 0; j < group.size(); ++j) {
            auto records = peaks[j].finish();
            results[group[j]] = mergeOverlap ? mergeOverlapping(std::move(records)) : std::move(records);
        }
    }
    return results;
}

CtcDPAlgorithm::Spot CtcDPAlgorithm::bestInWindow(const CtcLogProbMatrix& logProbs, std::size_t begin, std::size_t end,
                                                  const std::vector<std::int64_t>& keywordTokens, int blankId) {
    const int start = static_cast<int>(begin);
    const std::size_t n = keywordTokens.size();
    const float none = -std::numeric_limits<float>::infinity();
    end = std::min(end, logProbs.size());
    if (n == 0 || end <= begin || end - begin < n) return {none, start, start};

    StateRows states({&keywordTokens}, blankId);
    Spot best{lowest, 0, 0};
    for (std::size_t t = 1; t <= end - begin; ++t) {
        const auto& row = logProbs[begin + t - 1];
        states.prepareForWidth(row.size());
        states.advance(0, row.data(), static_cast<int>(t));
        if (t < n) continue;
        const Spot entry = states.column(0, n);
        if (entry.score > best.score) best = entry;
    }
    const std::size_t count = nonWildcardCount(keywordTokens);
    const float score = count == 0 ? best.score : best.score / static_cast<float>(count);
    return {score, start + best.startFrame, start + best.endFrame};
}

} // namespace kelvane
