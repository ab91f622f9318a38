#include "speech/textnorm/Grammar.h"

#include "platform/text/Utf8.h"

#include <fst/fstlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace textnorm {

struct Grammar::Impl {
    fst::StdVectorFst fst;
    // The arcs again, flat and indexed by state (state s owns arcs[arcBegin[s], arcBegin[s + 1])),
    // for the composition that reads them without the library's iterators.
    std::vector<FstArc> arcs;
    std::vector<uint32_t> arcBegin;
    std::vector<float> finals;
    std::vector<uint8_t> sorted; // the state's arcs are in input-label order
    // Per state: the bytes it can read after any number of input-ε moves, and whether such moves
    // reach a final state; and a sieve of the pairs of bytes it can read next (the second
    // possibly the end of the text), one bit per hash of the pair, so a pair whose bit is clear
    // is never read. A composed state that cannot go on with the text ahead of it never reaches
    // the end, so it is not built at all.
    std::vector<std::array<uint64_t, 4>> reads, pairs;
    std::vector<uint8_t> ends;
    // The properties the library gives the composition of a text with this grammar. They come
    // from the properties of the two machines alone, and every text of one byte or more (with no
    // zero byte) makes a machine with the same ones: a chain of single arcs.
    uint64_t composedProperties = 0;
};

namespace {

// The text as a machine: one state per byte boundary, the last final.
fst::StdVectorFst textAcceptor(std::string_view text) {
    fst::StdVectorFst acceptor;
    fst::StdArc::StateId prev = acceptor.AddState();
    acceptor.SetStart(prev);
    for (unsigned char b : text) {
        fst::StdArc::StateId next = acceptor.AddState();
        acceptor.AddArc(prev, fst::StdArc(b, b, fst::StdArc::Weight::One(), next));
        prev = next;
    }
    acceptor.SetFinal(prev, fst::StdArc::Weight::One());
    return acceptor;
}

using ByteSet = std::array<uint64_t, 4>;

bool has(const ByteSet& set, unsigned bit) { return ((set[bit >> 6] >> (bit & 63)) & 1) != 0; }
void add(ByteSet& set, unsigned bit) { set[bit >> 6] |= uint64_t(1) << (bit & 63); }

// The sieve bit of a byte and the one after it (256: the end of the text).
unsigned pairBit(unsigned first, unsigned second) { return ((first * 0x9E3779B1u) ^ (second * 0x85EBCA77u)) >> 24; }

// Each state's set (and end flag) flows back along input-ε arcs until nothing changes (ε cycles
// included); `preds` lists the sources of the input-ε arcs into state s at
// [predBegin[s], predBegin[s + 1]).
void flowBack(std::vector<ByteSet>& sets, std::vector<uint8_t>* ends, const std::vector<uint32_t>& predBegin,
              const std::vector<int32_t>& preds) {
    const std::size_t n = sets.size();
    std::vector<int32_t> work(n);
    std::vector<uint8_t> queued(n, 1);
    for (std::size_t s = 0; s < n; ++s) work[s] = int32_t(n - 1 - s);
    while (!work.empty()) {
        const auto s = std::size_t(work.back());
        work.pop_back();
        queued[s] = 0;
        for (uint32_t k = predBegin[s]; k < predBegin[s + 1]; ++k) {
            const auto p = std::size_t(preds[k]);
            bool changed = false;
            for (int w = 0; w < 4; ++w) {
                const uint64_t merged = sets[p][w] | sets[s][w];
                changed |= merged != sets[p][w];
                sets[p][w] = merged;
            }
            if (ends && (*ends)[s] && !(*ends)[p]) {
                (*ends)[p] = 1;
                changed = true;
            }
            if (changed && !queued[p]) {
                queued[p] = 1;
                work.push_back(int32_t(p));
            }
        }
    }
}

void computeLookahead(Grammar::Impl& g) {
    const std::size_t n = g.finals.size();
    g.reads.assign(n, {0, 0, 0, 0});
    g.pairs.assign(n, {0, 0, 0, 0});
    g.ends.assign(n, 0);
    std::vector<uint32_t> predBegin(n + 1, 0);
    for (const auto& a : g.arcs)
        if (a.ilabel == 0) ++predBegin[std::size_t(a.nextstate) + 1];
    for (std::size_t s = 0; s < n; ++s) predBegin[s + 1] += predBegin[s];
    std::vector<int32_t> preds(predBegin[n]);
    std::vector<uint32_t> fill(predBegin.begin(), predBegin.end() - 1);
    auto isByte = [](const FstArc& a) { return a.ilabel > 0 && a.ilabel < 256; };
    for (std::size_t s = 0; s < n; ++s) {
        g.ends[s] = g.finals[s] != std::numeric_limits<float>::infinity();
        for (uint32_t k = g.arcBegin[s]; k < g.arcBegin[s + 1]; ++k) {
            const auto& a = g.arcs[k];
            if (a.ilabel == 0) preds[fill[std::size_t(a.nextstate)]++] = int32_t(s);
            else if (isByte(a)) add(g.reads[s], unsigned(a.ilabel));
        }
    }
    flowBack(g.reads, &g.ends, predBegin, preds);
    // A byte read by an arc, then any byte its destination reads, or the end.
    for (std::size_t s = 0; s < n; ++s) {
        for (uint32_t k = g.arcBegin[s]; k < g.arcBegin[s + 1]; ++k) {
            const auto& a = g.arcs[k];
            if (!isByte(a)) continue;
            const auto to = std::size_t(a.nextstate);
            for (unsigned w = 0; w < 4; ++w)
                for (uint64_t bits = g.reads[to][w]; bits; bits &= bits - 1)
                    add(g.pairs[s], pairBit(unsigned(a.ilabel), w * 64 + unsigned(__builtin_ctzll(bits))));
            if (g.ends[to]) add(g.pairs[s], pairBit(unsigned(a.ilabel), 256));
        }
    }
    flowBack(g.pairs, nullptr, predBegin, preds);
}

} // namespace

