#include "speech/textnorm/Driver.h"

#include "platform/text/Utf8.h"
#include "speech/textnorm/Grammar.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace textnorm {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string toU32(const std::string& utf8) {
    const std::string valid = tolvek::text::sanitizeUtf8(utf8);
    std::u32string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto b = static_cast<unsigned char>(valid[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + std::size_t(k)]) & 0x3F);
        out.push_back(c);
        i += std::size_t(len);
    }
    return out;
}

std::string toUtf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) tolvek::text::appendUtf8(out, c);
    return out;
}

// ---- TagParser ----

namespace {
bool isNameChar(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
} // namespace

void TagParser::skipWhitespace() {
    while (!atEnd() && isWhiteSpace(text_[pos_])) ++pos_;
}

Field TagParser::blockField(std::string name) {
    Field f{std::move(name), {}};
    f.val.kind = Val::Kind::block;
    f.val.fields = fields();
    skipWhitespace();
    if (!atEnd() && text_[pos_] == U'}') ++pos_;
    return f;
}

std::vector<Field> TagParser::fields() {
    std::vector<Field> out;
    for (;;) {
        skipWhitespace();
        if (atEnd() || text_[pos_] == U'}') break;
        std::string name;
        while (!atEnd() && isNameChar(text_[pos_])) name.push_back(char(text_[pos_++]));
        if (name.empty()) break;
        skipWhitespace();
        if (name == "preserve_order") {
            if (!atEnd() && text_[pos_] == U':') ++pos_;
            skipWhitespace();
            while (!atEnd() && isAsciiLetter(text_[pos_])) ++pos_;
            Field f{name, {}};
            f.val.kind = Val::Kind::orderFlag;
            out.push_back(std::move(f));
            continue;
        }
        if (atEnd()) {
            Field f{name, {}};
            f.val.kind = Val::Kind::block;
            out.push_back(std::move(f));
            continue;
        }
        char32_t c = text_[pos_];
        if (c == U'{') {
            ++pos_;
            out.push_back(blockField(std::move(name)));
        } else if (c == U':') {
            ++pos_;
            skipWhitespace();
            if (!atEnd() && text_[pos_] == U'"') ++pos_;
            Field f{std::move(name), {}};
            while (!atEnd()) {
                char32_t v = text_[pos_];
                if (v == U'"' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == U' ')) {
                    ++pos_;
                    break;
                }
                f.val.text.push_back(v);
                ++pos_;
            }
            out.push_back(std::move(f));
        } else {
            out.push_back(blockField(std::move(name)));
        }
    }
    return out;
}

// ---- permutations ----

namespace {

// Calls `emit` with each ordering of `fields` in lexicographic order of positions (the given
// order first) until it returns false.
template <typename Emit>
void forEachOrdering(const std::vector<Field>& fields, Emit emit) {
    std::vector<std::size_t> index(fields.size());
    std::iota(index.begin(), index.end(), 0);
    do {
        std::vector<const Field*> ordering;
        ordering.reserve(index.size());
        for (auto i : index) ordering.push_back(&fields[i]);
        if (!emit(ordering)) return;
    } while (std::next_permutation(index.begin(), index.end()));
}

std::u32string u32(const std::string& ascii) { return std::u32string(ascii.begin(), ascii.end()); }

} // namespace

std::vector<std::vector<Field>> perms(const std::vector<Field>& fields) {
    std::vector<std::vector<Field>> out;
    forEachOrdering(fields, [&](const std::vector<const Field*>& ordering) {
        std::vector<Field> copy;
        for (const Field* f : ordering) copy.push_back(*f);
        out.push_back(std::move(copy));
        return true;
    });
    return out;
}

std::vector<std::u32string> permute(const std::vector<Field>& fields) {
    std::vector<std::u32string> result;
    const bool preserve = std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.name == "preserve_order"; });
    auto serialise = [&](const std::vector<const Field*>& ordering) {
        std::vector<std::u32string> partial{std::u32string()};
        for (const Field* f : ordering) {
            std::vector<std::u32string> next;
            const std::u32string name = u32(f->name);
            switch (f->val.kind) {
            case Val::Kind::string:
                for (auto& s : partial) next.push_back(s + name + U": \"" + f->val.text + U"\" ");
                break;
            case Val::Kind::orderFlag:
                for (auto& s : partial) next.push_back(s + name + U": true ");
                break;
            case Val::Kind::block: {
                const auto inner = permute(f->val.fields);
                for (auto& s : partial) {
                    for (auto& c : inner) {
                        if (next.size() >= kMaxCandidates) break;
                        next.push_back(s + U" " + name + U" { " + c + U" } ");
                    }
                }
                break;
            }
            }
            partial = std::move(next);
        }
        for (auto& s : partial) {
            if (result.size() >= kMaxCandidates) return false;
            result.push_back(std::move(s));
        }
        return result.size() < kMaxCandidates;
    };
    if (preserve) {
        std::vector<const Field*> given;
        for (const auto& f : fields) given.push_back(&f);
        serialise(given);
    } else {
        forEachOrdering(fields, serialise);
    }
    return result;
}

