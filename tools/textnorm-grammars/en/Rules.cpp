/*
 * Builds small machines that read and write single bytes, and joins them into the larger ones the
 * token grammars need. Literal text starts in cross and byte classes in byteSet; alt, seq and the
 * closures combine them, and then chains two machines so that one reads what the other writes.
 * These return a new machine and leave shared pieces reusable, while attach and attachRouted
 * change the host they are given. The string functions at the end spell numbers for rewrite
 * tables, as the money and ordinal rules do.
 */
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

using fst::StdArc;
using StateId = StdArc::StateId;

// Pairs the bytes by position and pads the shorter side with epsilon at its end: "1" to "one"
// becomes the arcs 1:o, 0:n, 0:e. Two empty strings give a single state that is both start and
// final, which is how accept("") matches nothing at no cost.
Fst cross(const std::string& in, const std::string& out) {
    Fst f;
    StateId s = f.AddState();
    f.SetStart(s);
    for (std::size_t i = 0; i < std::max(in.size(), out.size()); ++i) {
        StateId n = f.AddState();
        // Without the unsigned cast, UTF-8 bytes above 127 would become negative labels where char
        // is signed; the first byte of "°" has to be 194.
        int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
        int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        f.AddArc(s, StdArc(il, ol, StdArc::Weight::One(), n));
        s = n;
    }
    f.SetFinal(s, StdArc::Weight::One());
    return f;
}

Fst accept(const std::string& s) { return cross(s, s); }

namespace {
Fst byteSet(const std::string& bytes, bool complement) {
    Fst f;
    StateId a = f.AddState(), b = f.AddState();
    f.SetStart(a);
    f.SetFinal(b, StdArc::Weight::One());
    // Starts at 1 because label 0 means epsilon, so a zero byte can never be matched.
    for (int c = 1; c < 256; ++c) {
        bool in = bytes.find(char(c)) != std::string::npos;
        if (in != complement) f.AddArc(a, StdArc(c, c, StdArc::Weight::One(), b));
    }
    return f;
}
} // namespace

Fst anyOf(const std::string& bytes) { return byteSet(bytes, false); }
Fst noneOf(const std::string& bytes) { return byteSet(bytes, true); }

Fst rewrites(const Pairs& pairs) {
    std::vector<Fst> parts;
    for (const auto& [in, out] : pairs) parts.push_back(cross(in, out));
    return alt(std::move(parts));
}

Fst alt(std::vector<Fst> parts) {
    // At least one part is required: at(0) throws on an empty list, and so does rewrites when it
    // has no pairs.
    Fst f = std::move(parts.at(0));
    // The library's union reserves room for exactly the states it adds, so a union of
    // thousands of rewrites would copy the growing state table once per part.
    StdArc::StateId total = f.NumStates() + 1;
    for (std::size_t i = 1; i < parts.size(); ++i) total += parts[i].NumStates();
    f.ReserveStates(total);
    for (std::size_t i = 1; i < parts.size(); ++i) fst::Union(&f, parts[i]);
    return f;
}

Fst seq(std::vector<Fst> parts) {
    Fst f = std::move(parts.at(0));
    for (std::size_t i = 1; i < parts.size(); ++i) fst::Concat(&f, parts[i]);
    return f;
}

Fst star(Fst f) {
    fst::Closure(&f, fst::CLOSURE_STAR);
    return f;
}

Fst plus(Fst f) {
    fst::Closure(&f, fst::CLOSURE_PLUS);
    return f;
}

Fst opt(Fst f) { return alt({std::move(f), accept("")}); }

// The optional copies are nested, not placed side by side: 3 to 5 times gives f f f (f (f)?)?, so
// each count has one path rather than several equal ones.
Fst repeat(const Fst& f, int from, int to) {
    std::vector<Fst> parts{accept("")};
    for (int i = 0; i < from; ++i) parts.push_back(f);
    Fst tail = accept("");
    for (int i = from; i < to; ++i) tail = opt(seq({f, std::move(tail)}));
    parts.push_back(std::move(tail));
    return seq(std::move(parts));
}