Grammar::Grammar(const FstData& data) : impl_(std::make_unique<Impl>()) {
    auto& g = *impl_;
    g.arcBegin.reserve(data.states.size() + 1);
    g.finals.reserve(data.states.size());
    for (const auto& state : data.states) {
        g.arcBegin.push_back(uint32_t(g.arcs.size()));
        g.arcs.insert(g.arcs.end(), state.arcs.begin(), state.arcs.end());
        g.finals.push_back(state.final);
        g.sorted.push_back(std::is_sorted(state.arcs.begin(), state.arcs.end(),
                                          [](const FstArc& a, const FstArc& b) { return a.ilabel < b.ilabel; }));
    }
    g.arcBegin.push_back(uint32_t(g.arcs.size()));
    computeLookahead(g);

    auto& f = impl_->fst;
    f.ReserveStates(fst::StdArc::StateId(data.states.size()));
    for (std::size_t s = 0; s < data.states.size(); ++s) f.AddState();
    if (data.start >= 0) f.SetStart(fst::StdArc::StateId(data.start));
    for (std::size_t s = 0; s < data.states.size(); ++s) {
        const auto& state = data.states[s];
        auto id = fst::StdArc::StateId(s);
        f.ReserveArcs(id, state.arcs.size());
        for (const auto& a : state.arcs) f.AddArc(id, fst::StdArc(a.ilabel, a.olabel, a.weight, a.nextstate));
        f.SetFinal(id, state.final);
    }
    g.composedProperties = fst::ComposeFst<fst::StdArc>(textAcceptor("a"), f).Properties(fst::kCopyProperties, false);
}

Grammar::~Grammar() = default;

std::optional<std::string> gunzip(const uint8_t* bytes, std::size_t size) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    z.next_in = const_cast<Bytef*>(bytes);
    std::size_t remaining = size;
    int rc = Z_OK;
    char buffer[1 << 16];
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            uInt chunk = uInt(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
            z.avail_in = chunk;
            remaining -= chunk;
        }
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && remaining == 0 && z.avail_out != 0) break; // truncated
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

namespace {
[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "textnorm: %s\n", message);
    std::fflush(stderr);
    std::abort();
}
} // namespace

std::unique_ptr<Grammar> load_gz(const uint8_t* bytes, std::size_t size) {
    auto unpacked = gunzip(bytes, size);
    if (!unpacked) stop("bundled grammar is valid gzip");
    auto parsed = parseFstBinary(reinterpret_cast<const uint8_t*>(unpacked->data()), unpacked->size());
    if (!parsed.ok()) stop("bundled grammar is valid OpenFST binary");
    return std::make_unique<Grammar>(parsed.fst);
}

namespace engine {

using fst::StdArc;
using fst::StdVectorFst;
using StateId = StdArc::StateId;

namespace {

// A machine in plain arrays: state s owns arcs[begin[s], begin[s + 1]).
struct Machine {
    int32_t start = 0;
    std::vector<float> finals; // +infinity: not final
    std::vector<uint32_t> begin{0};
    std::vector<FstArc> arcs;

