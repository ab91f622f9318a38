// The sentence: white space between tokens; a token is a word, a punctuation mark or a class
// reading. The words and punctuation marks between white space and readings make one `name`
// token, so text left unread comes back exactly as written.
//
// A reading starts and ends where the fallback rules' look-arounds let a rule match: not straight
// after an ASCII letter or digit or after ".", "," or ":", not straight before an ASCII letter or
// digit, nor before ".", "," or ":" followed by a digit. Beyond ASCII it is stricter: a reading
// touches no letter or symbol of another script ("5€", "1½", "café5"), only a closing mark after
// it (a quotation mark, a dash, an ellipsis, a space such as U+00A0) and an opening one before
// it; so a number glued to a symbol is read whole by a class that takes the symbol in ("5€" ->
// "five euros") or left as written, never read in part. Between two blanks a run of text holds
// either readings or ASCII digits left unread, never both: a run is read whole or left exactly as
// written ("v1.2.3", "1.5.2024", "12,345,67" stay as written). Two readings joined by "/" or "-"
// are both read only when both are joinable, as the rules read them ("10-12" -> "ten-twelve"); a
// date, a fraction, a telephone number, an address or a negative number is never glued to a
// further number that way.
//
// Costs: an unread digit is dear, any other unread byte costs one, a reading less than one; so
// the cheapest path reads every digit it can, then leaves the fewest bytes unread, then uses the
// fewest readings. Text without any class reading has no path, so the driver hands it back as
// written.
#include "tools/textnorm-grammars/en/Rules.h"

#include <map>
#include <optional>
#include <tuple>

