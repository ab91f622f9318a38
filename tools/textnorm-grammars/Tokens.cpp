#include "tools/textnorm-grammars/Tokens.h"

#include "tools/textnorm-grammars/GrammarTool.h"

#include <algorithm>
#include <map>

namespace textnorm::tool {

using fst::StdArc;
using StateId = StdArc::StateId;

Fst minus(const Fst& all, const Fst& remove) {
    Fst r = remove;
    fst::RmEpsilon(&r);
    Fst d;
    fst::Determinize(r, &d);
    fst::Minimize(&d);
    Fst a = all;
    fst::RmEpsilon(&a);
    fst::ArcSort(&a, fst::OLabelCompare<StdArc>());
    fst::ArcSort(&d, fst::ILabelCompare<StdArc>());
    Fst out;
    fst::Difference(a, d, &out);
    fst::Connect(&out);
    return out;
}

Fst oneOf(const std::vector<std::string>& chars) {
    std::vector<Fst> parts;
    for (const auto& c : chars) parts.push_back(accept(c));
    return alt(std::move(parts));
}

namespace {

const std::string kWhite = " \t\n\v\f\r";
const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const std::string kJoiners = ".,:/-";

// Edge kinds of a piece of text. At its start: a digit, a letter, a joiner before a digit,
// anything else; at its end: a digit, a letter, a digit before a joiner, anything else.
enum Edge { digitEdge, letterEdge, joinedEdge, otherEdge };
constexpr int kEdges = 4;

// Whether a piece whose end is `left` may stand right before one whose start is `right`,
// when at least one of them is a reading.
bool mayMeet(int left, int right) {
    const bool glued = (left == digitEdge || left == letterEdge) && (right == digitEdge || right == letterEdge);
    return !glued && !(left == digitEdge && right == joinedEdge) && !(left == joinedEdge && right == digitEdge);
}

struct Edges {
    Fst starts[kEdges], ends[kEdges];
};

Edges edgeFilters(const SentenceStyle& style) {
    std::vector<std::string> digitChars;
    for (char c = '0'; c <= '9'; ++c) digitChars.emplace_back(1, c);
    for (const auto& d : style.extraDigits) digitChars.push_back(d);
    const Fst digit = oneOf(digitChars);
    const Fst letter = anyOf(kLetters);
    const Fst joiner = anyOf(kJoiners);
    const Fst any = star(noneOf(""));
    const Fst some = plus(noneOf(""));
    Edges e;
    e.starts[digitEdge] = seq({digit, any});
    e.starts[letterEdge] = seq({letter, any});
    e.starts[joinedEdge] = seq({joiner, digit, any});
    e.starts[otherEdge] = minus(some, alt({e.starts[digitEdge], e.starts[letterEdge], e.starts[joinedEdge]}));
    e.ends[digitEdge] = seq({any, digit});
    e.ends[letterEdge] = seq({any, letter});
    e.ends[joinedEdge] = seq({any, digit, joiner});
    e.ends[otherEdge] = minus(some, alt({e.ends[digitEdge], e.ends[letterEdge], e.ends[joinedEdge]}));
    return e;
}

// Every byte read costs `w`.
Fst perByte(Fst f, float w) {
    for (fst::StateIterator<Fst> s(f); !s.Done(); s.Next())
        for (fst::MutableArcIterator<Fst> it(&f, s.Value()); !it.Done(); it.Next()) {
            StdArc arc = it.Value();
            if (arc.ilabel != 0) {
                arc.weight = StdArc::Weight(w);
                it.SetValue(arc);
            }
        }
    return f;
}

bool empty(const Fst& f) { return f.Start() == fst::kNoStateId || f.NumStates() == 0; }

// The edge kind of the text read so far, one byte at a time: states 0..3 are the edge kinds,
// the others stand inside a multi-byte digit character.
class EndTracker {
public:
    explicit EndTracker(const std::vector<std::string>& extraDigits) {
        for (const auto& d : extraDigits) {
            digits_.push_back(d);
            for (std::size_t n = 1; n < d.size(); ++n) {
                const std::string p = d.substr(0, n);
                if (std::find(prefixes_.begin(), prefixes_.end(), p) == prefixes_.end()) prefixes_.push_back(p);
            }
        }
    }