// ---- blanks and punctuation ----

std::u32string collapseBlanks(const std::u32string& s) {
    std::u32string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c == U' ' && !out.empty() && out.back() == U' ') continue;
        out.push_back(c);
    }
    return out;
}

namespace {
void replaceAll(std::string& s, const std::string& from, const std::string& to) { s = tolvek::text::replaceAll(s, from, to); }
// One character of white space.
bool isGap(const std::u32string& piece) { return piece.size() == 1 && isWhiteSpace(piece[0]); }
// How many marks of the input a mark of the output is compared with: readings take in a few
// marks between two that stay ("2024-01-05" between two "-" of ranges).
constexpr std::size_t kMarksLookedAhead = 16;
} // namespace

std::string post_process_punct(const std::string& textIn, const std::string& input) {
    std::string text = textIn;
    for (const char* p : {".", ",", "!", "?", ";", ":"}) replaceAll(text, std::string(" ") + p, p);

    std::string referenceText = input;
    if (input.find("``") != std::string::npos && text.find("``") == std::string::npos) replaceAll(referenceText, "``", "\"");

    std::vector<std::u32string> pieces;
    for (char32_t c : toU32(text)) pieces.emplace_back(1, c);
    const std::u32string ref = toU32(referenceText);

    for (char32_t p = 0x21; p <= 0x7E; ++p) {
        if (isAsciiLetter(p) || (p >= '0' && p <= '9')) continue;
        if (ref.find(p) == std::u32string::npos) continue;
        const std::u32string one(1, p);
        std::vector<std::size_t> inOutput, inInput;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (pieces[i] == one) inOutput.push_back(i);
        for (std::size_t j = ref.find(p); j != std::u32string::npos; j = ref.find(p, j + 1)) inInput.push_back(j);
        // How well the mark at piece i shows itself as the input's mark at j: it shares a
        // neighbour other than a blank, or both, or a blank and the word beyond it (3); it stood between two readings the output
        // set apart ("10-12": "ten - twelve"), or both stand at an end of the text (2); it shares
        // a blank (1); nothing (0).
        // The word beyond the blank beside a mark, in the output (pieces) and in the input, up to
        // a length that tells words apart.
        auto outputWord = [&](std::size_t blank, int step) {
            std::u32string word;
            for (std::size_t k = blank; word.size() < 32;) {
                if (step < 0 ? k == 0 : k + 1 >= pieces.size()) break;
                k = step < 0 ? k - 1 : k + 1;
                if (pieces[k].size() != 1 || isWhiteSpace(pieces[k][0])) break;
                word += pieces[k];
            }
            return word;
        };
        auto inputWord = [&](std::size_t blank, int step) {
            std::u32string word;
            for (std::size_t k = blank; word.size() < 32;) {
                if (step < 0 ? k == 0 : k + 1 >= ref.size()) break;
                k = step < 0 ? k - 1 : k + 1;
                if (isWhiteSpace(ref[k])) break;
                word += ref[k];
            }
            return word;
        };
        auto likeness = [&](std::size_t i, std::size_t j) {
            const bool hasLeft = i > 0 && j > 0, hasRight = i + 1 < pieces.size() && j + 1 < ref.size();
            const bool left = hasLeft && pieces[i - 1] == std::u32string(1, ref[j - 1]);
            const bool right = hasRight && pieces[i + 1] == std::u32string(1, ref[j + 1]);
            if ((left && right) || (left && !isWhiteSpace(ref[j - 1])) || (right && !isWhiteSpace(ref[j + 1]))) return 3;
            // A blank shared, and the same word beyond it ("QX -555" said "QX - five five five").
            const auto sameWord = [](const std::u32string& a, const std::u32string& b) { return !a.empty() && a == b; };
            if ((left && sameWord(outputWord(i - 1, -1), inputWord(j - 1, -1))) ||
                (right && sameWord(outputWord(i + 1, 1), inputWord(j + 1, 1))))
                return 3;
            if (hasLeft && hasRight && pieces[i - 1] == U" " && pieces[i + 1] == U" " && !isWhiteSpace(ref[j - 1]) &&
                !isWhiteSpace(ref[j + 1]))
                return 2;
            if ((i == 0 && j == 0) || (i + 1 == pieces.size() && j + 1 == ref.size())) return 2;
            return left || right ? 1 : 0;
        };
        // A line break or a tab beside the mark in the input is a gap as a blank is (the output
        // may have a blank where the input breaks a line): the blank beside the mark in the
        // output stays, or one is put there.
        auto repair = [&](std::size_t i, std::size_t j) {
            if (i > 0 && j > 0) {
                if (pieces[i - 1] == U" " && !isWhiteSpace(ref[j - 1])) pieces[i - 1].clear();
                else if (!isGap(pieces[i - 1]) && isWhiteSpace(ref[j - 1])) pieces[i - 1].push_back(U' ');
            }
            if (i + 1 < pieces.size() && j + 1 < ref.size()) {
                if (pieces[i + 1] == U" " && !isWhiteSpace(ref[j + 1])) pieces[i + 1].clear();
                else if (!isGap(pieces[i + 1]) && isWhiteSpace(ref[j + 1])) pieces[i].push_back(U' ');
            }
        };
        // First each mark of the output, in order, with the next mark of the input that shows
        // it. A mark before a digit that shares no more than a blank with it ("-5" against
        // "minus five" or "ten - twelve") is a sign a reading may have taken in: it is passed
        // over for a later mark that shows this one better ("15-minute"), unless the next mark
        // of the output is shown by that one as well.
        const std::size_t none = inInput.size();
        std::vector<std::size_t> matched(inOutput.size(), none);
        std::size_t r = 0;
        for (std::size_t n = 0; n < inOutput.size(); ++n) {
            const std::size_t i = inOutput[n];
            for (std::size_t k = r; k < inInput.size() && k < r + kMarksLookedAhead; ++k) {
                const std::size_t j = inInput[k];
                const int alike = likeness(i, j);
                if (alike == 0) continue;
                const bool digitAfter = j + 1 < ref.size() && ref[j + 1] >= U'0' && ref[j + 1] <= U'9';
                const bool sign =
                    alike == 1 && digitAfter && !(i + 1 < pieces.size() && pieces[i + 1] == std::u32string(1, ref[j + 1]));
                if (sign) {
                    std::size_t better = k + 1;
                    while (better < inInput.size() && better <= k + kMarksLookedAhead && likeness(i, inInput[better]) < 2) ++better;
                    const bool found = better < inInput.size() && better <= k + kMarksLookedAhead;
                    if (found &&
                        !(n + 1 < inOutput.size() && likeness(inOutput[n + 1], inInput[better]) >= likeness(i, inInput[better])))
                        continue;
                }
                matched[n] = k;
                break;
            }
            if (matched[n] == none) continue;
            repair(i, inInput[matched[n]]);
            r = matched[n] + 1;
        }
        // Then the marks no neighbour shows (both sides read: "1, 2" said "one,two"), between
        // two marks paired above: in order, where as many stand in the output as in the input
        // there. What the text holds elsewhere decides nothing; a mark of the output without
        // its like in the input is the reading's own and stays as it is.
        // Each pair also stands at about the same place between the paired marks around it: a
        // mark a reading wrote ("null drei null, eins") is not taken for one a reading took in
        // far from it ("€5,5").
        std::size_t fromOut = 0, fromIn = 0;
        for (std::size_t n = 0; n <= inOutput.size(); ++n) {
            if (n < inOutput.size() && matched[n] == none) continue;
            const std::size_t toIn = n < inOutput.size() ? matched[n] : inInput.size();
            const double outStart = fromOut > 0 ? double(inOutput[fromOut - 1]) : 0.0;
            const double outEnd = n < inOutput.size() ? double(inOutput[n]) : double(pieces.size());
            const double inStart = fromIn > 0 ? double(inInput[fromIn - 1]) : 0.0;
            const double inEnd = toIn < inInput.size() ? double(inInput[toIn]) : double(ref.size());
            auto place = [](double at, double from, double to) { return to > from ? (at - from) / (to - from) : 0.0; };
            if (n - fromOut == toIn - fromIn)
                for (std::size_t k = 0; k < n - fromOut; ++k) {
                    const std::size_t i = inOutput[fromOut + k], j = inInput[fromIn + k];
                    if (std::abs(place(double(i), outStart, outEnd) - place(double(j), inStart, inEnd)) <= 0.25) repair(i, j);
                }
            fromOut = n + 1;
            fromIn = toIn + 1;
        }
    }
    std::u32string joined;
    for (auto& piece : pieces) joined += piece;
    return toUtf8(collapseBlanks(joined));
}

