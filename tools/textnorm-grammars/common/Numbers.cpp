// Written-to-spoken tables and whole numbers read group by group.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

using fst::StdArc;
using StateId = StdArc::StateId;

// Copies bytes; drops blanks at either end and keeps one blank between words.
Fst collapseBlanks() {
    Fst f;
    // `start` eats leading blanks, `word` copies, `pending` has swallowed one or more blanks
    // without writing any, and `resume` has written one and must read a non-blank byte. Since
    // `resume` is not final, a blank at the end is never written: " a  b " becomes "a b".
    const StateId start = f.AddState(), word = f.AddState(), pending = f.AddState(), resume = f.AddState();
    f.SetStart(start);
    f.SetFinal(start, StdArc::Weight::One());
    f.SetFinal(word, StdArc::Weight::One());
    f.SetFinal(pending, StdArc::Weight::One());
    const auto one = StdArc::Weight::One();
    f.AddArc(start, StdArc(' ', 0, one, start));
    f.AddArc(word, StdArc(' ', 0, one, pending));
    f.AddArc(pending, StdArc(' ', 0, one, pending));
    f.AddArc(pending, StdArc(0, ' ', one, resume));
    // Label 0 is epsilon in OpenFST, so bytes start at 1. `pending` gets no arc here: a new word
    // must pass through `resume`, which writes the blank.
    for (int c = 1; c < 256; ++c) {
        if (c == ' ') continue;
        for (StateId s : {start, word, resume}) f.AddArc(s, StdArc(c, c, one, word));
    }
    return f;
}

} // namespace

Fst mapping(const std::string& in, const std::string& out) { return seq({del(in), ins(out)}); }

Fst table(const Pairs& pairs) {
    std::vector<Fst> parts;
    for (const auto& [in, out] : pairs) parts.push_back(mapping(in, out));
    return compact(alt(std::move(parts)));
}

// Pads but never cuts: padded(5, 2) is "05", padded(123, 2) stays "123".
std::string padded(int n, int width) {
    std::string s = std::to_string(n);
    return std::string(std::size_t(std::max(0, width - int(s.size()))), '0') + s;
}

// Both ends are included; a width of 0 writes the numbers without padding.
Pairs numberPairs(int from, int to, const std::function<std::string(int)>& spoken, int width) {
    Pairs pairs;
    for (int n = from; n <= to; ++n) pairs.emplace_back(width ? padded(n, width) : std::to_string(n), spoken(n));
    return pairs;
}

Fst tidy(const Fst& f) { return then(f, collapseBlanks()); }

namespace {

// A group of two or more at a position, written with `width` digits (3, or 0 for one to three
// digits without leading zeros).
Fst groupOfTwoOrMore(const NumberStyle& style, int position, bool padded3) {
    // `restFromTwo` leaves out "01" because group() reads a group of exactly one through
    // style.one. After a hundred, as in "101", the rest of 1 is still needed, hence two tables.
    Pairs rest, restFromTwo;
    for (int r = 1; r <= 99; ++r) {
        rest.emplace_back(padded(r, 2), style.rest(position, r));
        if (r >= 2) restFromTwo.emplace_back(padded(r, 2), style.rest(position, r));
    }
    Pairs exact, more;
    for (int h = 1; h <= 9; ++h) {
        exact.emplace_back(std::to_string(h), style.hundreds(position, h, false));
        more.emplace_back(std::to_string(h), style.hundreds(position, h, true));
    }
    // The flag tells the style whether something follows the hundreds: "200" uses
    // hundreds(position, 2, false), "245" uses hundreds(position, 2, true) and then rest(position,
    // 45).
    Fst withHundreds = alt({seq({table(exact), del("00")}), seq({table(more), table(rest)})});
    Fst scale = ins(style.scale(position));
    if (padded3) return seq({alt({std::move(withHundreds), seq({del("0"), table(restFromTwo)})}), std::move(scale)});
    Pairs shortRest;
    for (int r = 2; r <= 99; ++r) shortRest.emplace_back(std::to_string(r), style.rest(position, r));
    return seq({alt({std::move(withHundreds), table(shortRest)}), std::move(scale)});
}

// Splits a group into one, zero and the rest, so each written form has a single reading. The
// leading group has no zero form and takes no leading zeros; later groups are always three digits
// wide.
Fst group(const NumberStyle& style, int position, bool leading) {
    std::vector<Fst> forms{groupOfTwoOrMore(style, position, !leading), mapping(leading ? "1" : "001", style.one(position, leading))};
    if (!leading) forms.push_back(mapping("000", style.none(position)));
    return alt(std::move(forms));
}

} // namespace