// Adds the weight on final states only, so a match pays it once however long it is. Tropical
// weights add up and the lowest total wins, so a positive value makes a reading less preferred.
Fst weighted(Fst f, float w) {
    for (fst::StateIterator<Fst> it(f); !it.Done(); it.Next()) {
        auto final = f.Final(it.Value());
        if (final != StdArc::Weight::Zero()) f.SetFinal(it.Value(), fst::Times(final, StdArc::Weight(w)));
    }
    return f;
}

// Composition matches the output labels of the first with the input labels of the second, hence
// the two sort orders, done on copies. If nothing matches, the result has no start state, a case
// attachRouted checks for.
Fst then(const Fst& first, const Fst& second) {
    Fst a = first, b = second;
    fst::ArcSort(&a, fst::OLabelCompare<StdArc>());
    fst::ArcSort(&b, fst::ILabelCompare<StdArc>());
    Fst out;
    fst::Compose(a, b, &out);
    fst::Connect(&out);
    return out;
}

Fst compact(Fst f) {
    // Folding input, output and weight into one label makes the machine a plain acceptor, which
    // can be determinised even where one input has several outputs. Decoding needs this same
    // encoder, since it holds the table of triples.
    fst::EncodeMapper<StdArc> encoder(fst::kEncodeLabels | fst::kEncodeWeights, fst::ENCODE);
    fst::Encode(&f, &encoder);
    fst::RmEpsilon(&f);
    Fst deterministic;
    fst::Determinize(f, &deterministic);
    fst::Minimize(&deterministic);
    fst::Decode(&deterministic, encoder);
    return deterministic;
}

// The filter must copy its input unchanged, because the machine reads the filter's output. Any
// weight in the filter is added to the result.
Fst restrictInput(const Fst& filter, const Fst& machine) { return then(filter, machine); }

// The closing blank lets fields and blocks follow one another directly. A joinable "1kg" comes out
// as: tokens { measure { cardinal { integer: "one" } units: "kilogram" preserve_order: true } }
Fst field(const std::string& name, Fst value) { return seq({ins(name + ": \""), std::move(value), ins("\" ")}); }

Fst block(const std::string& name, Fst inner) { return seq({ins(name + " { "), std::move(inner), ins("} ")}); }

Fst token(Fst inner) { return block("tokens", std::move(inner)); }

Fst preserveOrder() { return ins("preserve_order: true "); }

void attach(Fst& host, const Fst& sub, const std::vector<StateId>& from, StateId to, float w) {
    attachRouted(host, sub, std::vector<int>(static_cast<std::size_t>(sub.NumStates()), 0), from, {to}, w);
}

// The host gets one copy of the sub-machine however many states enter it, so an exit cannot tell
// which entry was used. The sub-machine must not be the host itself, since the loops run up to its
// state count while the host grows.
void attachRouted(Fst& host, const Fst& sub, const std::vector<int>& ends, const std::vector<StateId>& from,
                  const std::vector<StateId>& to, float w) {
    if (sub.Start() == fst::kNoStateId || sub.NumStates() == 0 || from.empty()) return;
    // Copied states go after the existing ones, so with 10 host states, state 2 of the sub-machine
    // becomes 12.
    const StateId offset = host.NumStates();
    host.ReserveStates(offset + sub.NumStates());
    for (StateId s = 0; s < sub.NumStates(); ++s) host.AddState();
    for (StateId s = 0; s < sub.NumStates(); ++s) {
        for (fst::ArcIterator<Fst> it(sub, s); !it.Done(); it.Next()) {
            StdArc arc = it.Value();
            arc.nextstate += offset;
            host.AddArc(s + offset, arc);
        }
        // The final weight moves onto an epsilon arc and the copied state is not final in the
        // host, so a path must go on through its target.
        if (sub.Final(s) != StdArc::Weight::Zero())
            host.AddArc(s + offset, StdArc(0, 0, sub.Final(s), to[std::size_t(ends[std::size_t(s)])]));
    }
    for (StateId f : from) host.AddArc(f, StdArc(0, 0, StdArc::Weight(w), sub.Start() + offset));
}