namespace driver {
namespace {

// What the verbalize grammar made of each candidate so far: a text repeats its words and
// forms, and the grammar's reading of a candidate depends on the candidate alone.
using Said = std::unordered_map<std::string, std::optional<std::string>>;

// The text of a token that holds only kept text (`name`), or nothing.
const std::u32string* keptText(const Field& token) {
    if (token.val.kind != Val::Kind::block || token.val.fields.size() != 1) return nullptr;
    const Field& f = token.val.fields.front();
    return f.name == "name" && f.val.kind == Val::Kind::string ? &f.val.text : nullptr;
}

bool isBlankByte(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool holdsLineBreak(std::string_view s) { return s.find_first_of("\n\r\v\f") != std::string_view::npos; }
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiMark(char c) { return c > 0x20 && c < 0x7F && !isAsciiAlnum(c); }

// The length in bytes of the white-space character that starts at `at`, 0 where none does.
std::size_t whiteAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    if (isBlankByte(text[at])) return 1;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0xC2 || b > 0xE3) return 0;
    const std::size_t len = b < 0xE0 ? 2 : 3;
    if (at + len > text.size()) return 0;
    return isWhiteSpace(toU32(std::string(text.substr(at, len))).front()) ? len : 0;
}
// Whether the character that ends at `at` is white space.
bool whiteBefore(std::string_view text, std::size_t at) {
    for (std::size_t len = 1; len <= 3 && len <= at; ++len)
        if (whiteAt(text, at - len) == len) return true;
    return false;
}
std::size_t pastWhite(std::string_view text, std::size_t at, std::size_t end) {
    while (at < end) {
        const std::size_t len = whiteAt(text, at);
        if (len == 0) break;
        at += len;
    }
    return at;
}
bool allWhite(std::string_view text, std::size_t from, std::size_t to) { return pastWhite(text, from, to) >= to; }

// The white space between two tokens as the text has it ("" where they touch), or nothing where
// the text does not tell.
using Gap = std::optional<std::string>;

// How far after the last kept text the next is looked for: past the longest readings between
// two (an address, a long telephone number).
constexpr std::size_t kTokenReach = 512; // bytes

// Where a run of tokens of kept text (`kept`, one after another without a reading between) stands
// in `text`, from `from` on, and the white space between its tokens.
struct Found {
    std::size_t begin = 0, end = 0;
    std::vector<std::string> between;
};

// Kept text stands in the text as written, and a run of it after readings stands after some
// text that is not white space (theirs), after nothing but white space where no reading comes
// between; the same holds after it, up to `until` (the next run found) when `readingsAfter` tells.
// The run stands as a token: white space (or an end of the text) on one side at least, and no
// letter or digit glued to a letter or digit of it, so neither a mark inside a reading's text
// ("a@b.de." before "Uhr.") nor a word inside another ("is" in "this") is taken for it. The first
// such place counts, near `from`.
std::optional<Found> findRun(std::string_view text, std::size_t from, std::size_t until, const std::vector<std::string>& kept,
                             bool readingsBefore, std::optional<bool> readingsAfter,
                             const std::function<bool(std::size_t)>& readsBefore = nullptr) {
    auto matchAt = [&](std::size_t at) -> std::optional<Found> {
        Found found{at, at, {}};
        std::size_t p = at;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i > 0) {
                const std::size_t next = pastWhite(text, p, until);
                found.between.emplace_back(text.substr(p, next - p));
                p = next;
            }
            if (p + kept[i].size() > until || text.compare(p, kept[i].size(), kept[i]) != 0) return std::nullopt;
            p += kept[i].size();
        }
        found.end = p;
        const bool white = at == 0 || whiteBefore(text, at) || p == text.size() || whiteAt(text, p) > 0;
        const bool gluedBefore = at > 0 && isAsciiAlnum(text[at - 1]) && isAsciiAlnum(kept.front().front());
        const bool gluedAfter = p < text.size() && isAsciiAlnum(text[p]) && isAsciiAlnum(kept.back().back());
        if (!white || gluedBefore || gluedAfter) return std::nullopt;
        if (readingsAfter && *readingsAfter == allWhite(text, p, until)) return std::nullopt;
        return found;
    };
    if (!readingsBefore) return matchAt(pastWhite(text, from, until));
    for (std::size_t at = text.find(kept.front(), from); at != std::string_view::npos && at < until && at - from <= kTokenReach;
         at = text.find(kept.front(), at + 1)) {
        if (allWhite(text, from, at)) continue;
        if (auto found = matchAt(at); found && (!readsBefore || readsBefore(at))) return found;
    }
    return std::nullopt;
}