    std::size_t states() const { return finals.size(); }
};

// The trimmed composition of the text with the grammar, the same machine, state for state and arc
// for arc, that the library's Compose and Connect build, without visiting the dead ends.
//
// With the text on the left (one arc per state, no ε) the library's composition pairs a text
// position with a grammar state; it numbers the pairs in the order it first reaches them, expanding
// them in number order, and lists a pair's arcs in the grammar's arc order: an input-ε arc stays at
// the position, an arc reading the next byte moves on, every other arc is dropped. Trimming keeps
// the relative order of states and arcs. A kept state is first reached from a kept state (every
// state leading to a kept one is kept), so numbering only the kept pairs, in the same order, gives
// the trimmed machine directly. The grammar's look-ahead sets skip the pairs that cannot read the
// byte ahead (or end there); the rest are trimmed here. Empty when nothing reaches the end.
struct ComposeScratch {
    struct Pair {
        uint32_t pos;
        int32_t q;
        uint32_t firstEdge, endEdge;
    };
    struct Edge {
        uint32_t arc; // index into the grammar's flat arcs
        int32_t to;   // pair
    };
    std::vector<Pair> pairs;
    std::vector<Edge> edges;
    // Pair numbers of the grammar states at the current and the next position.
    std::vector<int32_t> here, ahead;
    std::vector<int32_t> touchedHere, touchedAhead, work, next;
    std::vector<uint32_t> predBegin, fill;
    std::vector<int32_t> preds, number, order;
    std::vector<uint8_t> kept;

