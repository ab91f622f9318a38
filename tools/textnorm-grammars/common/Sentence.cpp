// The classify sentence. White space separates chunks. A chunk is either one class reading,
// with marks that are not joining marks before it and any marks after it ("(5)", "5.", "„5“,"),
// or it is kept whole as one `name` token, exactly as written. So a reading never starts or
// ends next to a letter, a digit or a joining mark followed by a digit: runs like "1.5.2024",
// "v1.2" or "10-12" are read whole by one class or left as written. Kept text costs for every
// byte and a reading costs little, so the readings that cover the most win. Readings may span
// blanks ("5 €", "5. Januar 2024").
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

using fst::StdArc;
using StateId = StdArc::StateId;

// Text kept as written, one `name` token costing one for every byte it keeps.
Fst kept(Fst written) {
    for (StateId s = 0; s < written.NumStates(); ++s)
        for (fst::MutableArcIterator<Fst> it(&written, s); !it.Done(); it.Next()) {
            StdArc arc = it.Value();
            if (arc.ilabel == 0) continue;
            arc.weight = fst::Times(arc.weight, StdArc::Weight(1.0f));
            it.SetValue(arc);
        }
    return compact(token(field("name", std::move(written))));
}

// The pieces of a run of digit groups written with blanks: each group a chunk of its own.
struct DigitGroups {
    Fst digit = anyOf("0123456789");
    Fst three = seq({digit, digit, digit});
    Fst between = blankBetweenGroups();
    Fst first = group(seq({star(otherMark()), opt(alt({accept("-"), accept("\xE2\x88\x92")})), digit, opt(digit), opt(digit)}));
    Fst inner = seq({between, group(three)});