bool sameField(const Field& a, const Field& b);
bool sameFields(const std::vector<Field>& a, const std::vector<Field>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameField);
}
bool sameField(const Field& a, const Field& b) {
    return a.name == b.name && a.val.kind == b.val.kind && a.val.text == b.val.text && sameFields(a.val.fields, b.val.fields);
}

// The tokens `text[b, e)` reads as on its own (none where the grammar takes none of it).
std::vector<Field> readAlone(const Grammar& classify, std::string_view text, std::size_t b, std::size_t e) {
    const auto classified = engine::apply(classify, std::string(text.substr(b, e - b)));
    return classified ? TagParser(toU32(*classified)).fields() : std::vector<Field>();
}

// Readings that take in white space ("2:30 p. m.", "1526 ई.", said "ईस्वी" as kept text) leave the runs of white space of
// `text[from, to)` untold where more stand there than between the tokens [first, end) that read
// it. A run that holds a line break lies after the tokens that the text before it, read alone,
// gives (the text after it may read otherwise alone: "1947 में"), and stays there.
void lineBreaksBetween(const Grammar& classify, std::string_view text, std::size_t from, std::size_t to, std::size_t first,
                       std::size_t end, const std::vector<Field>& tokens, std::vector<Gap>& gaps) {
    const std::vector<Field> all(tokens.begin() + std::ptrdiff_t(first), tokens.begin() + std::ptrdiff_t(end));
    for (std::size_t p = pastWhite(text, from, to); p < to;) {
        if (whiteAt(text, p) == 0) {
            ++p;
            continue;
        }
        const std::size_t next = pastWhite(text, p, to);
        if (next < to && holdsLineBreak(text.substr(p, next - p))) {
            const std::string breaks(text.substr(p, next - p));
            const std::vector<Field> before = readAlone(classify, text, from, p);
            const std::size_t split = first + before.size();
            if (!before.empty() && split < end && !gaps[split] &&
                sameFields(before, std::vector<Field>(all.begin(), all.begin() + std::ptrdiff_t(before.size())))) {
                gaps[split] = breaks;
            } else {
                // Or the text after the break read alone gives exactly the last tokens: what
                // stands before a break may read otherwise without the words before it ("der
                // 5. Januar."), what follows it may read otherwise after them ("1947 में").
                const std::vector<Field> after = readAlone(classify, text, next, to);
                if (!after.empty() && after.size() < all.size()) {
                    const std::size_t at = end - after.size();
                    if (!gaps[at] && sameFields(after, std::vector<Field>(all.end() - std::ptrdiff_t(after.size()), all.end())))
                        gaps[at] = breaks;
                }
            }
        }
        p = next;
    }
}

