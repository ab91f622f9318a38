#include "tools/textnorm-grammars/Tokens.h"

#include "tools/textnorm-grammars/GrammarTool.h"

#include "platform/text/Utf8.h"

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

// One UTF-8 sequence per path: the byte range of each position.
using ByteRanges = std::vector<std::pair<unsigned char, unsigned char>>;

// Splits [lo, hi] until each piece is one range of bytes per position: first where the
// encoded length changes, then where a continuation byte would not run over its whole span.
void utf8Ranges(char32_t lo, char32_t hi, std::vector<ByteRanges>* out) {
    if (lo > hi) return;
    if (lo <= 0xDFFF && hi >= 0xD800) { // surrogates are no characters
        if (lo < 0xD800) utf8Ranges(lo, 0xD7FF, out);
        if (hi > 0xDFFF) utf8Ranges(0xE000, hi, out);
        return;
    }
    for (char32_t max : {char32_t(0x7F), char32_t(0x7FF), char32_t(0xFFFF)})
        if (lo <= max && max < hi) {
            utf8Ranges(lo, max, out);
            utf8Ranges(max + 1, hi, out);
            return;
        }
    for (int i = 1; i < 4; ++i) {
        const char32_t m = (char32_t(1) << (6 * i)) - 1;
        if ((lo & ~m) == (hi & ~m)) continue;
        if ((lo & m) != 0) {
            utf8Ranges(lo, lo | m, out);
            utf8Ranges((lo | m) + 1, hi, out);
            return;
        }
        if ((hi & m) != m) {
            utf8Ranges(lo, (hi & ~m) - 1, out);
            utf8Ranges(hi & ~m, hi, out);
            return;
        }
    }
    std::string a, b;
    tolvek::text::appendUtf8(a, lo);
    tolvek::text::appendUtf8(b, hi);
    ByteRanges r;
    for (std::size_t i = 0; i < a.size(); ++i) r.emplace_back(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
    out->push_back(std::move(r));
}

const std::string kWhite = " \t\n\v\f\r";
// Marks that tie two digits into one written run.
const std::string kJoiners = ".,:/-'";
// The joiners that are punctuation when no digit stands on their far side; "/" and "-" are
// symbols then, so "5km/h" or "5-a" stay one run. A "." glues on its left too: ".5" and
// "a.5" stay as written, while "5." ends a sentence.
const std::string kPunctuationJoiners = ".,:'";
const std::string kCommaLike = ",:'";

// Characters a reading may touch besides the style's letters: blanks and punctuation.
const std::vector<CodePoints>& separatingMarks() {
    static const std::vector<CodePoints> marks = {
        {0x09, 0x0D},     {0x20, 0x22},     {0x27, 0x29},     {0x2C, 0x2C},     {0x2E, 0x2E},     {0x3A, 0x3B},     {0x3F, 0x3F},
        {0x5B, 0x5B},     {0x5D, 0x5D},     {0x60, 0x60},     {0x7B, 0x7B},     {0x7D, 0x7D},     {0xA0, 0xA1},     {0xAB, 0xAB},
        {0xB7, 0xB7},     {0xBB, 0xBB},     {0xBF, 0xBF},     {0x0964, 0x0965}, {0x2000, 0x200A}, {0x2010, 0x2027}, {0x2028, 0x202F},
        {0x2039, 0x203A}, {0x205F, 0x205F}, {0x3000, 0x3003}, {0x3005, 0x3011}, {0x3014, 0x301F}, {0x3030, 0x3030}, {0xFE10, 0xFE19},
        {0xFE30, 0xFE52}, {0xFE54, 0xFE57}, {0xFE59, 0xFE5E}, {0xFF01, 0xFF02}, {0xFF07, 0xFF09}, {0xFF0C, 0xFF0C}, {0xFF0E, 0xFF0E},
        {0xFF1A, 0xFF1B}, {0xFF1F, 0xFF1F}, {0xFF3B, 0xFF3B}, {0xFF3D, 0xFF3D}, {0xFF5B, 0xFF5B}, {0xFF5D, 0xFF65},
    };
    return marks;
}

bool within(const std::vector<CodePoints>& ranges, char32_t c) {
    for (const auto& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// Edge kinds of the end of a reading: a digit, a character that glues to a number, a digit
// before a joiner, anything else (blanks, punctuation, separating letters).
enum Edge { digitEdge, glueEdge, joinedEdge, otherEdge };
constexpr int kEdges = 4;

// A plain word beside a reading must have a separating character on the reading's side: its
// filters tell only that. They are left non-deterministic: made deterministic, a filter that
// tells the class of a word's last character follows every byte of the word, and the grammar
// grows threefold.
struct WordEdges {
    Fst separatedStart, separatedEnd, gluedEnd;
};

WordEdges edgeFilters(const SentenceStyle& style) {
    std::vector<std::string> digitChars;
    for (char c = '0'; c <= '9'; ++c) digitChars.emplace_back(1, c);
    for (const auto& d : style.extraDigits) digitChars.push_back(d);
    const Fst digit = oneOf(digitChars);
    std::vector<CodePoints> separating = separatingMarks();
    separating.insert(separating.end(), style.separatingLetters.begin(), style.separatingLetters.end());
    const Fst nonDigit = minus(charsIn({{0x01, 0x10FFFF}}), digit);
    const Fst joiner = anyOf(kJoiners);
    std::string glueJoiners;
    for (char c : kJoiners)
        if (kPunctuationJoiners.find(c) == std::string::npos) glueJoiners += c;
    const Fst separatingChar = minus(charsIn(separating), joiner);
    const Fst glueChar = minus(nonDigit, alt({charsIn(separating), joiner}));
    const Fst any = star(noneOf(""));
    WordEdges e;
    // A ",", ":" or "'" separates unless a digit stands on its far side; a "." at the start of a
    // word only before a separating character or nothing, and at its end never.
    const Fst afterDot = alt({separatingChar, anyOf(kPunctuationJoiners)});
    e.separatedStart = alt({seq({separatingChar, any}), seq({anyOf(kCommaLike), opt(seq({nonDigit, any}))}),
                            seq({accept("."), opt(seq({afterDot, any}))})});
    e.separatedEnd = alt({seq({any, separatingChar}), seq({opt(seq({any, nonDigit})), anyOf(kCommaLike)})});
    e.gluedEnd = alt({seq({any, alt({digit, glueChar, anyOf(glueJoiners + ".")})}), seq({any, digit, anyOf(kCommaLike)})});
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

std::size_t utf8Length(unsigned char lead) { return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

char32_t decode(const std::string& s) {
    const auto b = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(s[i])); };
    switch (s.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// The edge kind of the text read so far, one byte at a time, as the edge filters above see
// it: states 0..3 are the edge kinds, the others stand inside a character of several bytes.
class EndTracker {
public:
    explicit EndTracker(const SentenceStyle& style) : digits_(style.extraDigits), separating_(separatingMarks()) {
        separating_.insert(separating_.end(), style.separatingLetters.begin(), style.separatingLetters.end());
    }

    int step(int t, int byte) {
        const std::string s = (t < kEdges ? std::string() : prefixes_[std::size_t(t - kEdges)]) + char(byte);
        if (s.size() < utf8Length(static_cast<unsigned char>(s[0]))) {
            const auto p = std::find(prefixes_.begin(), prefixes_.end(), s);
            if (p != prefixes_.end()) return kEdges + int(p - prefixes_.begin());
            prefixes_.push_back(s);
            return kEdges + int(prefixes_.size()) - 1;
        }
        if (s.size() == 1 && byte >= '0' && byte <= '9') return digitEdge;
        if (std::find(digits_.begin(), digits_.end(), s) != digits_.end()) return digitEdge;
        if (s.size() == 1 && kJoiners.find(char(byte)) != std::string::npos) {
            if (t == digitEdge) return joinedEdge;
            return kCommaLike.find(char(byte)) != std::string::npos ? otherEdge : glueEdge;
        }
        return within(separating_, decode(s)) ? otherEdge : glueEdge;
    }

    // `f` with each state split by the edge kind of the input read to reach it; `ends` gets the
    // edge kind of every state of the result.
    Fst split(const Fst& f, std::vector<int>* ends) {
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
    std::vector<CodePoints> separating_;
};

} // namespace

Fst charsIn(const std::vector<CodePoints>& ranges) {
    std::vector<ByteRanges> paths;
    for (const auto& r : ranges) utf8Ranges(r.first, r.last, &paths);
    Fst f;
    const StateId start = f.AddState(), end = f.AddState();
    f.SetStart(start);
    f.SetFinal(end, StdArc::Weight::One());
    for (const auto& path : paths) {
        StateId at = start;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const StateId next = i + 1 == path.size() ? end : f.AddState();
            for (int b = path[i].first; b <= path[i].second; ++b) f.AddArc(at, StdArc(b, b, StdArc::Weight::One(), next));
            at = next;
        }
    }
    return compact(std::move(f));
}

const std::vector<CodePoints>& eastAsianLetters() {
    static const std::vector<CodePoints> letters = {
        {0x1100, 0x11FF}, {0x2E80, 0x2FDF}, {0x3040, 0x30FF}, {0x3100, 0x31FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA960, 0xA97F}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF66, 0xFF9F}, {0x20000, 0x3134F},
    };
    return letters;
}

Fst sentence(const Fst& readings, const SentenceStyle& style) {
    const WordEdges edges = edgeFilters(style);
    // A plain byte costs more than a whole reading, so every reading the rule allows is taken,
    // and fewer, longer readings win over several short ones.
    const float plainByte = 1.0f, reading = 0.5f;
    const Fst text = plus(noneOf(kWhite));
    // A lone "." "," ":" or "'" is a word of its own kind (below).
    const Fst wordText = minus(text, anyOf(kPunctuationJoiners));

    // Plain words by [starts with a separating character][ends with one].
    Fst words[2][2];
    for (int separatedStart = 0; separatedStart < 2; ++separatedStart)
        for (int separatedEnd = 0; separatedEnd < 2; ++separatedEnd) {
            Fst plain = then(separatedEnd ? edges.separatedEnd : edges.gluedEnd, wordText);
            if (separatedStart) plain = then(edges.separatedStart, plain);
            words[separatedStart][separatedEnd] = token(field("name", perByte(std::move(plain), plainByte)));
        }

    // A lone "." "," ":" or "'" between two readings ties them when both sides are digits
    // ("3.14.15"); a lone "/" or "-" glues like any other symbol, and so does a lone "." before
    // a reading.
    const Fst loneComma = token(field("name", perByte(anyOf(kCommaLike), plainByte)));
    const Fst loneDot = token(field("name", perByte(accept("."), plainByte)));

    // Per "a reading seen yet": at the start or after a blank; after a plain word ending in a
    // separating character or not; after a reading ending in each edge kind; after a reading
    // ending in a digit and a lone joiner.
    Fst f;
    StateId open[2], afterWord[2][2], afterReading[2][kEdges], joinerAfterDigit[2];
    for (int seen = 0; seen < 2; ++seen) {
        open[seen] = f.AddState();
        joinerAfterDigit[seen] = f.AddState();
        for (int separated = 0; separated < 2; ++separated) afterWord[seen][separated] = f.AddState();
        for (int e = 0; e < kEdges; ++e) afterReading[seen][e] = f.AddState();
    }
    f.SetStart(open[0]);
    for (int seen = 0; seen < 2; ++seen) {
        std::vector<StateId> all{open[seen], joinerAfterDigit[seen], afterWord[seen][0], afterWord[seen][1]};
        for (int e = 0; e < kEdges; ++e) all.push_back(afterReading[seen][e]);
        if (style.keepBlanks) {
            attach(f, token(field("name", anyOf(kWhite))), all, open[seen], 0.0f);
        } else {
            for (StateId s : all)
                for (char c : kWhite) f.AddArc(s, StdArc(c, 0, StdArc::Weight::One(), open[seen]));
        }
        if (seen) {
            for (StateId s : all) f.SetFinal(s, StdArc::Weight::One());
        }
        // Plain words stand after a blank or a reading, never after another plain word; right
        // after a reading that does not end in a separating character, only one that starts
        // with one.
        for (int separatedEnd = 0; separatedEnd < 2; ++separatedEnd) {
            attach(f, words[0][separatedEnd], {open[seen], afterReading[seen][otherEdge]}, afterWord[seen][separatedEnd], 0.0f);
            std::vector<StateId> from;
            for (int e = 0; e < kEdges; ++e)
                if (e != otherEdge) from.push_back(afterReading[seen][e]);
            attach(f, words[1][separatedEnd], from, afterWord[seen][separatedEnd], 0.0f);
        }
        std::vector<StateId> from{open[seen]};
        for (int e = 0; e < kEdges; ++e)
            if (e != digitEdge) from.push_back(afterReading[seen][e]);
        attach(f, loneComma, from, afterWord[seen][1], 0.0f);
        attach(f, loneDot, from, afterWord[seen][0], 0.0f);
        attach(f, loneComma, {afterReading[seen][digitEdge]}, joinerAfterDigit[seen], 0.0f);
        attach(f, loneDot, {afterReading[seen][digitEdge]}, joinerAfterDigit[seen], 0.0f);
    }
    // Readings stand only after a blank, at the start, or after a piece ending in a separating
    // character, whatever they start with: it keeps a single copy of the readings.
    EndTracker tracker(style);
    std::vector<StateId> from;
    for (int seen = 0; seen < 2; ++seen) {
        from.push_back(open[seen]);
        from.push_back(afterWord[seen][1]);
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