namespace {
const char* const kSmall[] = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                              "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                              "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
} // namespace

std::string spell(int n) {
    if (n < 20) return kSmall[n];
    // The first two entries of kTens are never read, as numbers below 20 have already returned.
    if (n < 100) return std::string(kTens[n / 10]) + (n % 10 ? std::string(" ") + kSmall[n % 10] : "");
    return std::string(kSmall[n / 100]) + " hundred" + (n % 100 ? " " + spell(n % 100) : "");
}

std::string spellWhole(uint64_t n) {
    static const char* const scales[] = {"", " thousand", " million", " billion", " trillion", " quadrillion"};
    if (n == 0) return "zero";
    std::string out;
    // Takes groups of three digits from the highest down and skips empty ones: 1,002,000 gives
    // "one million", then "two thousand", then nothing. From 10^18 on, the higher digits would be
    // dropped.
    for (int g = 5; g >= 0; --g) {
        uint64_t unit = 1;
        for (int k = 0; k < g; ++k) unit *= 1000;
        const int group = int(n / unit % 1000);
        if (group == 0) continue;
        out += (out.empty() ? "" : " ") + spell(group) + scales[g];
    }
    return out;
}

std::string yearText(int n) {
    // A year in the first ten of its thousand is said as a number: "one thousand five", never
    // "ten oh five"; "three thousand", never "thirty hundred".
    if (n < 1000 || n > 9999 || n % 1000 < 10) return spellWhole(uint64_t(n));
    // 1900 gives "nineteen hundred", 1905 "nineteen oh five" and 2010 "twenty ten", while 2005 has
    // already returned as "two thousand five".
    const int hi = n / 100, lo = n % 100;
    if (lo == 0) return spell(hi) + " hundred";
    if (lo < 10) return spell(hi) + " oh " + spell(lo);
    return spell(hi) + " " + spell(lo);
}

std::string pluralOf(const std::string& words) {
    if (!words.empty() && words.back() == 'y') return words.substr(0, words.size() - 1) + "ies";
    return words + "s";
}

std::string ordinalOf(const std::string& spelled) {
    const auto cut = spelled.rfind(' ');
    const std::string head = cut == std::string::npos ? "" : spelled.substr(0, cut + 1);
    const std::string last = cut == std::string::npos ? spelled : spelled.substr(cut + 1);
    static const Pairs irregular = {{"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
                                    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    // Must come before the general endings, or "twelve" would become "twelveth". The word must not
    // be empty, because its last letter is read next.
    for (const auto& [word, ordinal] : irregular)
        if (last == word) return head + ordinal;
    if (last.back() == 'y') return head + last.substr(0, last.size() - 1) + "ieth";
    return head + last + "th";
}

// Needs at least one blank; callers that also allow a glued unit wrap it in opt.
Fst spaceBetween() { return plus(alt({del(" "), del("\u00A0"), del("\u202F"), del("\u2009")})); }

// Names are singular because they follow "per". The leading blank is left to the caller: measure
// units insert one, while money puts the text in a field of its own.
Fst perUnit() {
    return seq({del("/"), ins("per "),
                rewrites({{"s", "second"},
                          {"sec", "second"},
                          {"h", "hour"},
                          {"hr", "hour"},
                          {"min", "minute"},
                          {"day", "day"},
                          {"d", "day"},
                          {"week", "week"},
                          {"wk", "week"},
                          {"month", "month"},
                          {"mo", "month"},
                          {"year", "year"},
                          {"yr", "year"},
                          {"kg", "kilogram"},
                          {"g", "gram"},
                          {"lb", "pound"},
                          {"oz", "ounce"},
                          {"m", "meter"},
                          {"km", "kilometer"},
                          {"mi", "mile"},
                          {"ft", "foot"},
                          {"l", "liter"},
                          {"L", "liter"},
                          {"gal", "gallon"},
                          {"person", "person"},
                          {"night", "night"},
                          {"m\u00B2", "square meter"},
                          {"sq ft", "square foot"}})});
}

std::string twoDigits(int n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); }

} // namespace textnorm::tool::en
