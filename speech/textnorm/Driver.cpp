#include "speech/textnorm/Driver.h"

#include "platform/text/Utf8.h"
#include "speech/textnorm/Grammar.h"

#include <algorithm>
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

// The white space of `text` around its tokens, where it holds a line break: before the first
// token, between each two and after the last (one more than the tokens), empty where it holds
// none. The grammars read white space as a gap and leave it out, so the driver puts the
// separator between tokens; the text's own line breaks are put back from here.
//
// Kept text stands in the text as written, so each token of it is found there in turn; the
// readings between two such tokens take the text between them, and the white space of that text
// is theirs in order: the first run before the first reading, the last after the last, and the
// runs between when each reading is one run of text (otherwise those stay separators).
// How far after the last token of kept text the next one is looked for: past the longest
// readings between two of them (an address, a long telephone number).
constexpr std::size_t kTokenReach = 512; // bytes

std::vector<std::string> lineBreaksAround(std::string_view text, const std::vector<Field>& tokens) {
    std::vector<std::string> gaps(tokens.size() + 1);
    // Assigns the white space of text[from, to) to gaps [firstGap, lastGap].
    auto share = [&](std::size_t from, std::size_t to, std::size_t firstGap, std::size_t lastGap) {
        std::vector<std::string_view> runs; // white space, text, white space, ..., white space
        std::size_t i = from;
        while (true) {
            const std::size_t start = i;
            while (i < to && isBlankByte(text[i])) ++i;
            runs.push_back(text.substr(start, i - start));
            if (i >= to) break;
            while (i < to && !isBlankByte(text[i])) ++i;
            runs.emplace_back(); // the text between, marked by an empty run after it
        }
        // runs alternates white space and markers: white space at even places.
        std::vector<std::string_view> white;
        for (std::size_t k = 0; k < runs.size(); k += 2) white.push_back(runs[k]);
        const std::size_t readings = lastGap - firstGap;
        if (readings == 0) {
            if (white.size() == 1) gaps[firstGap] = std::string(white.front());
        } else if (white.size() == readings + 1 && readings > 1) {
            for (std::size_t k = 0; k < white.size(); ++k) gaps[firstGap + k] = std::string(white[k]);
        } else if (white.size() > 1) {
            gaps[firstGap] = std::string(white.front());
            gaps[lastGap] = std::string(white.back());
        }
    };
    std::size_t cursor = 0, firstGap = 0;
    for (std::size_t t = 0; t <= tokens.size(); ++t) {
        std::size_t start = text.size(), end = text.size();
        if (t < tokens.size()) {
            const std::u32string* kept = keptText(tokens[t]);
            if (!kept) continue;
            const std::string written = toUtf8(*kept);
            if (written.empty()) continue;
            // Where it stands as a token: white space (or an end of the text) on one side at
            // least, and no letter or digit glued to a letter or digit of it, so neither a mark
            // inside a reading's text ("a@b.de." before "Uhr.") nor a word inside another ("is"
            // in "this") is taken for it. Only the first such place counts, near the last one.
            auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
            auto atTokenEdge = [&](std::size_t at) {
                const std::size_t after = at + written.size();
                const bool white = at == 0 || isBlankByte(text[at - 1]) || after == text.size() || isBlankByte(text[after]);
                const bool gluedBefore = at > 0 && alnum(text[at - 1]) && alnum(written.front());
                const bool gluedAfter = after < text.size() && alnum(text[after]) && alnum(written.back());
                return white && !gluedBefore && !gluedAfter;
            };
            start = text.find(written, cursor);
            while (start != std::string_view::npos && start - cursor <= kTokenReach && !atTokenEdge(start))
                start = text.find(written, start + 1);
            if (start == std::string_view::npos || start - cursor > kTokenReach) continue;
            end = start + written.size();
        }
        share(cursor, start, firstGap, t);
        cursor = end;
        firstGap = t + 1;
    }
    for (auto& gap : gaps)
        if (!holdsLineBreak(gap)) gap.clear();
    return gaps;
}

// Appends the spoken text of each token to `joined`, the tokens apart by the separator (none
// before the very first token, nor before the first of a piece glued to the one before) or by
// the line breaks the text has there (`gaps`, as lineBreaksAround gives them; the last one is
// the caller's).
void sayTokens(const Grammar& verbalize, const std::vector<Field>& tokens, const std::vector<std::string>& gaps,
               const std::string& separator, bool glued, Said& said, std::string& joined, bool& first) {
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
        if (!gaps[t].empty() && !first) {
            while (!joined.empty() && joined.back() == ' ') joined.pop_back();
            joined += gaps[t];
            spoken.erase(0, spoken.find_first_not_of(' '));
        } else if (!first && !glued) {
            joined += separator;
        }
        joined += spoken;
        first = glued = false;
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

} // namespace

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, const std::string& text,
                      const std::string& separator, const Cutting& cutting) {
    const auto pieces = cutIntoPieces(text, cutting, separator.empty());
    std::string joined;
    bool first = true;
    Said said;
    // Scripts written without blanks keep white space in their tokens, line breaks too.
    const bool keepsWhiteSpace = separator.empty();
    auto gapsOf = [&](std::string_view part, const std::vector<Field>& tokens) {
        return keepsWhiteSpace ? std::vector<std::string>(tokens.size() + 1) : lineBreaksAround(part, tokens);
    };
    if (pieces.size() == 1) {
        auto classified = engine::apply(classify, text);
        if (!classified) return text;
        const auto tokens = tokensOf(*classified);
        const auto gaps = gapsOf(text, tokens);
        sayTokens(verbalize, tokens, gaps, separator, false, said, joined, first);
        std::string result = collapsedAndTrimmed(joined);
        if (post) {
            if (auto out = engine::apply(*post, result)) result = std::move(*out);
        }
        return withOuterLineBreaks(post_process_punct(result, text), text);
    }

    // The whole text has a reading, and so is not handed back as written, when one of its
    // pieces has: the grammars take every reading they can.
    const auto probed = engine::apply(classify, kProbe);
    bool read = false;
    // The white space after the last token of the piece before, where it holds a line break.
    std::string pending;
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
        auto gaps = gapsOf(part, tokens);
        // The white space between two pieces ends the one and may start the other.
        gaps.front() = holdsLineBreak(pending + gaps.front()) ? pending + gaps.front() : std::string();
        if (tokens.empty()) {
            pending = gaps.front();
            continue;
        }
        sayTokens(verbalize, tokens, gaps, separator, piece.glued, said, joined, first);
        pending = gaps.back();
    }
    if (!read) return text;
    std::string result = collapsedAndTrimmed(joined);
    if (post) result = postProcessed(*post, result, cutting.longest);
    return withOuterLineBreaks(post_process_punct(result, text), text);
}

} // namespace driver
} // namespace textnorm