    int step(int t, int byte) const {
        const std::string s = (t < kEdges ? std::string() : prefixes_[std::size_t(t - kEdges)]) + char(byte);
        if (std::find(digits_.begin(), digits_.end(), s) != digits_.end()) return digitEdge;
        const auto p = std::find(prefixes_.begin(), prefixes_.end(), s);
        if (p != prefixes_.end()) return kEdges + int(p - prefixes_.begin());
        if (t >= kEdges) return otherEdge;
        if (byte >= '0' && byte <= '9') return digitEdge;
        if (kLetters.find(char(byte)) != std::string::npos) return letterEdge;
        if (kJoiners.find(char(byte)) != std::string::npos) return t == digitEdge ? joinedEdge : otherEdge;
        return otherEdge;
    }

    // `f` with each state split by the edge kind of the input read to reach it; `ends` gets the
    // edge kind of every state of the result.
    Fst split(const Fst& f, std::vector<int>* ends) const {
        Fst out;
        ends->clear();
        if (empty(f)) return out;
        std::map<std::pair<StateId, int>, StateId> ids;
        std::vector<std::pair<StateId, int>> work;
        auto id = [&](StateId q, int t) {
            auto [it, added] = ids.emplace(std::make_pair(q, t), out.NumStates());
            if (added) {
                out.AddState();
                out.SetFinal(it->second, f.Final(q));
                ends->push_back(t < kEdges ? t : otherEdge);
                work.emplace_back(q, t);
            }
            return it->second;
        };
        out.SetStart(id(f.Start(), otherEdge));
        while (!work.empty()) {
            const auto [q, t] = work.back();
            work.pop_back();
            const StateId from = ids.at({q, t});
            for (fst::ArcIterator<Fst> it(f, q); !it.Done(); it.Next()) {
                StdArc arc = it.Value();
                arc.nextstate = id(arc.nextstate, arc.ilabel == 0 ? t : step(t, arc.ilabel));
                out.AddArc(from, arc);
            }
        }
        return out;
    }

private:
    std::vector<std::string> digits_, prefixes_;
};

} // namespace

Fst sentence(const Fst& readings, const SentenceStyle& style) {
    const Edges edges = edgeFilters(style);
    // A plain byte costs more than a whole reading, so every reading the rule allows is taken,
    // and fewer, longer readings win over several short ones.
    const float plainByte = 1.0f, reading = 0.5f;
    const Fst text = plus(noneOf(kWhite));

    Fst words[kEdges][kEdges];
    for (int l = 0; l < kEdges; ++l)
        for (int r = 0; r < kEdges; ++r) {
            const Fst edgesOf = then(edges.starts[l], edges.ends[r]);
            Fst plain = compact(then(edgesOf, l == otherEdge && r == otherEdge ? minus(text, anyOf(kJoiners)) : text));
            if (!empty(plain)) words[l][r] = token(field("name", perByte(std::move(plain), plainByte)));
        }

    // A lone joiner between two readings ties them when both sides are digits ("3.14.15").
    const Fst loneJoiner = token(field("name", perByte(anyOf(kJoiners), plainByte)));

    // Per "a reading seen yet": at the start or after a blank; after a plain word ending in
    // each edge kind; after a reading ending in each edge kind; after a reading ending in a
    // digit and a lone joiner.
    Fst f;
    StateId open[2], afterWord[2][kEdges], afterReading[2][kEdges], joinerAfterDigit[2];
    for (int seen = 0; seen < 2; ++seen) {
        open[seen] = f.AddState();
        joinerAfterDigit[seen] = f.AddState();
        for (int e = 0; e < kEdges; ++e) {
            afterWord[seen][e] = f.AddState();
            afterReading[seen][e] = f.AddState();
        }
    }
    f.SetStart(open[0]);
    for (int seen = 0; seen < 2; ++seen) {
        std::vector<StateId> all{open[seen], joinerAfterDigit[seen]};
        for (int e = 0; e < kEdges; ++e) {
            all.push_back(afterWord[seen][e]);
            all.push_back(afterReading[seen][e]);
        }
        if (style.keepBlanks) {
            attach(f, token(field("name", anyOf(kWhite))), all, open[seen], 0.0f);
        } else {
            for (StateId s : all)
                for (char c : kWhite) f.AddArc(s, StdArc(c, 0, StdArc::Weight::One(), open[seen]));
        }
        if (seen) {
            for (StateId s : all) f.SetFinal(s, StdArc::Weight::One());
        }
        // Plain words stand after a blank or a reading, never after another plain word.
        for (int l = 0; l < kEdges; ++l)
            for (int r = 0; r < kEdges; ++r) {
                std::vector<StateId> from{open[seen]};
                for (int e = 0; e < kEdges; ++e)
                    if (mayMeet(e, l)) from.push_back(afterReading[seen][e]);
                if (!empty(words[l][r])) attach(f, words[l][r], from, afterWord[seen][r], 0.0f);
            }
        std::vector<StateId> from{open[seen]};
        for (int e = 0; e < kEdges; ++e)
            if (e != digitEdge) from.push_back(afterReading[seen][e]);
        attach(f, loneJoiner, from, afterWord[seen][otherEdge], 0.0f);
        attach(f, loneJoiner, {afterReading[seen][digitEdge]}, joinerAfterDigit[seen], 0.0f);
    }
    // Readings stand only after a blank, at the start, or after a piece whose edge is of no kind:
    // stricter than the rule (a sign after a digit, "5₹3", stays as written), and it keeps a
    // single copy of the readings.
    const EndTracker tracker(style.extraDigits);
    std::vector<StateId> from;
    for (int seen = 0; seen < 2; ++seen) {
        from.push_back(open[seen]);
        from.push_back(afterWord[seen][otherEdge]);
        from.push_back(afterReading[seen][otherEdge]);
    }
    std::vector<int> ends;
    const Fst tracked = tracker.split(readings, &ends);
    std::vector<StateId> to;
    for (int k = 0; k < kEdges; ++k) to.push_back(afterReading[1][k]);
    attachRouted(f, tracked, ends, from, to, reading);
    return f;
}

Fst fourDigitGroups(const std::function<Fst(const char*)>& head, const std::function<Fst(const char*)>& later, const std::string& zero,
                    const std::vector<const char*>& units) {
    std::vector<Fst> forms{cross("0", zero)};
    for (std::size_t lower = 0; lower < units.size(); ++lower) {
        std::vector<Fst> parts{head(units[lower])};
        for (std::size_t g = lower; g-- > 0;) parts.push_back(later(units[g]));
        forms.push_back(seq(std::move(parts)));
    }
    return alt(std::move(forms));
}

Fst withThousandsCommas(const Fst& plain) {
    const Fst d = anyOf("0123456789");
    // "12,345,678": a head of one to three digits, then groups of three after commas.
    Fst commas = seq({anyOf("123456789"), opt(d), opt(d), plus(seq({del(","), d, d, d}))});
    return alt({plain, compact(then(commas, plain))});
}

Fst smallNumbers(int from, int to, bool padded, const std::function<std::string(int)>& spell) {
    Pairs pairs;
    for (int n = from; n <= to; ++n) {
        pairs.emplace_back(std::to_string(n), spell(n));
        if (padded && n < 10) pairs.emplace_back("0" + std::to_string(n), spell(n));
    }
    return rewrites(pairs);
}

Fst unitsField(const std::vector<WrittenUnit>& units, bool spacedOnly) {
    Pairs pairs;
    for (const auto& u : units)
        if (!spacedOnly || u.spaced) pairs.emplace_back(u.written, u.spoken);
    return field("units", rewrites(pairs));
}

Fst unitAfterNumber(const std::vector<WrittenUnit>& units) {
    return alt({unitsField(units, false), seq({plus(del(" ")), unitsField(units, true)})});
}

Fst tagBlanks() { return star(del(" ")); }

Fst said(const std::string& name, Fst say) {
    return seq({del(name), del(":"), tagBlanks(), del("\""), std::move(say), del("\""), tagBlanks()});
}

Fst fieldValue() { return star(noneOf("\"")); }

Fst copied(const std::string& name) { return said(name, fieldValue()); }

Fst saidBlock(const std::string& name, Fst inner) {
    return seq({del(name), tagBlanks(), del("{"), tagBlanks(), std::move(inner), del("}"), tagBlanks()});
}

Fst spokenToken(Fst inner) {
    Fst f = seq({tagBlanks(), saidBlock("tokens", alt({said("name", star(noneOf(""))), std::move(inner)}))});
    fst::RmEpsilon(&f);
    return f;
}

std::vector<uint8_t> finish(Fst f) {
    fst::ArcSort(&f, fst::ILabelCompare<StdArc>());
    return writeBinary(f);
}

} // namespace textnorm::tool