    // Leaves the slots at -1 and empties the lists; an unusually long text's arrays are not
    // kept for the rest of the thread's life.
    void release() {
        for (auto q : touchedHere) here[std::size_t(q)] = -1;
        for (auto q : touchedAhead) ahead[std::size_t(q)] = -1;
        touchedHere.clear();
        touchedAhead.clear();
        work.clear();
        next.clear();
        constexpr std::size_t kKeptPairs = std::size_t(1) << 20;
        if (pairs.capacity() > kKeptPairs || edges.capacity() > kKeptPairs) {
            auto slotsHere = std::move(here), slotsAhead = std::move(ahead);
            *this = ComposeScratch{};
            here = std::move(slotsHere);
            ahead = std::move(slotsAhead);
        }
    }
};

bool composeTrimmed(const Grammar::Impl& g, std::string_view text, Machine* out) {
    const auto start = g.fst.Start();
    if (start == fst::kNoStateId) return false;
    const std::size_t n = text.size();
    auto useful = [&](std::size_t pos, int32_t q) {
        if (pos == n) return g.ends[std::size_t(q)] != 0;
        const auto b = static_cast<unsigned char>(text[pos]);
        const unsigned after = pos + 1 < n ? static_cast<unsigned char>(text[pos + 1]) : 256;
        return has(g.reads[std::size_t(q)], b) && has(g.pairs[std::size_t(q)], pairBit(b, after));
    };

    // Each thread keeps its working arrays from one text to the next: a composition visits
    // thousands of pairs, and growing fresh arrays for every text cost more than the search.
    // The slots of the grammar states are as long as the grammar has states, far more than a
    // text touches, and are left at -1 on the way out instead of being filled anew.
    thread_local ComposeScratch scratch;
    if (scratch.here.size() < g.finals.size()) {
        scratch.here.resize(g.finals.size(), -1);
        scratch.ahead.resize(g.finals.size(), -1);
    }
    struct Reset {
        ComposeScratch& s;
        ~Reset() { s.release(); }
    } reset{scratch};
    auto& pairs = scratch.pairs;
    auto& edges = scratch.edges;
    auto& here = scratch.here;
    auto& ahead = scratch.ahead;
    auto& touchedHere = scratch.touchedHere;
    auto& touchedAhead = scratch.touchedAhead;
    auto& work = scratch.work;
    auto& next = scratch.next;

    if (!useful(0, int32_t(start))) return false;
    pairs.clear();
    edges.clear();
    pairs.push_back({0, int32_t(start), 0, 0});
    here[std::size_t(start)] = 0;
    touchedHere.push_back(int32_t(start));
    work.push_back(0);
    for (std::size_t pos = 0; pos <= n && !work.empty(); ++pos) {
        const int b = pos < n ? static_cast<unsigned char>(text[pos]) : -1;
        next.clear();
        while (!work.empty()) {
            const auto p = std::size_t(work.back());
            work.pop_back();
            const auto q = std::size_t(pairs[p].q);
            pairs[p].firstEdge = uint32_t(edges.size());
            auto stay = [&](uint32_t k) {
                const auto& a = g.arcs[k];
                if (!useful(pos, a.nextstate)) return;
                auto& id = here[std::size_t(a.nextstate)];
                if (id < 0) {
                    id = int32_t(pairs.size());
                    pairs.push_back({uint32_t(pos), a.nextstate, 0, 0});
                    touchedHere.push_back(a.nextstate);
                    work.push_back(id);
                }
                edges.push_back({k, id});
            };
            auto move = [&](uint32_t k) {
                const auto& a = g.arcs[k];
                if (!useful(pos + 1, a.nextstate)) return;
                auto& id = ahead[std::size_t(a.nextstate)];
                if (id < 0) {
                    id = int32_t(pairs.size());
                    pairs.push_back({uint32_t(pos + 1), a.nextstate, 0, 0});
                    touchedAhead.push_back(a.nextstate);
                    next.push_back(id);
                }
                edges.push_back({k, id});
            };
            const uint32_t first = g.arcBegin[q], last = g.arcBegin[q + 1];
            if (g.sorted[q]) {
                // Sorted by input label: the ε block, then the block of the byte ahead, is the
                // stored order of the arcs taken.
                auto lower = [&](uint32_t from, int32_t label) {
                    return uint32_t(std::lower_bound(g.arcs.begin() + from, g.arcs.begin() + last, label,
                                                     [](const FstArc& a, int32_t l) { return a.ilabel < l; }) -
                                    g.arcs.begin());
                };
                uint32_t k = lower(first, 0);
                for (; k < last && g.arcs[k].ilabel == 0; ++k) stay(k);
                if (pos < n)
                    for (k = lower(k, b); k < last && g.arcs[k].ilabel == b; ++k) move(k);
            } else {
                for (uint32_t k = first; k < last; ++k) {
                    if (g.arcs[k].ilabel == 0) stay(k);
                    else if (pos < n && g.arcs[k].ilabel == b) move(k);
                }
            }
            pairs[p].endEdge = uint32_t(edges.size());
        }
        for (auto q : touchedHere) here[std::size_t(q)] = -1;
        touchedHere.clear();
        std::swap(here, ahead);
        std::swap(touchedHere, touchedAhead);
        std::swap(work, next);
    }

    // Keep the pairs from which the end is reachable.
    const std::size_t count = pairs.size();
    auto& predBegin = scratch.predBegin;
    predBegin.assign(count + 1, 0);
    for (const auto& e : edges) ++predBegin[std::size_t(e.to) + 1];
    for (std::size_t p = 0; p < count; ++p) predBegin[p + 1] += predBegin[p];
    auto& preds = scratch.preds;
    preds.resize(edges.size());
    {
        auto& fill = scratch.fill;
        fill.assign(predBegin.begin(), predBegin.end() - 1);
        for (std::size_t p = 0; p < count; ++p)
            for (uint32_t e = pairs[p].firstEdge; e < pairs[p].endEdge; ++e) preds[fill[std::size_t(edges[e].to)]++] = int32_t(p);
    }
    auto& kept = scratch.kept;
    kept.assign(count, 0);
    for (std::size_t p = 0; p < count; ++p) {
        if (pairs[p].pos == n && g.finals[std::size_t(pairs[p].q)] != std::numeric_limits<float>::infinity()) {
            kept[p] = 1;
            work.push_back(int32_t(p));
        }
    }
    while (!work.empty()) {
        const auto p = std::size_t(work.back());
        work.pop_back();
        for (uint32_t k = predBegin[p]; k < predBegin[p + 1]; ++k) {
            const auto from = std::size_t(preds[k]);
            if (!kept[from]) {
                kept[from] = 1;
                work.push_back(int32_t(from));
            }
        }
    }
    if (!kept[0]) return false;

    // Number the kept pairs in the order the composition reaches them.
    auto& number = scratch.number;
    number.assign(count, -1);
    auto& order = scratch.order;
    order.assign(1, 0);
    number[0] = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& pair = pairs[std::size_t(order[i])];
        for (uint32_t e = pair.firstEdge; e < pair.endEdge; ++e) {
            const auto to = std::size_t(edges[e].to);
            if (kept[to] && number[to] < 0) {
                number[to] = int32_t(order.size());
                order.push_back(int32_t(to));
            }
        }
    }