// The white space of `text[from, to)` as the gaps around the tokens [first, end) that read it:
// the run before them and the run after them, and the runs between them where each token reads
// one stretch of text between white space, or none where all read one such stretch together
// ("10-12"). Kept text among them must be found there; otherwise only line breaks between them
// are told (lineBreaksBetween).
void shareSegment(const Grammar& classify, std::string_view text, std::size_t from, std::size_t to, std::size_t first, std::size_t end,
                  const std::vector<Field>& tokens, const std::vector<std::optional<std::string>>& kept, std::vector<Gap>& gaps) {
    if (first == end) {
        if (allWhite(text, from, to)) gaps[first] = std::string(text.substr(from, to - from));
        return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> stretches; // [begin, end) of text between white space
    for (std::size_t p = pastWhite(text, from, to); p < to;) {
        std::size_t q = p;
        while (q < to && whiteAt(text, q) == 0) ++q;
        stretches.emplace_back(p, q);
        p = pastWhite(text, q, to);
    }
    if (stretches.empty()) return;
    gaps[first] = std::string(text.substr(from, stretches.front().first - from));
    gaps[end] = std::string(text.substr(stretches.back().second, to - stretches.back().second));
    const std::size_t count = end - first;
    if (count == 1) return;
    auto keptAsWritten = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            const auto [b, e] = stretches[i];
            if (kept[first + i] && text.substr(b, e - b) != *kept[first + i]) return false;
        }
        return true;
    };
    if (stretches.size() == count && keptAsWritten()) {
        for (std::size_t i = 1; i < count; ++i)
            gaps[first + i] = std::string(text.substr(stretches[i - 1].second, stretches[i].first - stretches[i - 1].second));
    } else if (stretches.size() == 1) {
        // Kept text in order, each after the text of the readings before it.
        const auto [b, e] = stretches.front();
        std::size_t p = b;
        bool afterReading = false;
        for (std::size_t i = first; i < end; ++i) {
            if (!kept[i]) {
                afterReading = true;
                continue;
            }
            const std::size_t at = text.substr(0, e).find(*kept[i], p);
            if (at == std::string_view::npos || (at > p) != afterReading) return;
            p = at + kept[i]->size();
            afterReading = false;
        }
        if ((p < e) != afterReading) return;
        for (std::size_t i = first + 1; i < end; ++i) gaps[i] = std::string();
    } else {
        lineBreaksBetween(classify, text, from, to, first, end, tokens, gaps);
    }
}

