#include "speech/textnorm/Driver.h"

#include "platform/text/Utf8.h"
#include "speech/textnorm/Grammar.h"

#include <algorithm>
#include <numeric>
#include <optional>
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
        const auto nRef = std::size_t(std::count(ref.begin(), ref.end(), p));
        const auto nOut = std::size_t(std::count(pieces.begin(), pieces.end(), one));
        std::size_t r = 0;
        bool exhausted = false;
        for (std::size_t i = 0; i < pieces.size() && !exhausted; ++i) {
            if (pieces[i] != one) continue;
            for (;;) {
                const std::size_t j = ref.find(p, r);
                if (j == std::u32string::npos) {
                    exhausted = true;
                    break;
                }
                const bool hasLeft = i > 0 && j > 0;
                const bool hasRight = i + 1 < pieces.size() && j + 1 < ref.size();
                const bool accepted = (hasLeft && pieces[i - 1] == std::u32string(1, ref[j - 1])) ||
                                      (hasRight && pieces[i + 1] == std::u32string(1, ref[j + 1])) || nRef == nOut;
                if (!accepted) {
                    r = j + 1;
                    continue;
                }
                // A line break or a tab beside the mark in the input is a gap as a blank is (the
                // output has a blank where the input breaks a line): the blank beside the mark in
                // the output stays, or one is put there.
                if (hasLeft) {
                    if (pieces[i - 1] == U" " && !isWhiteSpace(ref[j - 1])) pieces[i - 1].clear();
                    else if (!isGap(pieces[i - 1]) && isWhiteSpace(ref[j - 1])) pieces[i - 1].push_back(U' ');
                }
                if (hasRight) {
                    if (pieces[i + 1] == U" " && !isWhiteSpace(ref[j + 1])) pieces[i + 1].clear();
                    else if (!isGap(pieces[i + 1]) && isWhiteSpace(ref[j + 1])) pieces[i].push_back(U' ');
                }
                r = j + 1;
                break;
            }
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

// Appends the spoken text of each token to `joined`, the tokens apart by the separator (none
// before the very first token, nor before the first of a piece glued to the one before).
void sayTokens(const Grammar& verbalize, const std::vector<Field>& tokens, const std::string& separator, bool glued, Said& said,
               std::string& joined, bool& first) {
    for (const auto& token : tokens) {
        std::string spoken;
        for (const auto& candidate : permute({token})) {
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
        if (!first && !glued) joined += separator;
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
    if (pieces.size() == 1) {
        auto classified = engine::apply(classify, text);
        if (!classified) return text;
        sayTokens(verbalize, tokensOf(*classified), separator, false, said, joined, first);
        std::string result = collapsedAndTrimmed(joined);
        if (post) {
            if (auto out = engine::apply(*post, result)) result = std::move(*out);
        }
        return post_process_punct(result, text);
    }

    // The whole text has a reading, and so is not handed back as written, when one of its
    // pieces has: the grammars take every reading they can.
    const auto probed = engine::apply(classify, kProbe);
    bool read = false;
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
        sayTokens(verbalize, tokens, separator, piece.glued, said, joined, first);
    }
    if (!read) return text;
    std::string result = collapsedAndTrimmed(joined);
    if (post) result = postProcessed(*post, result, cutting.longest);
    return post_process_punct(result, text);
}

} // namespace driver
} // namespace textnorm