    out->finals.reserve(order.size());
    out->begin.reserve(order.size() + 1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& pair = pairs[std::size_t(order[i])];
        StdArc::Weight final = StdArc::Weight::Zero();
        if (pair.pos == n) {
            const StdArc::Weight written(g.finals[std::size_t(pair.q)]);
            if (written != StdArc::Weight::Zero()) final = fst::Times(StdArc::Weight::One(), written);
        }
        out->finals.push_back(final.Value());
        for (uint32_t e = pair.firstEdge; e < pair.endEdge; ++e) {
            const auto to = std::size_t(edges[e].to);
            if (!kept[to]) continue;
            const auto& a = g.arcs[edges[e].arc];
            out->arcs.push_back({a.ilabel, a.olabel, fst::Times(StdArc::Weight::One(), StdArc::Weight(a.weight)).Value(), number[to]});
        }
        out->begin.push_back(uint32_t(out->arcs.size()));
    }
    return true;
}

StdVectorFst toLibrary(const Machine& m, uint64_t props) {
    StdVectorFst f;
    f.ReserveStates(StateId(m.states()));
    for (std::size_t s = 0; s < m.states(); ++s) f.AddState();
    f.SetStart(0);
    for (std::size_t s = 0; s < m.states(); ++s) {
        f.SetFinal(StateId(s), m.finals[s]);
        f.ReserveArcs(StateId(s), m.begin[s + 1] - m.begin[s]);
        for (uint32_t k = m.begin[s]; k < m.begin[s + 1]; ++k) {
            const auto& a = m.arcs[k];
            f.AddArc(StateId(s), StdArc(a.ilabel, a.olabel, a.weight, a.nextstate));
        }
    }
    f.SetProperties(props, fst::kFstProperties);
    return f;
}

// Nothing when the machine has no start.
std::optional<Machine> fromLibrary(const StdVectorFst& f) {
    if (f.NumStates() == 0 || f.Start() == fst::kNoStateId) return std::nullopt;
    Machine m;
    m.start = f.Start();
    m.finals.reserve(std::size_t(f.NumStates()));
    for (StateId s = 0; s < f.NumStates(); ++s) {
        m.finals.push_back(f.Final(s).Value());
        for (fst::ArcIterator<StdVectorFst> it(f, s); !it.Done(); it.Next()) {
            const auto& a = it.Value();
            m.arcs.push_back({a.ilabel, a.olabel, a.weight.Value(), a.nextstate});
        }
        m.begin.push_back(uint32_t(m.arcs.size()));
    }
    return m;
}

bool isEpsilon(const FstArc& a) { return a.ilabel == 0 && a.olabel == 0; }

// The library's epsilon removal (RmEpsilon with its defaults) over a trimmed composition whose
// ε arcs (both labels 0) form no cycle and carry finite weights, giving the same machine:
// - each state entered by a labelled arc (and the start) is rebuilt, ε-descendants first; the
//   others lose their arcs and drop out with the final trimming;
// - a rebuilt state's ε-closure is walked depth first from an explicit stack over the arcs as
//   they stand (rebuilt states have no ε arcs left, the others still do), its labelled arcs
//   taken with the closure distance added, equal (labels, destination) arcs merged to the
//   cheaper, the final weights merged the same way; the new list is the reverse of that walk;
// - closure distances come from relaxing the closure in a topological order (state number
//   when the machine is known to be sorted so, else the reverse finishing order of a depth
//   first search over the ε arcs, the start first, then every unvisited state in number
//   order), a later route replacing an earlier only when cheaper by more than 1e-6.
// Nothing when the machine is outside that case (the library then does it).
std::optional<Machine> removeEpsilons(const Machine& m, bool numberedInOrder) {
    const std::size_t n = m.states();
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const auto& a : m.arcs)
        if (isEpsilon(a) && !(std::abs(a.weight) < inf)) return std::nullopt;

    std::vector<int32_t> rank(n);
    {
        // Depth first over the ε arcs; a grey destination is an ε cycle.
        std::vector<uint8_t> colour(n, 0);
        std::vector<std::pair<int32_t, uint32_t>> stack;
        int32_t finished = 0;
        for (std::size_t root = 0; root < n; ++root) {
            if (colour[root]) continue;
            colour[root] = 1;
            stack.emplace_back(int32_t(root), m.begin[root]);
            while (!stack.empty()) {
                auto& [s, k] = stack.back();
                const auto end = m.begin[std::size_t(s) + 1];
                while (k < end && !isEpsilon(m.arcs[k])) ++k;
                if (k == end) {
                    colour[std::size_t(s)] = 2;
                    rank[std::size_t(s)] = int32_t(n) - 1 - finished++;
                    stack.pop_back();
                    continue;
                }
                const auto to = std::size_t(m.arcs[k++].nextstate);
                if (colour[to] == 1) return std::nullopt;
                if (colour[to] == 0) {
                    colour[to] = 1;
                    stack.emplace_back(int32_t(to), m.begin[to]);
                }
            }
        }
        if (numberedInOrder)
            for (std::size_t s = 0; s < n; ++s) rank[s] = int32_t(s);
    }