// The white space of `text` around its tokens: before the first token, between each two and
// after the last (one more than the tokens). The grammars read white space as a gap and leave it
// out; the driver puts back what the text has there.
//
// Runs of tokens of kept text are found in the text in turn (findRun); the readings between two
// runs read the text between them (shareSegment).
std::vector<Gap> gapsAround(const Grammar& classify, std::string_view text, const std::vector<Field>& tokens) {
    std::vector<std::optional<std::string>> kept(tokens.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const std::u32string* written = keptText(tokens[t]);
        if (written && !written->empty()) kept[t] = toUtf8(*written);
    }
    struct Run {
        std::size_t first, end; // tokens [first, end)
        std::vector<std::string> texts;
        bool words = false;
        std::optional<Found> found;
    };
    std::vector<Run> runs;
    for (std::size_t t = 0; t < tokens.size();) {
        if (!kept[t]) {
            ++t;
            continue;
        }
        Run run{t, t, {}, false, std::nullopt};
        for (; run.end < tokens.size() && kept[run.end]; ++run.end) {
            run.texts.push_back(*kept[run.end]);
            run.words |= std::any_of(run.texts.back().begin(), run.texts.back().end(), [](char c) { return !isAsciiMark(c); });
        }
        t = run.end;
        runs.push_back(std::move(run));
    }
    // A run found whole, or else its longest part found, from its end or from its start: the
    // grammars write words of their own beside a reading ("vingt cinq pour cent"), which the text
    // does not hold, and the run takes them in with the words the text holds after them.
    auto locate = [&](Run& run, std::size_t from, std::size_t until, std::size_t after, std::size_t next, bool ends) {
        const std::size_t count = run.texts.size();
        auto tryPart = [&](std::size_t skip, std::size_t keep) {
            const std::vector<std::string> part(run.texts.begin() + std::ptrdiff_t(skip),
                                                run.texts.begin() + std::ptrdiff_t(skip + keep));
            const std::size_t first = run.first + skip, end = first + keep;
            std::optional<bool> readingsAfter;
            if (next < tokens.size() || ends) readingsAfter = end < next;
            // A mark stands in the text of readings too ("5. Januar."): the text before a place
            // that counts reads alone as the readings before the mark.
            std::function<bool(std::size_t)> readsBefore;
            if (!run.words)
                readsBefore = [&](std::size_t at) {
                    return sameFields(readAlone(classify, text, from, at), std::vector<Field>(tokens.begin() + std::ptrdiff_t(after),
                                                                                              tokens.begin() + std::ptrdiff_t(first)));
                };
            auto found = findRun(text, from, until, part, first > after, readingsAfter, readsBefore);
            if (!found) return false;
            run.first = first;
            run.end = end;
            run.texts = part;
            run.found = std::move(found);
            return true;
        };
        for (std::size_t skip = 0; skip < count; ++skip)
            if (tryPart(skip, count - skip)) return;
        for (std::size_t keep = count - 1; keep > 0; --keep)
            if (tryPart(0, keep)) return;
    };
    // Runs that hold a word first, one after another; then runs of marks alone, between those
    // found around them: a mark is found in a reading's text far more often than a word.
    std::size_t cursor = 0, after = 0; // the text and the tokens after the last run found
    for (auto& run : runs) {
        if (!run.words) continue;
        locate(run, cursor, text.size(), after, tokens.size(), run.end == tokens.size());
        if (run.found) {
            cursor = run.found->end;
            after = run.end;
        }
    }
    cursor = after = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (runs[r].found) {
            cursor = runs[r].found->end;
            after = runs[r].end;
            continue;
        }
        if (runs[r].words) continue;
        std::size_t until = text.size(), next = tokens.size();
        for (std::size_t n = r + 1; n < runs.size(); ++n)
            if (runs[n].found) {
                until = runs[n].found->begin;
                next = runs[n].first;
                break;
            }
        locate(runs[r], cursor, until, after, next, runs[r].end == tokens.size());
        if (runs[r].found) {
            cursor = runs[r].found->end;
            after = runs[r].end;
        }
    }
    std::vector<Gap> gaps(tokens.size() + 1);
    cursor = after = 0;
    for (const auto& run : runs) {
        if (!run.found) continue;
        shareSegment(classify, text, cursor, run.found->begin, after, run.first, tokens, kept, gaps);
        for (std::size_t i = 0; i < run.found->between.size(); ++i) gaps[run.first + 1 + i] = run.found->between[i];
        cursor = run.found->end;
        after = run.end;
    }
    shareSegment(classify, text, cursor, text.size(), after, tokens.size(), tokens, kept, gaps);
    return gaps;
}

// One gap where a token said nothing stood between two: line breaks stay.
Gap joinedGaps(const Gap& a, const Gap& b) {
    if (a && b) return *a + *b;
    if (a && holdsLineBreak(*a)) return a;
    if (b && holdsLineBreak(*b)) return b;
    return std::nullopt;
}

// A blank before a mark that ends a phrase, as readings and separators leave it, goes.
bool closesUp(const std::string& spoken) {
    return !spoken.empty() && std::string_view(".,!?;:").find(spoken.front()) != std::string_view::npos;
}
std::string closedUp(std::string spoken) {
    for (const char* p : {".", ",", "!", "?", ";", ":"}) replaceAll(spoken, std::string(" ") + p, p);
    return spoken;
}

