// The sentence: runs of white space between chunks; a chunk is words and class readings with
// punctuation between them, where punctuation may also lead and trail. Every word is a `name`
// token and every punctuation mark one of its own; a class reading costs less than the words
// and marks of the same bytes. Text without any class reading has no path, so the driver hands
// it back as written.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

using fst::StdArc;
using StateId = StdArc::StateId;

const std::string kWhite = " \t\n\v\f\r";
const std::string kPunct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
const std::string kMarks = "!\"#$%&'()*+,./:;<=>?@[\\]^_`{|}~"; // all but the hyphen

// Copies `sub` into `host`, entered from each of `from` with weight `w` and left to `to`.
void attach(Fst& host, const Fst& sub, const std::vector<StateId>& from, StateId to, float w) {
    const StateId offset = host.NumStates();
    for (StateId s = 0; s < sub.NumStates(); ++s) host.AddState();
    for (StateId s = 0; s < sub.NumStates(); ++s) {
        for (fst::ArcIterator<Fst> it(sub, s); !it.Done(); it.Next()) {
            StdArc arc = it.Value();
            arc.nextstate += offset;
            host.AddArc(s + offset, arc);
        }
        if (sub.Final(s) != StdArc::Weight::Zero()) host.AddArc(s + offset, StdArc(0, 0, sub.Final(s), to));
    }
    for (StateId f : from) host.AddArc(f, StdArc(0, 0, StdArc::Weight(w), sub.Start() + offset));
}

void addWhite(Fst& host, StateId from, StateId to) {
    for (char c : kWhite) host.AddArc(from, StdArc(c, 0, StdArc::Weight::One(), to));
}

} // namespace

Fst classify() {
    Fst word = token(field("name", plus(noneOf(kWhite + kPunct))));
    Fst mark = token(field("name", alt({anyOf(kMarks), accept("``")})));
    Fst dash = token(field("name", accept("-")));
    // Telephone numbers and ranges ("555-123-4567", "10-12") stay as written: one word, and no
    // class reading stands next to a hyphen.
    Fst digitRun = plus(anyOf("0123456789"));
    Fst kept = token(field("name", seq({digitRun, plus(seq({accept("-"), digitRun}))})));
    Fst reading = compact(alt(
        {cardinalToken(), ordinalToken(), decimalToken(), moneyToken(), measureToken(), timeToken(), dateToken(), fractionToken()}));

    // Per "a class reading seen yet" (0, 1): after white space or at the start, after a word,
    // after a punctuation mark, after a hyphen; and after a class reading.
    Fst f;
    StateId open[2], core[2], punct[2], hyphen[2];
    for (int seen = 0; seen < 2; ++seen) {
        open[seen] = f.AddState();
        core[seen] = f.AddState();
        punct[seen] = f.AddState();
        hyphen[seen] = f.AddState();
    }
    const StateId afterReading = f.AddState();
    f.SetStart(open[0]);
    for (int seen = 0; seen < 2; ++seen) {
        for (StateId s : {open[seen], core[seen], punct[seen], hyphen[seen]}) addWhite(f, s, open[seen]);
        attach(f, word, {open[seen], punct[seen], hyphen[seen]}, core[seen], 1.0f);
        attach(f, kept, {open[seen], punct[seen], hyphen[seen]}, core[seen], 0.6f);
        attach(f, mark, {open[seen], core[seen], punct[seen], hyphen[seen]}, punct[seen], 1.0f);
        attach(f, dash, {open[seen], core[seen], punct[seen], hyphen[seen]}, hyphen[seen], 1.0f);
    }
    addWhite(f, afterReading, open[1]);
    attach(f, mark, {afterReading}, punct[1], 1.0f);
    for (StateId s : {open[1], core[1], punct[1], hyphen[1], afterReading}) f.SetFinal(s, StdArc::Weight::One());
    attach(f, reading, {open[0], punct[0], open[1], punct[1]}, afterReading, 0.5f);
    return f;
}

} // namespace textnorm::tool::en