    std::vector<uint8_t> labelledIn(n, 0);
    labelledIn[0] = 1;
    for (const auto& a : m.arcs)
        if (!isEpsilon(a)) labelledIn[std::size_t(a.nextstate)] = 1;

    // The arcs as they stand: a rebuilt list (in `pool`, [rebuiltBegin, rebuiltEnd)) replaces
    // the original one.
    std::vector<FstArc> pool;
    std::vector<uint32_t> rebuiltBegin(n, 0), rebuiltEnd(n, 0);
    std::vector<uint8_t> done(n, 0);
    std::vector<float> finals = m.finals;
    auto arcsOf = [&](std::size_t s) -> std::pair<const FstArc*, const FstArc*> {
        if (done[s]) return {pool.data() + rebuiltBegin[s], pool.data() + rebuiltEnd[s]};
        return {m.arcs.data() + m.begin[s], m.arcs.data() + m.begin[s + 1]};
    };

    std::vector<int32_t> byRank(n);
    for (std::size_t s = 0; s < n; ++s) byRank[std::size_t(rank[s])] = int32_t(s);
    std::vector<StdArc::Weight> distance(n, StdArc::Weight::Zero());
    std::vector<uint8_t> inClosure(n, 0), visited(n, 0);
    std::vector<int32_t> closure, stack;
    // Collected arcs, chained per destination to find an arc with the same labels.
    std::vector<FstArc> collected;
    std::vector<int32_t> chained, lastTo(n, -1);

    for (std::size_t r = n; r-- > 0;) {
        const auto source = std::size_t(byRank[r]);
        if (!labelledIn[source]) continue;

        // The closure, relaxed in rank order.
        closure.assign(1, int32_t(source));
        inClosure[source] = 1;
        for (std::size_t i = 0; i < closure.size(); ++i) {
            const auto [first, last] = arcsOf(std::size_t(closure[i]));
            for (const FstArc* a = first; a != last; ++a) {
                if (!isEpsilon(*a) || inClosure[std::size_t(a->nextstate)]) continue;
                inClosure[std::size_t(a->nextstate)] = 1;
                closure.push_back(a->nextstate);
            }
        }
        std::sort(closure.begin(), closure.end(), [&](int32_t x, int32_t y) { return rank[std::size_t(x)] < rank[std::size_t(y)]; });
        for (auto s : closure) distance[std::size_t(s)] = StdArc::Weight::Zero();
        distance[source] = StdArc::Weight::One();
        for (auto s : closure) {
            const auto from = distance[std::size_t(s)];
            const auto [first, last] = arcsOf(std::size_t(s));
            for (const FstArc* a = first; a != last; ++a) {
                if (!isEpsilon(*a)) continue;
                auto& d = distance[std::size_t(a->nextstate)];
                const auto candidate = fst::Times(from, StdArc::Weight(a->weight));
                if (!fst::ApproxEqual(d, fst::Plus(d, candidate), fst::kShortestDelta)) d = fst::Plus(d, candidate);
            }
        }

        // The walk that collects the labelled arcs and the final weight.
        collected.clear();
        chained.clear();
        StdArc::Weight final = StdArc::Weight::Zero();
        stack.assign(1, int32_t(source));
        while (!stack.empty()) {
            const auto s = std::size_t(stack.back());
            stack.pop_back();
            if (visited[s]) continue;
            visited[s] = 1;
            const auto [first, last] = arcsOf(s);
            for (const FstArc* a = first; a != last; ++a) {
                const auto weight = fst::Times(distance[s], StdArc::Weight(a->weight));
                if (isEpsilon(*a)) {
                    if (!visited[std::size_t(a->nextstate)]) stack.push_back(a->nextstate);
                    continue;
                }
                auto& last = lastTo[std::size_t(a->nextstate)];
                int32_t same = last;
                while (same >= 0 &&
                       (collected[std::size_t(same)].ilabel != a->ilabel || collected[std::size_t(same)].olabel != a->olabel))
                    same = chained[std::size_t(same)];
                if (same >= 0) {
                    auto& w = collected[std::size_t(same)].weight;
                    w = fst::Plus(StdArc::Weight(w), weight).Value();
                } else {
                    chained.push_back(last);
                    last = int32_t(collected.size());
                    collected.push_back({a->ilabel, a->olabel, weight.Value(), a->nextstate});
                }
            }
            final = fst::Plus(final, fst::Times(distance[s], StdArc::Weight(finals[s])));
        }
        for (auto s : closure) inClosure[std::size_t(s)] = visited[std::size_t(s)] = 0;
        for (const auto& a : collected) lastTo[std::size_t(a.nextstate)] = -1;

        rebuiltBegin[source] = uint32_t(pool.size());
        pool.insert(pool.end(), collected.rbegin(), collected.rend());
        rebuiltEnd[source] = uint32_t(pool.size());
        done[source] = 1;
        finals[source] = final.Value();
    }