// Appends the spoken text of each token to `joined`, after the white space the text has before
// it (`gaps`, as gapsAround gives them; the one before the first token is `before`, the one after
// the last the caller's): a line break as written; blanks as the separator, written as
// `keptBlank` beside a mark (the post-processing grammars drop a blank there, and the text's own
// stays); nothing where the token touches the one before in the text, unless both are readings.
// Where the text does not tell, the separator, but before a mark that ends a phrase.
void sayTokens(const Grammar& verbalize, const std::vector<Field>& tokens, const std::vector<Gap>& gaps, Gap before,
               const std::string& separator, const std::string& keptBlank, Said& said, std::string& joined, bool& first,
               bool& lastRead) {
    std::optional<Gap> silent; // the gap before a token that said nothing
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        std::string spoken;
        for (const auto& candidate : permute({tokens[t]})) {
            std::string text = toUtf8(candidate);
            auto known = said.find(text);
            if (known == said.end()) {
                auto out = engine::apply(verbalize, text);
                known = said.emplace(std::move(text), std::move(out)).first;
            }
            if (known->second) {
                spoken = *known->second;
                break;
            }
        }
        const bool reading = !keptText(tokens[t]);
        if (reading) spoken = closedUp(spoken);
        Gap gap = t == 0 ? before : gaps[t];
        if (silent) gap = joinedGaps(*silent, gap);
        if (spoken.empty()) {
            silent = gap;
            continue;
        }
        silent.reset();
        // No blank where the two meet: neither the one the text before ends with nor the one
        // the token's speech starts with.
        auto touch = [&] {
            while (!joined.empty() && joined.back() == ' ') joined.pop_back();
            spoken.erase(0, spoken.find_first_not_of(' '));
        };
        if (!first) {
            if (gap && holdsLineBreak(*gap)) {
                touch();
                joined += *gap;
            } else if (gap && gap->empty()) {
                if (reading && lastRead) joined += separator;
                else touch();
            } else if (gap) {
                const bool besideMark =
                    (!joined.empty() && isAsciiMark(joined.back())) || (!spoken.empty() && isAsciiMark(spoken.front()));
                joined += besideMark ? keptBlank : separator;
            } else if (!closesUp(spoken)) {
                joined += separator;
            } else {
                touch();
            }
        }
        joined += spoken;
        first = false;
        lastRead = reading;
    }
}

std::vector<Field> tokensOf(const std::string& classified) { return TagParser(toU32(classified)).fields(); }

// A token holding a class block (a number, a date, ...) rather than a plain word.
bool holdsReading(const Field& token) {
    return token.val.kind == Val::Kind::block && std::any_of(token.val.fields.begin(), token.val.fields.end(),
                                                             [](const Field& f) { return f.val.kind == Val::Kind::block; });
}

std::string collapsedAndTrimmed(const std::string& joined) {
    std::u32string collapsed = collapseBlanks(toU32(joined));
    std::size_t b = 0, e = collapsed.size();
    while (b < e && isWhiteSpace(collapsed[b])) ++b;
    while (e > b && isWhiteSpace(collapsed[e - 1])) --e;
    return toUtf8(collapsed.substr(b, e - b));
}

// The result with the white space that stood before and after the text's first and last words,
// where it holds a line break (the result is trimmed).
std::string withOuterLineBreaks(const std::string& result, std::string_view text) {
    std::size_t lead = 0, trail = text.size();
    while (lead < text.size() && isBlankByte(text[lead])) ++lead;
    while (trail > lead && isBlankByte(text[trail - 1])) --trail;
    const std::string_view before = text.substr(0, lead), after = text.substr(trail);
    return std::string(holdsLineBreak(before) ? before : std::string_view()) + result +
           std::string(holdsLineBreak(after) ? after : std::string_view());
}

// Where the last sentence of `s` ends: before the white space and closing marks at its end.
std::size_t sentenceEnd(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (whiteAt(s, start) != end - start && !isCloser(toU32(std::string(s.substr(start, end - start))).front())) break;
        end = start;
    }
    return end;
}

// `result` with the point that ends `text` where a reading took it in with an abbreviation
// ("um 2:30 p. m." um vierzehn Uhr dreißig.): that point ends the text's last sentence too, so
// it ends the result's, before the same closing marks. Once over the whole result, so that a
// text read in pieces reads as the whole does.
std::string withFinalPoint(const std::string& result, std::string_view text) {
    const std::size_t written = sentenceEnd(text), said = sentenceEnd(result);
    if (written == 0 || text[written - 1] != '.' || (said > 0 && result[said - 1] == '.')) return result;
    return result.substr(0, said) + "." + result.substr(said);
}

bool isWordByte(const std::string& s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= 0x80 || (b >= '0' && b <= '9') || isAsciiLetter(b);
}

