#pragma once

#include "speech/textnorm/Pieces.h"

#include <cstddef>
#include <string>
#include <vector>

namespace textnorm {

class Grammar;

struct Field;

// The value of a field: a quoted string, a block of fields, or the order flag.
struct Val {
    enum class Kind { string, block, orderFlag };
    Kind kind = Kind::string;
    std::u32string text;       // string
    std::vector<Field> fields; // block
};

struct Field {
    std::string name;
    Val val;
};

// Reads tagged token text (as written by a classify grammar) into fields.
class TagParser {
public:
    explicit TagParser(std::u32string text) : text_(std::move(text)) {}
    std::vector<Field> fields();

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    void skipWhitespace();
    Field blockField(std::string name);
    std::u32string text_;
    std::size_t pos_ = 0;
};

// Candidate serialisations per token: a block of k fields has k! orderings, and nested blocks
// multiply, so one call stops at this many (all orderings of six fields), given order first.
inline constexpr std::size_t kMaxCandidates = 720;

std::vector<std::vector<Field>> perms(const std::vector<Field>& fields);
std::vector<std::u32string> permute(const std::vector<Field>& fields);

std::string post_process_punct(const std::string& text, const std::string& input);

// Collapses runs of U+0020 to one blank.
std::u32string collapseBlanks(const std::u32string& s);
bool isWhiteSpace(char32_t c);

std::u32string toU32(const std::string& utf8);
std::string toUtf8(const std::u32string& s);

namespace driver {

// A text longer than `cutting.shortest` is cut into pieces (Pieces.h); each is classified in
// the context it has in the whole text, and their tokens are said and joined as the whole
// text's would be. A point that ends the text stays at the result's end, also where a reading
// took it in with an abbreviation ("2:30 p. m.", "5 Jan.").
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, const std::string& text,
                      const std::string& separator, const Cutting& cutting = Cutting{});

} // namespace driver
} // namespace textnorm