    // Trim: keep the states reachable from the start over the new arcs that reach a final state.
    auto rebuiltOf = [&](std::size_t s) -> std::pair<const FstArc*, const FstArc*> {
        if (!done[s]) return {nullptr, nullptr}; // the arcs of a state not rebuilt are dropped
        return {pool.data() + rebuiltBegin[s], pool.data() + rebuiltEnd[s]};
    };
    std::vector<uint8_t> reach(n, 0), ends(n, 0);
    stack.assign(1, 0);
    reach[0] = 1;
    while (!stack.empty()) {
        const auto [first, last] = rebuiltOf(std::size_t(stack.back()));
        stack.pop_back();
        for (const FstArc* a = first; a != last; ++a)
            if (!reach[std::size_t(a->nextstate)]) {
                reach[std::size_t(a->nextstate)] = 1;
                stack.push_back(a->nextstate);
            }
    }
    std::vector<uint32_t> predBegin(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s)
        if (reach[s])
            for (auto [a, last] = rebuiltOf(s); a != last; ++a) ++predBegin[std::size_t(a->nextstate) + 1];
    for (std::size_t s = 0; s < n; ++s) predBegin[s + 1] += predBegin[s];
    std::vector<int32_t> preds(predBegin[n]);
    {
        std::vector<uint32_t> fill(predBegin.begin(), predBegin.end() - 1);
        for (std::size_t s = 0; s < n; ++s)
            if (reach[s])
                for (auto [a, last] = rebuiltOf(s); a != last; ++a) preds[fill[std::size_t(a->nextstate)]++] = int32_t(s);
    }
    for (std::size_t s = 0; s < n; ++s)
        if (reach[s] && finals[s] != inf) {
            ends[s] = 1;
            stack.push_back(int32_t(s));
        }
    while (!stack.empty()) {
        const auto s = std::size_t(stack.back());
        stack.pop_back();
        for (uint32_t k = predBegin[s]; k < predBegin[s + 1]; ++k) {
            const auto p = std::size_t(preds[k]);
            if (!ends[p]) {
                ends[p] = 1;
                stack.push_back(int32_t(p));
            }
        }
    }
    Machine out;
    if (!ends[0]) return out; // no state left
    std::vector<int32_t> number(n, -1);
    int32_t next = 0;
    for (std::size_t s = 0; s < n; ++s)
        if (reach[s] && ends[s]) number[s] = next++;
    for (std::size_t s = 0; s < n; ++s) {
        if (number[s] < 0) continue;
        out.finals.push_back(finals[s]);
        for (auto [a, last] = rebuiltOf(s); a != last; ++a)
            if (number[std::size_t(a->nextstate)] >= 0)
                out.arcs.push_back({a->ilabel, a->olabel, a->weight, number[std::size_t(a->nextstate)]});
        out.begin.push_back(uint32_t(out.arcs.size()));
    }
    return out;
}