// The post-processing grammar over a long text in stretches of at most `longest` bytes. The
// post-processing grammars change text only around blanks, marks and backquotes, so a stretch
// ends between two letters or digits (of any script), where nothing of theirs applies; a text
// without such a place is cut at a character boundary.
std::string postProcessed(const Grammar& post, const std::string& text, std::size_t longest) {
    longest = std::max<std::size_t>(longest, 4); // a character at least
    std::string out;
    out.reserve(text.size());
    auto isBoundary = [&](std::size_t i) { return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.size() - start > longest ? start + longest : text.size();
        if (end < text.size()) {
            std::size_t cut = end;
            while (cut > start + 1 && !(isBoundary(cut) && isWordByte(text, cut) && isWordByte(text, cut - 1))) --cut;
            if (cut > start + 1) end = cut;
            else
                while (end > start + 1 && !isBoundary(end)) --end;
        }
        const std::string stretch = text.substr(start, end - start);
        if (auto processed = engine::apply(post, stretch)) out += *processed;
        else out += stretch;
        start = end;
    }
    return out;
}

// Read before each piece: a number and a mark on a line of their own. The classify grammars give
// a text without any reading no result at all, though its plain words are tokens of the whole
// text once a reading stands somewhere else in it; after the probe a piece starts as a piece of
// the whole text does after a reading, so its plain text is tokenized as the whole text's is.
// The probe's own tokens come first in the result and are left out.
constexpr const char* kProbe = "1!\n";

// A character the text does not hold, to stand for the blanks the post-processing grammar is to
// leave: one of the private use area.
std::string standInFor(const std::string& text) {
    std::string standIn;
    for (char32_t c = 0xE000; c < 0xF8FF; ++c) {
        standIn.clear();
        tolvek::text::appendUtf8(standIn, c);
        if (text.find(standIn) == std::string::npos) break;
    }
    return standIn;
}

std::string postProcessedKeepingBlanks(const Grammar* post, std::string result, const std::string& keptBlank, std::size_t longest) {
    if (post) result = postProcessed(*post, result, longest);
    if (keptBlank == " ") return result;
    return toUtf8(collapseBlanks(toU32(tolvek::text::replaceAll(result, keptBlank, " "))));
}

} // namespace

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, const std::string& text,
                      const std::string& separator, const Cutting& cutting) {
    const auto pieces = cutIntoPieces(text, cutting, separator.empty());
    std::string joined;
    bool first = true, lastRead = false;
    Said said;
    // Scripts written without blanks keep white space in their tokens, line breaks too.
    const bool keepsWhiteSpace = separator.empty();
    const std::string keptBlank = post && !keepsWhiteSpace ? standInFor(text) : separator;
    auto gapsOf = [&](std::string_view part, const std::vector<Field>& tokens) {
        return keepsWhiteSpace ? std::vector<Gap>(tokens.size() + 1) : gapsAround(classify, part, tokens);
    };
    if (pieces.size() == 1) {
        auto classified = engine::apply(classify, text);
        if (!classified) return text;
        const auto tokens = tokensOf(*classified);
        const auto gaps = gapsOf(text, tokens);
        sayTokens(verbalize, tokens, gaps, gaps.front(), separator, keptBlank, said, joined, first, lastRead);
        const std::string result = collapsedAndTrimmed(joined);
        return withFinalPoint(withOuterLineBreaks(postProcessedKeepingBlanks(post, result, keptBlank, std::string::npos), text), text);
    }

    // The whole text has a reading, and so is not handed back as written, when one of its
    // pieces has: the grammars take every reading they can.
    const auto probed = engine::apply(classify, kProbe);
    bool read = false;
    // The white space after the last token of the piece before.
    Gap pending = std::string();
    for (const auto& piece : pieces) {
        const std::string part = text.substr(piece.begin, piece.end - piece.begin);
        std::vector<Field> tokens;
        const auto classified = probed ? engine::apply(classify, kProbe + part) : std::nullopt;
        if (classified && classified->compare(0, probed->size(), *probed) == 0) {
            tokens = tokensOf(classified->substr(probed->size()));
        } else if (const auto alone = engine::apply(classify, part)) {
            // A grammar that does not read the probe as the bundled ones do: the piece read on
            // its own, and said as written when that finds nothing.
            tokens = tokensOf(*alone);
        } else {
            Field plain{"tokens", {}};
            plain.val.kind = Val::Kind::block;
            plain.val.fields.push_back({"name", {Val::Kind::string, toU32(part), {}}});
            tokens.push_back(std::move(plain));
        }
        read |= std::any_of(tokens.begin(), tokens.end(), holdsReading);
        const auto gaps = gapsOf(part, tokens);
        // The white space between two pieces ends the one and may start the other; pieces cut
        // inside a stretch of text touch.
        const Gap between = piece.glued ? Gap(std::string()) : joinedGaps(pending, gaps.front());
        if (tokens.empty()) {
            pending = between;
            continue;
        }
        sayTokens(verbalize, tokens, gaps, between, separator, keptBlank, said, joined, first, lastRead);
        pending = gaps.back();
    }
    if (!read) return text;
    const std::string result = collapsedAndTrimmed(joined);
    return withFinalPoint(withOuterLineBreaks(postProcessedKeepingBlanks(post, result, keptBlank, cutting.longest), text), text);
}

} // namespace driver
} // namespace textnorm
