#include "speech/textnorm/Grammar.h"

#include "platform/text/Utf8.h"

#include <fst/fstlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace textnorm {

struct Grammar::Impl {
    fst::StdVectorFst fst;
};

Grammar::Grammar(const FstData &data) : impl_(std::make_unique<Impl>()) {
    auto &f = impl_->fst;
    f.ReserveStates(fst::StdArc::StateId(data.states.size()));
    for (std::size_t s = 0; s < data.states.size(); ++s) f.AddState();
    if (data.start >= 0) f.SetStart(fst::StdArc::StateId(data.start));
    for (std::size_t s = 0; s < data.states.size(); ++s) {
        const auto &state = data.states[s];
        auto id = fst::StdArc::StateId(s);
        f.ReserveArcs(id, state.arcs.size());
        for (const auto &a : state.arcs) f.AddArc(id, fst::StdArc(a.ilabel, a.olabel, a.weight, a.nextstate));
        f.SetFinal(id, state.final);
    }
}

Grammar::~Grammar() = default;

std::optional<std::string> gunzip(const uint8_t *bytes, std::size_t size) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    z.next_in = const_cast<Bytef *>(bytes);
    std::size_t remaining = size;
    int rc = Z_OK;
    char buffer[1 << 16];
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            uInt chunk = uInt(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
            z.avail_in = chunk;
            remaining -= chunk;
        }
        z.next_out = reinterpret_cast<Bytef *>(buffer);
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
[[noreturn]] void stop(const char *message) {
    std::fprintf(stderr, "textnorm: %s\n", message);
    std::fflush(stderr);
    std::abort();
}
} // namespace

std::unique_ptr<Grammar> load_gz(const uint8_t *bytes, std::size_t size) {
    auto unpacked = gunzip(bytes, size);
    if (!unpacked) stop("bundled grammar is valid gzip");
    auto parsed = parseFstBinary(reinterpret_cast<const uint8_t *>(unpacked->data()), unpacked->size());
    if (!parsed.ok()) stop("bundled grammar is valid OpenFST binary");
    return std::make_unique<Grammar>(parsed.fst);
}

namespace engine {

using fst::StdArc;
using fst::StdVectorFst;
using StateId = StdArc::StateId;

// Ties follow from OpenFST 1.7.9's numbering and arc order, pinned by the tests:
// - Compose numbers the states in the order it reaches them, following the grammar's arcs in
//   their stored order; Connect keeps that relative order. Of two final states with equal
//   totals the lower number wins, so the one reached through the earlier-listed arc.
// - RmEpsilon rebuilds each state's arc list, leaving it in reverse of the grammar's order.
//   The search pushes destinations in that order, so the route of the last-listed grammar
//   arc finishes last in the post-order and is relaxed first; an equal-cost route relaxed
//   later does not replace it.
std::optional<std::string> apply(const Grammar &grammar, std::string_view text) {
    StdVectorFst acceptor;
    StateId prev = acceptor.AddState();
    acceptor.SetStart(prev);
    for (unsigned char b : text) {
        StateId next = acceptor.AddState();
        acceptor.AddArc(prev, StdArc(b, b, StdArc::Weight::One(), next));
        prev = next;
    }
    acceptor.SetFinal(prev, StdArc::Weight::One());

    StdVectorFst composed;
    fst::Compose(acceptor, grammar.impl().fst, &composed);
    if (composed.Properties(fst::kError, false)) return std::nullopt;
    fst::Connect(&composed);
    if (composed.Properties(fst::kError, false)) return std::nullopt;
    if (composed.NumStates() == 0 || composed.Start() == fst::kNoStateId) return std::nullopt;
    fst::RmEpsilon(&composed);
    if (composed.Properties(fst::kError, false)) return std::nullopt;
    if (composed.NumStates() == 0 || composed.Start() == fst::kNoStateId) return std::nullopt;

    const auto n = std::size_t(composed.NumStates());
    const StateId start = composed.Start();

    // Post-order by an explicit stack; processing order is its reverse.
    std::vector<StateId> post;
    post.reserve(n);
    std::vector<char> visited(n, 0);
    std::vector<std::pair<StateId, bool>> stack{{start, false}};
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
        for (fst::ArcIterator<StdVectorFst> it(composed, s); !it.Done(); it.Next()) {
            const auto &arc = it.Value();
            if (!visited[std::size_t(arc.nextstate)]) stack.emplace_back(arc.nextstate, false);
        }
    }

    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> dist(n, inf);
    std::vector<StateId> predState(n, fst::kNoStateId);
    std::vector<int32_t> predLabel(n, 0);
    dist[std::size_t(start)] = 0.0f;
    for (auto it = post.rbegin(); it != post.rend(); ++it) {
        StateId s = *it;
        float d = dist[std::size_t(s)];
        if (!(d < inf)) continue;
        for (fst::ArcIterator<StdVectorFst> a(composed, s); !a.Done(); a.Next()) {
            const auto &arc = a.Value();
            float candidate = d + arc.weight.Value();
            auto to = std::size_t(arc.nextstate);
            if (candidate < dist[to]) {
                dist[to] = candidate;
                predState[to] = s;
                predLabel[to] = arc.olabel;
            }
        }
    }

    StateId best = fst::kNoStateId;
    float bestTotal = inf;
    for (std::size_t s = 0; s < n; ++s) {
        float fw = composed.Final(StateId(s)).Value();
        if (!(fw < inf)) continue;
        float total = dist[s] + fw;
        if (total < bestTotal) {
            bestTotal = total;
            best = StateId(s);
        }
    }
    if (best == fst::kNoStateId) return std::nullopt;

    std::string bytes;
    // A predecessor chain visits each state at most once: the machine is acyclic.
    std::size_t steps = 0;
    for (StateId s = best; predState[std::size_t(s)] != fst::kNoStateId && steps++ < n; s = predState[std::size_t(s)]) {
        if (predLabel[std::size_t(s)] != 0) bytes.push_back(char(predLabel[std::size_t(s)] & 0xFF));
    }
    std::string out(bytes.rbegin(), bytes.rend());
    if (out.empty()) return std::nullopt;
    return tolvek::text::sanitizeUtf8(out);
}

} // namespace engine
} // namespace textnorm