// Reads "0" or one to four groups, up to 999999999999. "12.045" is the leading group "12" at
// position 1 with its scale, a dropped point, then "045" at position 0, read as rest(0, 45). Each
// separator is optional on its own, so "1234.567" reads like "1.234.567".
Fst wholeNumber(const NumberStyle& style) {
    Fst separator = opt(alt({del("."), del(" "), del("\xC2\xA0"), del("\xE2\x80\xAF")}));
    std::vector<Fst> forms{mapping("0", style.zero)};
    for (int groups = 1; groups <= 4; ++groups) {
        std::vector<Fst> parts{group(style, groups - 1, true)};
        for (int p = groups - 2; p >= 0; --p) {
            parts.push_back(separator);
            parts.push_back(group(style, p, false));
        }
        forms.push_back(seq(std::move(parts)));
    }
    // Tidying the whole number at the end lets the style's words carry blanks at their edges or be
    // empty without doubling blanks in the result.
    return compact(tidy(alt(std::move(forms))));
}

// The first `minDigits` digits are required and the others optional.
Fst plainDigits(int minDigits, int maxDigits) {
    std::vector<Fst> parts;
    for (int i = 0; i < maxDigits; ++i) parts.push_back(i < minDigits ? digit() : opt(digit()));
    return seq(std::move(parts));
}

namespace {

// What may stand between groups of three digits, copied.
Fst groupSeparator() { return alt({accept("."), accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")}); }

} // namespace

// Checks the shape only, so leading zeros pass; with a separator, exactly three digits must follow
// it.
Fst writtenBelowAMillion() { return alt({plainDigits(1, 6), seq({plainDigits(1, 3), groupSeparator(), plainDigits(3, 3)})}); }

// The last six digits must be zeros, with at least one digit before them. In "2.000.000" the star
// takes the first point, and the optional separator the second.
Fst wholeMillions() {
    return seq({digit(), star(alt({digit(), groupSeparator()})), accept("000"), opt(groupSeparator()), accept("000")});
}

Fst anyByte() {
    std::string bytes;
    for (int c = 1; c < 256; ++c) bytes += char(c);
    return anyOf(bytes);
}

bool endsWith(const std::string& s, const std::string& end) {
    // The size test comes first because the unsigned subtraction would wrap for a shorter `s`.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

Fst monthNames(const std::vector<std::string>& months, bool capitalised) {
    Pairs pairs;
    for (const auto& m : months) {
        pairs.emplace_back(m, m);
        if (capitalised) {
            std::string capital = m;
            // Plain ASCII arithmetic: with `capitalised` set, each name must begin with a letter
            // from a to z. The capital form is still spoken as the name given.
            capital[0] = char(capital[0] - 'a' + 'A');
            pairs.emplace_back(capital, m);
        }
    }
    return table(pairs);
}

Fst monthNumbers(const std::vector<std::string>& months) {
    Pairs pairs;
    for (int m = 1; m <= 12; ++m) {
        pairs.emplace_back(padded(m, 2), months.at(std::size_t(m - 1)));
        // From ten on the padded and plain forms are the same, so adding both would duplicate the
        // entry. `months` needs twelve names, or at() throws.
        if (m < 10) pairs.emplace_back(std::to_string(m), months.at(std::size_t(m - 1)));
    }
    return table(pairs);
}

// Knows nothing of the month, so 31 is accepted whatever month it is combined with.
Fst daysOfMonth(bool padding, const std::function<std::string(int)>& say) {
    Pairs pairs;
    for (int d = 1; d <= 31; ++d) {
        pairs.emplace_back(std::to_string(d), say(d));
        if (padding && d < 10) pairs.emplace_back(padded(d, 2), say(d));
    }
    return table(pairs);
}

// Needs ten words, indexed by digit, and at least one digit of input; "507" gives the words for 5,
// 0 and 7 with single blanks between them.
Fst digitsOneByOne(const std::vector<std::string>& words) {
    Pairs pairs;
    for (int d = 0; d < 10; ++d) pairs.emplace_back(std::to_string(d), words.at(std::size_t(d)));
    return seq({table(pairs), star(seq({ins(" "), table(pairs)}))});
}

// Takes a hyphen or U+2212 and writes the same field for both; the blank at its end parts it from
// the field that follows.
Fst negativeSign() { return seq({alt({del("-"), del("\xE2\x88\x92")}), ins("negative: \"-\" ")}); }

// An empty `neuter` means neuter nouns take the masculine amounts. Callers that sort units or
// currencies by gender must compare through this, as before() does, to stay in step with it.
Gender Amounts::formOf(Gender gender) const {
    return gender == Gender::neuter && neuter.NumStates() == 0 ? Gender::masculine : gender;
}

// The reference points into this object, so it must not outlive it.
const Fst& Amounts::before(Gender gender) const {
    switch (formOf(gender)) {
    case Gender::feminine: return feminine;
    case Gender::neuter: return neuter;
    case Gender::masculine: break;
    }
    return masculine;
}

} // namespace textnorm::tool::common