// Ties follow from OpenFST 1.7.9's numbering and arc order, pinned by the tests:
// - Compose numbers the states in the order it reaches them, following the grammar's arcs in
//   their stored order; Connect keeps that relative order. Of two final states with equal
//   totals the lower number wins, so the one reached through the earlier-listed arc.
// - RmEpsilon rebuilds each state's arc list, leaving it in reverse of the grammar's order.
//   The search pushes destinations in that order, so the route of the last-listed grammar
//   arc finishes last in the post-order and is relaxed first; an equal-cost route relaxed
//   later does not replace it.
// Costs are summed in doubles: the grammars' float weights then add exactly, so routes of
// equal cost stay equal and the order above decides, not the rounding of a float sum, which
// changed with the cost of the text read before them.
std::optional<std::string> bestOutput(const Machine& m) {
    const auto n = m.states();
    if (n == 0) return std::nullopt;

    // Post-order by an explicit stack; processing order is its reverse.
    std::vector<int32_t> post;
    post.reserve(n);
    std::vector<char> visited(n, 0);
    std::vector<std::pair<int32_t, bool>> stack{{m.start, false}};
    while (!stack.empty()) {
        auto [s, finished] = stack.back();
        stack.pop_back();
        if (finished) {
            post.push_back(s);
            continue;
        }
        if (visited[std::size_t(s)]) continue;
        visited[std::size_t(s)] = 1;
        stack.emplace_back(s, true);
        for (uint32_t k = m.begin[std::size_t(s)]; k < m.begin[std::size_t(s) + 1]; ++k)
            if (!visited[std::size_t(m.arcs[k].nextstate)]) stack.emplace_back(m.arcs[k].nextstate, false);
    }

    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> dist(n, inf);
    std::vector<int32_t> predState(n, -1);
    std::vector<int32_t> predLabel(n, 0);
    dist[std::size_t(m.start)] = 0.0;
    for (auto it = post.rbegin(); it != post.rend(); ++it) {
        const auto s = std::size_t(*it);
        const double d = dist[s];
        if (!(d < inf)) continue;
        for (uint32_t k = m.begin[s]; k < m.begin[s + 1]; ++k) {
            const auto& arc = m.arcs[k];
            const double candidate = d + double(arc.weight);
            const auto to = std::size_t(arc.nextstate);
            if (candidate < dist[to]) {
                dist[to] = candidate;
                predState[to] = int32_t(s);
                predLabel[to] = arc.olabel;
            }
        }
    }

    int32_t best = -1;
    double bestTotal = inf;
    for (std::size_t s = 0; s < n; ++s) {
        const double fw = m.finals[s];
        if (!(fw < inf)) continue;
        const double total = dist[s] + fw;
        if (total < bestTotal) {
            bestTotal = total;
            best = int32_t(s);
        }
    }
    if (best < 0) return std::nullopt;

    std::string bytes;
    // A predecessor chain visits each state at most once: the machine is acyclic.
    std::size_t steps = 0;
    for (int32_t s = best; predState[std::size_t(s)] >= 0 && steps++ < n; s = predState[std::size_t(s)]) {
        if (predLabel[std::size_t(s)] != 0) bytes.push_back(char(predLabel[std::size_t(s)] & 0xFF));
    }
    std::string out(bytes.rbegin(), bytes.rend());
    if (out.empty()) return std::nullopt;
    return tolvek::text::sanitizeUtf8(out);
}

// The library's epsilon removal over its own machine.
std::optional<std::string> removeEpsilonsAndSearch(StdVectorFst& composed) {
    if (composed.NumStates() == 0 || composed.Start() == fst::kNoStateId) return std::nullopt;
    fst::RmEpsilon(&composed);
    if (composed.Properties(fst::kError, false)) return std::nullopt;
    const auto m = fromLibrary(composed);
    if (!m) return std::nullopt;
    return bestOutput(*m);
}

} // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    // A zero byte is an ε in the text machine, outside what the direct composition covers.
    if (text.find('\0') != std::string_view::npos) return applyThroughLibrary(grammar, text);
    const auto& g = grammar.impl();
    // The properties the library's composition would carry: epsilon removal picks its state
    // order from them.
    uint64_t props = g.composedProperties;
    if (text.empty()) props = fst::ComposeFst<StdArc>(textAcceptor(text), g.fst).Properties(fst::kCopyProperties, false);
    if (props & fst::kError) return std::nullopt;
    Machine composed;
    if (!composeTrimmed(g, text, &composed)) return std::nullopt;
    props |= fst::kExpanded | fst::kMutable; // what a vector machine copied from it adds
    // Compose's own trimming and the one applyThroughLibrary adds.
    for (int k = 0; k < 2; ++k) props = fst::DeleteStatesProperties(props) | fst::kAccessible | fst::kCoAccessible;
    if (auto removed = removeEpsilons(composed, (props & fst::kTopSorted) != 0)) return bestOutput(*removed);
    StdVectorFst f = toLibrary(composed, props);
    return removeEpsilonsAndSearch(f);
}

std::optional<std::string> applyThroughLibrary(const Grammar& grammar, std::string_view text) {
    StdVectorFst composed;
    fst::Compose(textAcceptor(text), grammar.impl().fst, &composed);
    if (composed.Properties(fst::kError, false)) return std::nullopt;
    fst::Connect(&composed);
    if (composed.Properties(fst::kError, false)) return std::nullopt;
    return removeEpsilonsAndSearch(composed);
}

} // namespace engine
} // namespace textnorm