namespace textnorm::tool::en {
namespace {

using fst::StdArc;
using StateId = StdArc::StateId;

const std::string kWhite = " \t\n\v\f\r";
const std::string kStops = ".,:";
const std::string kJoins = "/-";
const std::string kOtherMarks = "!\"#$%&'()*+;<=>?@[\\]^_`{|}~";
const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Marks beyond ASCII that may stand straight after a reading (closing ones) and straight before
// one (opening ones): quotation marks, dashes, the ellipsis, spaces, CJK punctuation.
const std::vector<std::string> kSpaces = {"\u00A0", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                          "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u3000"};
const std::vector<std::string> kClosingMarks = {"\u201D", "\u2019", "\u00BB", "\u203A", "\u2026", "\u2013",
                                                "\u2014", "\u3001", "\u3002", "\uFF0C", "\uFF01", "\uFF1F",
                                                "\uFF1B", "\uFF1A", "\uFF09", "\u300D", "\u300F", "\u3011"};
const std::vector<std::string> kOpeningMarks = {"\u201C", "\u2018", "\u00AB", "\u2039", "\u00BF", "\u00A1",
                                                "\u2013", "\u2014", "\uFF08", "\u300C", "\u300E", "\u3010"};

constexpr float kReading = 0.5f;
// A count before its noun rather than a year ("1500 meters"), unless a word such as "in" comes
// before it, which is taken as one at a saving larger than the count's ("In 2020 sales rose"),
// but smaller than a name token's cost, so "May 5" stays one date.
constexpr float kCount = 0.48f;
constexpr float kTimeWord = -0.04f;
// A time taken and a short code are preferred to the clock and the number their words could
// also be ("in 3:12:45", "call 911"), by more than a time word saves.
constexpr float kPreferred = -0.1f;
// How many words after "call", "dial" or "text" a short code may follow ("Text STOP to 55123").
constexpr int kCallReach = 3;
constexpr float kName = 0.1f; // one name token rather than two for the same text
constexpr float kUnreadByte = 1.0f;
constexpr float kUnreadDigit = 10.0f;

// One byte of a word (neither white space nor ASCII punctuation) of the given kind, copied at its
// cost: a digit, an ASCII letter, or any other byte.
enum class ByteKind { digit, letter, other };

Fst wordByte(ByteKind kind) {
    Fst f;
    const StateId a = f.AddState(), b = f.AddState();
    f.SetStart(a);
    f.SetFinal(b, StdArc::Weight::One());
    const std::string excluded = kWhite + kStops + kJoins + kOtherMarks;
    for (int c = 1; c < 256; ++c) {
        if (excluded.find(char(c)) != std::string::npos) continue;
        const bool digit = kDigits.find(char(c)) != std::string::npos, letter = kLetters.find(char(c)) != std::string::npos;
        const ByteKind k = digit ? ByteKind::digit : letter ? ByteKind::letter : ByteKind::other;
        if (k == kind) f.AddArc(a, StdArc(c, c, StdArc::Weight(digit ? kUnreadDigit : kUnreadByte), b));
    }
    return f;
}

// One of `marks` (each a run of bytes beyond ASCII), at the cost of its bytes.
Fst markOf(const std::vector<std::string>& marks) {
    Pairs pairs;
    for (const auto& m : marks) pairs.emplace_back(m, m);
    for (const auto& m : kSpaces) pairs.emplace_back(m, m);
    return restrictInput(compact(rewrites(pairs)), plus(wordByte(ByteKind::other)));
}

// The words, by what they hold and how they end; `afterReading`: only those that may stand
// straight after a reading (a closing mark first). A word ending in an opening mark may also be
// taken as one ending in any other byte: the cheapest path picks what the next token needs.
struct Words {
    Fst letterEnd, otherEnd, openerEnd, withDigit;
};

Words words(bool afterReading) {
    const Fst digit = wordByte(ByteKind::digit), letter = wordByte(ByteKind::letter), other = wordByte(ByteKind::other);
    const Fst noDigit = alt({letter, other});
    const Fst opener = markOf(kOpeningMarks);
    if (afterReading) {
        const Fst closer = markOf(kClosingMarks);
        return {seq({closer, star(noDigit), letter}), alt({closer, seq({closer, star(noDigit), other})}),
                alt({restrictInput(opener, closer), seq({closer, star(noDigit), opener})}), Fst()};
    }
    return {seq({star(noDigit), letter}), seq({star(noDigit), other}), seq({star(noDigit), opener}),
            seq({star(noDigit), digit, star(alt({noDigit, digit}))})};
}

Fst marks(const std::string& set) {
    Fst one = anyOf(set);
    if (set == kOtherMarks) one = alt({std::move(one), accept("``")});
    return one;
}

// What stands just before the current position.
enum class Context {
    open,       // the start, white space, or a mark after which a reading may start
    closed,     // a word ending in a letter or another symbol, or holding a digit
    afterOther, // a word ending in an opening mark (a reading may follow)
    stopped,    // ".", ",", ":", or "/", "-" after a reading that is not joinable
    reading,    // a joinable reading
    readingApart,
    readingJoined, // a joinable reading and "/" or "-"
    counting,      // a count of the years' range, or a counting word after it: white space must follow
    countingBlank, // ... and white space: the noun must follow
    durationDue,   // a word such as "in" before a time taken: white space must follow
    durationBlank, // ... and white space: the time taken must follow
};
// What the run of text since the last white space holds.
enum class Run { clean, read, unreadDigit };
// What a count may stand before: any plural noun, or (after a word such as "in") only a unit.
enum class Counts { none, nouns, units };

enum class Token {
    white,
    letterWord,
    timeWord,
    otherWord,
    openerWord,
    digitWord,
    stop,
    join,
    otherMark,
    joinable,
    apart,
    count,
    pluralNoun,
    unitNoun,
    countingWord,
    durationWord,
    duration,
    callWord,
    shortCode,
};

struct Where {
    bool seen; // a reading somewhere before
    Context context;
    Run run;
    bool inName;     // inside the name token of unread text (closed before white space and readings)
    bool afterTime;  // the last word was one such as "in" or "May", and only white space followed
    Counts counts;   // in `counting` and `countingBlank`: what the noun may be
    int calling = 0; // after "call", "dial" or "text": how many more words a short code may follow
    bool operator<(const Where& o) const {
        return std::tie(seen, context, run, inName, afterTime, counts, calling) <
               std::tie(o.seen, o.context, o.run, o.inName, o.afterTime, o.counts, o.calling);
    }
};

bool afterReading(Context c) { return c == Context::reading || c == Context::readingApart; }

bool isReading(Token t) {
    return t == Token::joinable || t == Token::apart || t == Token::count || t == Token::duration || t == Token::shortCode;
}

bool isUnread(Token t) { return t != Token::white && !isReading(t); }

bool isWord(Token t) {
    return t == Token::letterWord || t == Token::timeWord || t == Token::otherWord || t == Token::openerWord ||
           t == Token::digitWord || t == Token::callWord;
}

// Where a token of the kinds above leads from `w`.
std::optional<Where> nextOfTheRest(const Where& w, Token t) {
    const Context c = w.context;
    if (c == Context::counting) {
        if (t != Token::white) return std::nullopt;
        return Where{w.seen, Context::countingBlank, Run::clean, false, false, w.counts};
    }
    if (c == Context::countingBlank) {
        switch (t) {
        case Token::white: return w;
        case Token::countingWord: return Where{w.seen, Context::counting, w.run, true, false, w.counts};
        case Token::pluralNoun:
            if (w.counts != Counts::nouns) return std::nullopt;
            [[fallthrough]];
        case Token::unitNoun: return Where{w.seen, Context::closed, w.run, true, false, Counts::none};
        default: return std::nullopt;
        }
    }
    if (isWord(t)) {
        if (c == Context::closed || c == Context::afterOther) return std::nullopt; // words are whole
        if (t == Token::digitWord && (afterReading(c) || w.run == Run::read)) return std::nullopt;
        if (t == Token::timeWord && afterReading(c)) return std::nullopt;
        const Run run = t == Token::digitWord ? Run::unreadDigit : w.run;
        const Context to = t == Token::openerWord ? Context::afterOther : Context::closed;
        return Where{w.seen, to, run, true, t == Token::timeWord, Counts::none};
    }
    switch (t) {
    case Token::white: return Where{w.seen, Context::open, Run::clean, false, w.afterTime, Counts::none};
    case Token::stop: return Where{w.seen, Context::stopped, w.run, true, false, Counts::none};
    case Token::join: {
        const Context to = c == Context::reading        ? Context::readingJoined
                           : c == Context::readingApart ? Context::stopped
                                                        : Context::open;
        return Where{w.seen, to, w.run, true, false, Counts::none};
    }
    case Token::otherMark: return Where{w.seen, Context::open, w.run, true, false, Counts::none};
    case Token::joinable:
    case Token::apart:
    case Token::count: {
        const bool mayStart = c == Context::open || c == Context::afterOther || (c == Context::readingJoined && t == Token::joinable);
        if (!mayStart || w.run == Run::unreadDigit) return std::nullopt;
        if (t == Token::count)
            return Where{true, Context::counting, Run::read, false, false, w.afterTime ? Counts::units : Counts::nouns};
        return Where{true, t == Token::joinable ? Context::reading : Context::readingApart, Run::read, false, false, Counts::none};
    }
    default: return std::nullopt;
    }
}

// Where a token leads from `w` (its name token opened or continued for unread text), or nothing
// when it may not stand there; the reach of a call word aside.
std::optional<Where> nextIgnoringCalls(const Where& w, Token t) {
    const Context c = w.context;
    if (w.inName && !isUnread(t)) return std::nullopt;
    if (c == Context::durationDue) {
        if (t != Token::white) return std::nullopt;
        return Where{w.seen, Context::durationBlank, Run::clean, false, false, Counts::none};
    }
    if (c == Context::durationBlank) {
        if (t == Token::white) return w;
        if (t != Token::duration || w.run == Run::unreadDigit) return std::nullopt;
        return Where{true, Context::readingApart, Run::read, false, false, Counts::none};
    }
    if (t == Token::durationWord) {
        if (c == Context::closed || c == Context::afterOther || afterReading(c)) return std::nullopt;
        return Where{w.seen, Context::durationDue, w.run, true, false, Counts::none};
    }
    if (t == Token::shortCode) {
        const bool mayStart = c == Context::open || c == Context::afterOther;
        if (!mayStart || w.run == Run::unreadDigit || w.calling == 0) return std::nullopt;
        return Where{true, Context::readingApart, Run::read, false, false, Counts::none};
    }
    if (t == Token::duration) return std::nullopt;
    return nextOfTheRest(w, t);
}

std::optional<Where> next(const Where& w, Token t) {
    std::optional<Where> to = nextIgnoringCalls(w, t);
    if (!to) return to;
    // A call word opens the reach of a short code; each word after it, a mark or a reading ends
    // a part of it.
    if (t == Token::callWord) to->calling = kCallReach;
    else if (t == Token::white) to->calling = w.calling;
    else if (isWord(t) && !w.inName) to->calling = std::max(0, w.calling - 1);
    else if (isWord(t)) to->calling = w.calling;
    else to->calling = 0;
    return to;
}

} // namespace

Fst classify() {
    const Fst joinable = compact(alt(
        {cardinalToken(true), ordinalToken(), decimalToken(true), moneyToken(true), measureToken(true), timeToken(), yearToken()}));
    const Fst apart = compact(alt({cardinalToken(false), decimalToken(false), moneyToken(false), measureToken(false), dateToken(),
                                   fractionToken(), telephoneToken(), electronicToken()}));
    const Fst count = compact(quantityToken());
    const Fst duration = compact(durationToken()), shortCode = compact(shortCodeToken());
    const Token tokens[] = {Token::white,        Token::letterWord, Token::timeWord,   Token::otherWord, Token::openerWord,
                            Token::digitWord,    Token::stop,       Token::join,       Token::otherMark, Token::joinable,
                            Token::apart,        Token::count,      Token::pluralNoun, Token::unitNoun,  Token::countingWord,
                            Token::durationWord, Token::duration,   Token::callWord,   Token::shortCode};
    // The unread pieces, bare (inside a name token) and opening one.
    const Fst opening = ins("tokens { name: \"");
    std::map<std::pair<Token, bool>, Fst> unread[2]; // [opens a name token][(piece, straight after a reading)]
    for (int opens = 0; opens < 2; ++opens) {
        for (bool afterReading : {false, true}) {
            const Words w = words(afterReading);
            // Straight after a reading a word starts with a mark: none of these can stand there.
            auto wordOf = [&](const Fst& filter) { return afterReading ? Fst() : restrictInput(filter, w.letterEnd); };
            const std::pair<Token, Fst> pieces[] = {{Token::letterWord, w.letterEnd},
                                                    {Token::timeWord, wordOf(timeWord())},
                                                    {Token::otherWord, w.otherEnd},
                                                    {Token::openerWord, w.openerEnd},
                                                    {Token::digitWord, w.withDigit},
                                                    {Token::stop, marks(kStops)},
                                                    {Token::join, marks(kJoins)},
                                                    {Token::otherMark, marks(kOtherMarks)},
                                                    {Token::pluralNoun, wordOf(pluralNoun())},
                                                    {Token::unitNoun, wordOf(unitNoun())},
                                                    {Token::countingWord, wordOf(countingWord())},
                                                    {Token::durationWord, wordOf(durationWord())},
                                                    {Token::callWord, wordOf(callWord())}};
            for (const auto& [t, piece] : pieces)
                unread[opens][{t, afterReading}] = opens && piece.Start() != fst::kNoStateId ? seq({opening, piece}) : piece;
        }
    }
    const Fst closing = ins("\" } ");

    // Every place the text can reach, numbered in the order found.
    Fst f;
    std::map<Where, StateId> states;
    std::vector<Where> order;
    auto stateOf = [&](const Where& w) {
        auto [it, added] = states.emplace(w, StateId(0));
        if (added) {
            it->second = f.AddState();
            order.push_back(w);
        }
        return it->second;
    };
    f.SetStart(stateOf({false, Context::open, Run::clean, false, false, Counts::none}));
    // The sources of each (token machine, destination, weight), so each machine is copied once
    // per destination.
    using Entry = std::tuple<const Fst*, StateId, float>;
    std::map<Entry, std::vector<StateId>> entries;
    std::vector<Entry> entryOrder;
    auto enter = [&](const Fst* machine, StateId from, StateId to, float w) {
        auto [it, added] = entries.emplace(Entry{machine, to, w}, std::vector<StateId>{});
        if (added) entryOrder.push_back(it->first);
        it->second.push_back(from);
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Where w = order[i];
        const StateId from = states.at(w);
        const bool countOpen = w.context == Context::counting || w.context == Context::countingBlank;
        if (w.seen && !w.inName && !countOpen) f.SetFinal(from, StdArc::Weight::One());
        // A name token may end anywhere: the text goes on from the same place outside it.
        if (w.inName) {
            Where outside = w;
            outside.inName = false;
            enter(&closing, from, stateOf(outside), 0.0f);
        }
        for (Token t : tokens) {
            const std::optional<Where> to = next(w, t);
            if (!to) continue;
            const StateId target = stateOf(*to);
            if (t == Token::white) {
                for (char c : kWhite) f.AddArc(from, StdArc(c, 0, StdArc::Weight::One(), target));
            } else if (t == Token::joinable || t == Token::apart) {
                enter(t == Token::joinable ? &joinable : &apart, from, target, kReading);
            } else if (t == Token::count) {
                enter(&count, from, target, kCount);
            } else if (t == Token::duration || t == Token::shortCode) {
                enter(t == Token::duration ? &duration : &shortCode, from, target, kReading + kPreferred);
            } else {
                const bool mark = t == Token::stop || t == Token::join || t == Token::otherMark;
                const float weight =
                    (mark ? kUnreadByte : 0.0f) + (w.inName ? 0.0f : kName) + (t == Token::timeWord ? kTimeWord : 0.0f);
                enter(&unread[w.inName ? 0 : 1].at({t, afterReading(w.context)}), from, target, weight);
            }
        }
    }
    for (const auto& entry : entryOrder) attach(f, *std::get<0>(entry), entries.at(entry), std::get<1>(entry), std::get<2>(entry));
    return f;
}

} // namespace textnorm::tool::en