    static Fst group(Fst written) { return compact(token(field("name", std::move(written)))); }
    static Fst blankBetweenGroups() {
        Fst between = compact(alt({accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")}));
        fst::ArcMap(&between, fst::OutputEpsilonMapper<StdArc>());
        return between;
    }
};

// Five or more groups of digits written with blanks between them ("1 000 000 000 000") lie
// beyond every cardinal's range, yet their first four or last four groups read as one: the run
// is kept whole, as written, never read as two numbers ("un milliard 000", "zwölf
// dreihundertfünfundvierzig Milliarden …"). Each group is a chunk of its own, marks before the
// first glued to it and whatever is glued to the last ("000,5", "000.") kept with it; the run is
// cheaper than any reading of its parts.
Fst groupedBeyondRange() {
    const DigitGroups groups;
    const auto& [digit, three, between, first, inner] = groups;
    const auto group = DigitGroups::group;
    const Fst last = seq({between, group(seq({three, star(alt({wordChar(), joiningMark(), otherMark()}))}))});
    return compact(seq({first, inner, inner, inner, star(inner), last}));
}

// Fewer groups whose last one has letters glued to it ("1 000es", "12 345abc") are no number
// either, as the same digits written without blanks are not; nor is a scale whose second number
// has groups ("1:25 000"), which is no clock. Each run is kept whole, never read as a number and
// what is left of it ("un 000es", "une heure vingt cinq 000"). Each byte of a last group with
// letters costs as a kept chunk's, so a reading of the whole run ("1 000e" millième) is cheaper
// still.
Fst groupedNumbersGlued() {
    const DigitGroups groups;
    const auto& [digit, three, between, first, inner] = groups;
    const auto group = DigitGroups::group;
    const Fst scale = group(seq({star(otherMark()), digit, opt(digit), opt(digit), accept(":"), digit, opt(digit), opt(digit)}));
    const Fst glued = star(alt({wordChar(), joiningMark(), otherMark()}));
    const Fst lettersAfter = seq({between, kept(seq({three, letterChar(), glued}))});
    // The last group ends its number: three digits, then no digit ("000.", "000e").
    const Fst last = seq({between, group(seq({three, opt(seq({alt({letterChar(), joiningMark(), otherMark()}), glued}))}))});
    return compact(alt({seq({first, star(inner), lettersAfter}), seq({scale, star(inner), last})}));
}

} // namespace

Fst sentence(const Fst& reading, const Fst& readingBeforeWord, const std::vector<Context>& contexts,
             const Fst& wordAfterReadingBeforeWord) {
    // White space separates chunks and is not written out.
    Fst blank = compact(whiteChar());
    fst::ArcMap(&blank, fst::OutputEpsilonMapper<StdArc>());
    const Fst nonWhite = alt({wordChar(), joiningMark(), otherMark()});
    const Fst chunk = kept(plus(nonWhite));
    const Fst anyWordAfter = seq({letterChar(), star(nonWhite)});
    const Fst opening = kept(plus(otherMark()));
    const Fst closing = kept(plus(alt({joiningMark(), otherMark()})));
    const std::size_t n = contexts.size();

    // Per "a reading seen yet": at the start of a chunk, after marks that open a reading, after
    // a kept chunk; per context, after one of its words and at the start of the next chunk.
    Fst f;
    StateId start[2], opened[2], ended[2];
    std::vector<StateId> afterTrigger[2], triggerStart[2];
    for (int s = 0; s < 2; ++s) {
        start[s] = f.AddState();
        opened[s] = f.AddState();
        ended[s] = f.AddState();
        for (std::size_t c = 0; c < n; ++c) {
            afterTrigger[s].push_back(f.AddState());
            triggerStart[s].push_back(f.AddState());
        }
    }
    const StateId afterReading = f.AddState(); // after a reading
    f.SetStart(start[0]);

    auto addBlank = [&](StateId from, StateId to) { attach(f, blank, {from}, to, 0.0f); };
    std::vector<StateId> readingStarts;
    for (int s = 0; s < 2; ++s) {
        std::vector<StateId> starts{start[s]};
        starts.insert(starts.end(), triggerStart[s].begin(), triggerStart[s].end());
        for (StateId from : starts) addBlank(from, from);
        addBlank(ended[s], start[s]);
        attach(f, chunk, starts, ended[s], 0.0f);
        attach(f, opening, starts, opened[s], 0.0f);
        for (std::size_t c = 0; c < n; ++c) {
            std::vector<Fst> triggers;
            for (const auto& w : contexts[c].words) triggers.push_back(accept(w));
            // A little cheaper than the same bytes kept as any other chunk.
            attach(f, kept(alt(std::move(triggers))), starts, afterTrigger[s][c], -0.01f);
            addBlank(afterTrigger[s][c], triggerStart[s][c]);
        }
        readingStarts.insert(readingStarts.end(), starts.begin(), starts.end());
        readingStarts.push_back(opened[s]);
    }
    addBlank(afterReading, start[1]);
    attach(f, closing, {afterReading}, ended[1], 0.0f);
    attach(f, groupedBeyondRange(), readingStarts, ended[1], -5.0f);
    attach(f, groupedNumbersGlued(), readingStarts, ended[1], -1.0f);
    // A reading that must be followed by one of `words`: the state after it. The white space up
    // to the word holds at most one line break (a line break and "\r\n" count one), and none
    // without a context: there a number and its point at the end of a line end a sentence
    // ("Line 6.⏎Wort" Line sechs.), while "am 3.⏎Mai" is a date a line break cut.
    Fst sameLine = compact(alt({accept(" "), accept("\t"), accept("\xC2\xA0"), accept("\xE2\x80\xAF")}));
    Fst lineBreak = compact(alt({accept("\n"), accept("\r"), accept("\r\n"), accept("\v"), accept("\f")}));
    fst::ArcMap(&sameLine, fst::OutputEpsilonMapper<StdArc>());
    fst::ArcMap(&lineBreak, fst::OutputEpsilonMapper<StdArc>());
    auto beforeWordOf = [&](const Fst& words, bool acrossLines) {
        const StateId before = f.AddState(), due = f.AddState(), dueAfterBreak = f.AddState();
        attach(f, sameLine, {before, due}, due, 0.0f);
        if (acrossLines) attach(f, lineBreak, {before, due}, dueAfterBreak, 0.0f);
        attach(f, sameLine, {dueAfterBreak}, dueAfterBreak, 0.0f);
        attach(f, kept(words.NumStates() > 0 ? words : anyWordAfter), {due, dueAfterBreak}, ended[1], 0.0f);
        return before;
    };
    attach(f, compact(reading), readingStarts, afterReading, 0.5f);
    if (readingBeforeWord.NumStates() > 0)
        attach(f, compact(readingBeforeWord), readingStarts, beforeWordOf(wordAfterReadingBeforeWord, false), 0.5f);
    for (std::size_t c = 0; c < n; ++c) {
        // Cheaper than the usual reading of the same bytes.
        const std::vector<StateId> from{triggerStart[0][c], triggerStart[1][c]};
        attach(f, compact(contexts[c].reading), from, afterReading, 0.45f);
        if (contexts[c].readingBeforeWord.NumStates() > 0)
            attach(f, compact(contexts[c].readingBeforeWord), from, beforeWordOf(contexts[c].wordAfter, true), 0.45f);
        f.SetFinal(afterTrigger[1][c], StdArc::Weight::One());
        f.SetFinal(triggerStart[1][c], StdArc::Weight::One());
    }
    for (StateId s : {start[1], ended[1], afterReading}) f.SetFinal(s, StdArc::Weight::One());
    return f;
}

Fst withGluedMarks(const Fst& reading) {
    // The reading's tokens without the "tokens { " that opens the first and the "} " that closes
    // the last: the marks' fields go inside them. Without epsilon transitions the composition is
    // no larger than the reading.
    Fst strip = seq({del("tokens { "), star(anyByte()), del("} ")});
    fst::RmEpsilon(&strip);
    Fst inner = then(reading, strip);
    Fst before = field("name", plus(otherMark()));
    Fst after = field("name", plus(alt({joiningMark(), otherMark()})));
    return seq({ins("tokens { "), opt(std::move(before)), std::move(inner), opt(std::move(after)), ins("} ")});
}

// Nouns after a number, whose gender decides the number's form ("veintiuna casas", "une
// femme", "eine Stunde"). The noun stays a word of its own, as written.
const std::vector<std::string>& Nouns::of(Gender gender) const {
    switch (gender) {
    case Gender::feminine: return feminine;
    case Gender::neuter: return neuter;
    case Gender::masculine: break;
    }
    return masculine;
}

std::string capitalised(const std::string& word) {
    std::string out = word;
    if (out.empty()) return out;
    const auto first = static_cast<unsigned char>(out[0]);
    if (first >= 'a' && first <= 'z') {
        out[0] = char(first - 'a' + 'A');
    } else if (first == 0xC3 && out.size() > 1) {
        // Latin-1 small letters ("é" C3 A9) sit 0x20 above their capitals; 0xB7 is "÷".
        const auto second = static_cast<unsigned char>(out[1]);
        if (second >= 0xA0 && second <= 0xBE && second != 0xB7) out[1] = char(second - 0x20);
    }
    return out;
}

Fst wordOf(const std::vector<std::string>& words) {
    std::vector<Fst> forms;
    for (const auto& w : words) {
        forms.push_back(accept(w));
        if (capitalised(w) != w) forms.push_back(accept(capitalised(w)));
    }
    return compact(alt(std::move(forms)));
}

Fst plainWordToken(Fst word) { return token(field("name", std::move(word))); }

Fst beforeWord(Fst reading, const Fst& words) { return seq({std::move(reading), gap(), plainWordToken(words)}); }

Fst slashDateReadings(const Fst& date, const Fst& unlikeFraction, const DateWords& words) {
    // "fecha :" with a blank before the colon, as French writes it, and "fecha:" alike.
    Fst colon = opt(seq({gap(), plainWordToken(accept(":"))}));
    Fst direct = seq({plainWordToken(seq({wordOf(words.direct), opt(alt({accept(","), accept(":")}))})), colon});
    Fst link = plainWordToken(wordOf(words.links));
    Fst before = alt({seq({std::move(direct), opt(seq({gap(), link}))}), seq({plainWordToken(wordOf(words.linked)), gap(), link})});
    Fst range = seq({plainWordToken(wordOf(words.rangeFrom)), gap(), date, gap(), plainWordToken(wordOf(words.rangeTo)), gap(), date});
    Fst first = alt({unlikeFraction, seq({std::move(before), gap(), date}), std::move(range)});
    // Marks glued to a date of the list ("4/11,") are a token of their own, said after a blank
    // that the driver takes out beside ASCII marks.
    Fst marks = plainWordToken(plus(alt({joiningMark(), otherMark()})));
    Fst between = seq({plainWordToken(alt({wordOf(words.between), plus(joiningMark())})), gap()});
    Fst next = seq({opt(std::move(marks)), gap(), en::repeat(between, 0, 3), date});
    return seq({std::move(first), star(std::move(next))});
}

} // namespace textnorm::tool::common
