/*
 * Turns the text of a model.mil program into a Program tree by recursive descent. The Lexer cuts
 * the text into tokens, and the Parser holds one of them as lookahead, with a method for each
 * construct: functions hold statements, and statements hold arguments, types and literals. A
 * parsing method expects token_ to be the first token of its construct and leaves it on the first
 * one after, so the order of advance() calls is what keeps the methods in step. Faults end the
 * parse by throwing MLModelError with a line number, so no partial tree is returned. The table of
 * type names at the top serves both the parser and scalarTypeName().
 */
#include "platform/ml/MilProgram.h"

#include "platform/ml/MLModelError.h"
#include "platform/text/FloatText.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tolvek::ml::mil {

namespace {

struct TypeName {
    const char* text;
    ScalarType type;
};

// Searched in both directions, by text in lookupType() and by type in scalarTypeName(), so a text
// or a type must stand here only once. A type without a row is refused by the parser as unknown.
constexpr TypeName kTypeNames[] = {
    {"fp16", ScalarType::fp16},   {"fp32", ScalarType::fp32},     {"fp64", ScalarType::fp64},     {"bf16", ScalarType::bf16},
    {"int8", ScalarType::int8},   {"uint8", ScalarType::uint8},   {"int16", ScalarType::int16},   {"uint16", ScalarType::uint16},
    {"int32", ScalarType::int32}, {"uint32", ScalarType::uint32}, {"int64", ScalarType::int64},   {"uint64", ScalarType::uint64},
    {"uint1", ScalarType::uint1}, {"uint2", ScalarType::uint2},   {"uint3", ScalarType::uint3},   {"uint4", ScalarType::uint4},
    {"uint6", ScalarType::uint6}, {"bool", ScalarType::bool_},    {"string", ScalarType::string},
};

// Leaves `type` untouched when the name is unknown, so a caller may read it only after true.
bool lookupType(std::string_view text, ScalarType& type) {
    for (const auto& entry : kTypeNames)
        if (text == entry.text) {
            type = entry.type;
            return true;
        }
    return false;
}

// A default token is the end of the text. For a string, `text` holds the decoded contents without
// quotes; for a number it holds the spelling as written, converted only when a literal or
// dimension needs it.
struct Token {
    enum class Kind { end, identifier, number, string, punct, arrow };
    Kind kind = Kind::end;
    std::string text;
    char punct = 0;
    int line = 1;
    std::size_t offset = 0; // where the token starts in the text
};

// Keeps only a view, so the text must outlive the lexer. Tokens own copies of their text and do
// not depend on it.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    Token next() {
        skipSpace();
        Token token;
        token.line = line_;
        token.offset = pos_;
        // At the end pos_ no longer moves, so further calls keep returning an end token. Loops in
        // the parser rely on this to notice text that stops early.
        if (pos_ >= text_.size()) return token;
        const char c = text_[pos_];
        // The cast matters: the <cctype> functions are undefined for negative values, which a
        // plain char can hold for bytes above 127.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t start = pos_;
            while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
            token.kind = Token::Kind::identifier;
            token.text = std::string(text_.substr(start, pos_ - start));
            return token;
        }
        // A '-' starts a number unless '>' follows, which leaves "->" for the arrow case below. A
        // '-' as the very last character fits neither case and ends as an unexpected character.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
            (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '>')) {
            std::size_t start = pos_++;
            while (pos_ < text_.size()) {
                const char d = text_[pos_];
                const char prev = text_[pos_ - 1];
                // Takes more than a valid number could hold and leaves the judgement to number().
                // A sign continues the token only after an exponent letter: "1e-5" is one token,
                // while "3-2" stops before the '-'.
                if (std::isalnum(static_cast<unsigned char>(d)) || d == '.' ||
                    ((d == '+' || d == '-') && (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P')))
                    ++pos_;
                else break;
            }
            token.kind = Token::Kind::number;
            token.text = std::string(text_.substr(start, pos_ - start));
            return token;
        }
        if (c == '"') {
            ++pos_;
            std::string value;
            for (;;) {
                if (pos_ >= text_.size()) fail(line_, "unterminated string");
                char d = text_[pos_++];
                if (d == '"') break;
                // Since a string cannot span lines, skipSpace() is the only place that has to
                // count them.
                if (d == '\n') fail(line_, "line break inside a string");
                if (d == '\\') {
                    if (pos_ >= text_.size()) fail(line_, "unterminated string");
                    char e = text_[pos_++];
                    switch (e) {
                    case 'n': d = '\n'; break;
                    case 't': d = '\t'; break;
                    case '"': d = '"'; break;
                    case '\\': d = '\\'; break;
                    default: fail(line_, "unknown escape in a string");
                    }
                }
                value += d;
            }
            token.kind = Token::Kind::string;
            token.text = std::move(value);
            return token;
        }
        if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
            pos_ += 2;
            token.kind = Token::Kind::arrow;
            token.text = "->";
            return token;
        }
        // Each of these is a token by itself, so the ">>" that closes state<tensor<...>> arrives
        // as two tokens and each level consumes its own.
        static constexpr std::string_view kPunct = "()[]{}<>,=;?";
        if (kPunct.find(c) != std::string_view::npos) {
            ++pos_;
            token.kind = Token::Kind::punct;
            token.punct = c;
            token.text = std::string(1, c);
            return token;
        }
        fail(line_, std::string("unexpected character '") +
                        (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                                     : "\\x" + std::to_string(static_cast<unsigned char>(c))) +
                        "'");
    }

    // Static and given the line, so that the parser can report the line of its current token
    // rather than the one the lexer has reached.
    [[noreturn]] static void fail(int line, const std::string& message) {
        throw MLModelError(MLModelError::Code::io, "model.mil line " + std::to_string(line) + ": " + message);
    }

    // Just past the last token read.
    std::size_t position() const { return pos_; }

private:
    // Skips blanks and // comments. A comment is skipped up to its line break but not over it, so
    // that the next round of the loop counts the line.
    void skipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// Nested constructs pass a depth that grows with each call and is tested by checkDepth(); without
// that bound, deeply nested text could exhaust the stack.
class Parser {
public:
    // Loads the first token, so construction itself can throw on bad text.
    Parser(std::string_view text, const ParseLimits& limits) : text_(text), lexer_(text), limits_(limits) { advance(); }

    Program program() {
        Program program;
        expectIdentifier("program");
        expectPunct('(');
        if (token_.kind != Token::Kind::number) fail("expected the program version");
        // Kept as spelled, so "1.0" stays "1.0" and is not turned into a number.
        program.version = token_.text;
        advance();
        expectPunct(')');
        // The program's own attribute list is checked for balance and then dropped, unlike a
        // function's, which is kept as text.
        if (isPunct('[')) skipBalanced();
        expectPunct('{');
        while (!isPunct('}')) program.functions.push_back(function());
        advance();
        if (token_.kind != Token::Kind::end) fail("text after the end of the program");
        if (program.functions.empty()) fail("the program has no function");
        return program;
    }

private:
    // Reads `func name<opset>(type name, ...) [attributes] { statements } -> (names);`, where the
    // opset and the attributes are optional. The outputs are names only; whether a statement
    // defines them is not checked here.
    Function function() {
        Function fn;
        fn.line = token_.line;
        expectIdentifier("func");
        fn.name = identifier("a function name");
        if (isPunct('<')) {
            advance();
            fn.opset = identifier("an opset name");
            expectPunct('>');
        }
        expectPunct('(');
        if (!isPunct(')')) {
            // The comma loops here and below share one shape: after a comma another item must
            // follow, so a trailing comma is an error, and an empty list is handled by the test
            // before the loop.
            for (;;) {
                NamedValue param;
                param.type = valueType(0);
                param.name = identifier("an input name");
                fn.inputs.push_back(std::move(param));
                if (isPunct(',')) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expectPunct(')');
        if (isPunct('[')) fn.attributeText = skipBalanced();
        expectPunct('{');
        while (!isPunct('}')) fn.statements.push_back(statement());
        advance();
        if (token_.kind != Token::Kind::arrow) fail("expected '->' and the function's outputs");
        advance();
        expectPunct('(');
        if (!isPunct(')')) {
            for (;;) {
                fn.outputs.push_back(identifier("an output name"));
                if (isPunct(',')) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expectPunct(')');
        expectPunct(';');
        return fn;
    }

    // Reads `type name, ... = op(arg = value, ...)[attr = literal, ...];`. At least one output is
    // required, while the arguments may be empty and the attribute list may be missing.
    Statement statement() {
        Statement st;
        st.line = token_.line;
        for (;;) {
            NamedValue out;
            out.type = valueType(0);
            out.name = identifier("a value name");
            st.outputs.push_back(std::move(out));
            if (isPunct(',')) {
                advance();
                continue;
            }
            break;
        }
        expectPunct('=');
        st.op = identifier("an operation name");
        expectPunct('(');
        if (!isPunct(')')) {
            for (;;) {
                // Read in a statement of its own because the name must be consumed before the
                // value, and C++ does not fix the order in which the arguments of one call are
                // evaluated.
                std::string name = identifier("an argument name");
                expectPunct('=');
                st.arguments.emplace_back(std::move(name), argument(0));
                if (isPunct(',')) {
                    advance();
                    continue;
                }
                break;
            }
        }
        expectPunct(')');
        if (isPunct('[')) {
            advance();
            if (!isPunct(']')) {
                for (;;) {
                    std::string name = identifier("an attribute name");
                    expectPunct('=');
                    Literal value = literal(0);
                    // A repeated attribute name replaces the earlier value, whereas repeated
                    // arguments are all kept, in the order written.
                    st.attributes[name] = std::move(value);
                    if (isPunct(',')) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expectPunct(']');
        }
        expectPunct(';');
        return st;
    }

    // Chooses by the first token: '(' opens a tuple, "tensor" or a scalar type name starts a
    // literal, and any other identifier is a variable. A variable can therefore not be referred to
    // here by a name such as int32.
    Argument argument(int depth) {
        checkDepth(depth);
        Argument arg;
        if (isPunct('(')) {
            advance();
            arg.kind = Argument::Kind::tuple;
            if (!isPunct(')')) {
                for (;;) {
                    arg.tuple.push_back(argument(depth + 1));
                    if (isPunct(',')) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expectPunct(')');
            return arg;
        }
        if (token_.kind != Token::Kind::identifier) fail("expected a value name or a literal");
        ScalarType scalar;
        if (token_.text == "tensor" || lookupType(token_.text, scalar)) {
            arg.kind = Argument::Kind::literal;
            // The type word has only been looked at, not consumed, because literal() reads its
            // type itself.
            arg.literal = literal(depth + 1);
            return arg;
        }
        arg.kind = Argument::Kind::variable;
        arg.variable = token_.text;
        advance();
        return arg;
    }

    ValueType valueType(int depth) {
        checkDepth(depth);
        if (token_.kind != Token::Kind::identifier) fail("expected a type");
        ValueType type;
        // Copied because advance() overwrites token_.
        const std::string word = token_.text;
        advance();
        if (word == "tensor") {
            type.kind = ValueType::Kind::tensor;
            expectPunct('<');
            type.element = scalarType();
            expectPunct(',');
            expectPunct('[');
            if (!isPunct(']')) {
                for (;;) {
                    if (isPunct('?')) {
                        type.dims.push_back(kFlexibleDim);
                        advance();
                    } else if (token_.kind == Token::Kind::identifier) {
                        type.dims.push_back(kFlexibleDim); // a named symbolic size
                        advance();
                    } else {
                        // The bounds keep a fixed size from 0 to 2^31-1, so a negative entry in
                        // dims can only be kFlexibleDim.
                        type.dims.push_back(integer("a dimension", 0, std::numeric_limits<std::int32_t>::max()));
                    }
                    // Tested after the push, so the 16th dimension passes and the 17th throws.
                    if (type.dims.size() > 16) fail("a tensor of more than 16 dimensions");
                    if (isPunct(',')) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expectPunct(']');
            expectPunct('>');
            return type;
        }
        if (word == "state") {
            expectPunct('<');
            ValueType inner = valueType(depth + 1);
            if (inner.kind != ValueType::Kind::tensor) fail("a state must hold a tensor");
            expectPunct('>');
            // The state takes over the element type and dims of the tensor it holds; only the kind
            // changes.
            inner.kind = ValueType::Kind::state;
            return inner;
        }
        if (word == "list" || word == "tuple" || word == "dict") {
            type.kind = ValueType::Kind::other;
            // The contents of these types are not kept. The result has no dims, and its element
            // stays at the default, so callers must look at `kind` first.
            skipAngle(depth + 1);
            return type;
        }
        if (!lookupType(word, type.element)) fail("unknown type '" + word + "'");
        type.kind = ValueType::Kind::scalar;
        return type;
    }

    // Counts only angle brackets. For `<string, tensor<int32, [2]>>` the level goes 1, 2, 1, 0,
    // and the last advance() steps past the closing '>'.
    void skipAngle(int depth) {
        checkDepth(depth);
        expectPunct('<');
        int level = 1;
        while (level > 0) {
            if (token_.kind == Token::Kind::end) fail("unterminated type");
            if (isPunct('<')) ++level;
            if (isPunct('>')) --level;
            if (level > limits_.maxNesting) fail("types nested too deeply");
            advance();
        }
    }

    ScalarType scalarType() {
        if (token_.kind != Token::Kind::identifier) fail("expected an element type");
        ScalarType type;
        if (!lookupType(token_.text, type)) fail("unknown element type '" + token_.text + "'");
        advance();
        return type;
    }

    // Reads `type(body)`. The result is one of three forms: values in `numbers` or `strings`, a
    // reference into the weight file with isBlob set, or just the type for structured literals.
    Literal literal(int depth) {
        checkDepth(depth);
        Literal lit;
        lit.type = valueType(depth + 1);
        if (lit.type.kind == ValueType::Kind::state) fail("a literal cannot be a state");
        expectPunct('(');
        if (lit.type.kind == ValueType::Kind::other) {
            // Structured literals (dictionaries, tuples) only appear in attributes we keep as text.
            int level = 1;
            // The opening '(' is already consumed, so the level starts at 1. The loop stops with
            // the closing bracket still in token_, and the advance() after it consumes that.
            // Brackets inside quoted strings do not count, as a string is a single token.
            while (level > 0) {
                if (token_.kind == Token::Kind::end) fail("unterminated literal");
                if (isPunct('(') || isPunct('[') || isPunct('{')) ++level;
                if (isPunct(')') || isPunct(']') || isPunct('}')) --level;
                if (level > limits_.maxNesting) fail("literal nested too deeply");
                if (level > 0) advance();
            }
            advance();
            return lit;
        }
        if (token_.kind == Token::Kind::identifier && token_.text == "BLOBFILE") {
            if (lit.type.kind != ValueType::Kind::tensor) fail("only tensors can live in the weight file");
            if (lit.type.hasFlexibleDims()) fail("a weight tensor needs a fixed shape");
            advance();
            expectPunct('(');
            bool havePath = false, haveOffset = false;
            for (;;) {
                // The path and offset are typed literals themselves, such as `offset =
                // uint64(64)`, so they go through literal() again. They may come in either order.
                std::string key = identifier("'path' or 'offset'");
                expectPunct('=');
                Literal value = literal(depth + 1);
                if (key == "path" && value.type.element == ScalarType::string && value.strings.size() == 1) {
                    lit.blob.path = value.strings[0];
                    havePath = true;
                } else if (key == "offset" && isIntegerType(value.type.element) && value.numbers.size() == 1 &&
                           value.numbers[0] >= 0 && value.numbers[0] < 9.0e15) {
                    // The value is whole, not negative and below 9.0e15, which is less than 2^53,
                    // so the double holds it exactly and the cast loses nothing.
                    lit.blob.offset = static_cast<std::uint64_t>(value.numbers[0]);
                    haveOffset = true;
                } else {
                    fail("bad BLOBFILE argument '" + key + "'");
                }
                if (isPunct(',')) {
                    advance();
                    continue;
                }
                break;
            }
            expectPunct(')');
            if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
            // Returns before the count check below, since the values are not in the text and
            // `numbers` stays empty.
            lit.isBlob = true;
            expectPunct(')');
            return lit;
        }
        // A scalar and a tensor of rank 0 both need exactly one value; a dimension of 0 makes it
        // none.
        std::size_t expected = 1;
        if (lit.type.kind == ValueType::Kind::tensor) {
            if (lit.type.hasFlexibleDims()) fail("a literal tensor needs a fixed shape");
            for (auto d : lit.type.dims) {
                // Divides before multiplying so the product cannot overflow, and skips 0 to avoid
                // dividing by it. With a limit of 16777216, [4096, 4096] passes because 4096 is
                // not above 16777216 / 4096 = 4096, while [4096, 4097] fails because 4096 is above
                // 4095.
                if (d != 0 && expected > limits_.maxLiteralElements / static_cast<std::size_t>(d)) fail("literal tensor too large");
                expected *= static_cast<std::size_t>(d);
            }
        }
        literalBody(lit, depth + 1);
        expectPunct(')');
        // Booleans are stored as numbers, so only the string type counts `strings`.
        const std::size_t got = lit.type.element == ScalarType::string ? lit.strings.size() : lit.numbers.size();
        if (got != expected) fail("literal holds " + std::to_string(got) + " values but its type needs " + std::to_string(expected));
        return lit;
    }

    // Appends values in the order written, which is row-major for nested lists. Brackets leave no
    // trace in the result: [[1, 2], [3, 4]] and [1, 2, 3, 4] both give 1, 2, 3, 4, and literal()
    // compares only the total with the shape.
    void literalBody(Literal& lit, int depth) {
        checkDepth(depth);
        if (isPunct('[')) {
            advance();
            if (!isPunct(']')) {
                for (;;) {
                    literalBody(lit, depth + 1);
                    if (isPunct(',')) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expectPunct(']');
            return;
        }
        // Applies while reading, so a body much longer than its declared shape stops at the limit
        // instead of filling memory before the count is compared.
        if (lit.numbers.size() + lit.strings.size() >= limits_.maxLiteralElements) fail("literal too large");
        if (lit.type.element == ScalarType::string) {
            if (token_.kind != Token::Kind::string) fail("expected a string");
            lit.strings.push_back(token_.text);
            advance();
            return;
        }
        if (lit.type.element == ScalarType::bool_) {
            if (token_.kind == Token::Kind::identifier && (token_.text == "true" || token_.text == "false")) {
                lit.numbers.push_back(token_.text == "true" ? 1.0 : 0.0);
                advance();
                return;
            }
            fail("expected true or false");
        }
        double value = 0;
        // The lexer delivers these words as identifiers, so they need a case of their own; "-inf"
        // starts with '-' and arrives as a number token. Integer types fall through to the error
        // below.
        if (token_.kind == Token::Kind::identifier && isFloatType(lit.type.element) &&
            (token_.text == "inf" || token_.text == "nan")) {
            value = token_.text == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
        } else {
            if (token_.kind != Token::Kind::number) fail("expected a number");
            value = number(token_.text);
        }
        if (isIntegerType(lit.type.element)) {
            // Integers are held as doubles, which are exact up to 2^53, a little above 9.0e15. The
            // test is on the value and not the spelling, so a whole value written with a fraction
            // or exponent passes, while 2.5 does not.
            if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 9.0e15)
                fail("'" + token_.text + "' is not an integer");
        }
        lit.numbers.push_back(value);
        advance();
    }

    double number(const std::string& text) {
        // The model's own notation, whatever locale the host process set.
        const std::optional<double> value = tolvek::text::parseCDouble(text);
        if (!value) fail("malformed number '" + text + "'");
        return *value;
    }

    // Both bounds are inclusive. They are compared as doubles before the cast, because casting a
    // double outside the range of the integer type is undefined.
    std::int64_t integer(const char* what, std::int64_t lo, std::int64_t hi) {
        if (token_.kind != Token::Kind::number) fail(std::string("expected ") + what);
        const double value = number(token_.text);
        if (!std::isfinite(value) || value != std::floor(value) || value < static_cast<double>(lo) || value > static_cast<double>(hi))
            fail(std::string("bad ") + what + " '" + token_.text + "'");
        advance();
        return static_cast<std::int64_t>(value);
    }

    // Skips a bracketed attribute list, returning its text exactly as written (readers
    // search it for byte sequences such as "[FlexibleShapeInformation =").
    std::string skipBalanced() {
        // Callers come here with token_ on the opening '[', so the first pass raises the level to
        // 1 and the loop ends at the bracket that brings it back to 0.
        const std::size_t begin = token_.offset;
        int level = 0;
        do {
            if (token_.kind == Token::Kind::end) fail("unterminated attribute list");
            if (isPunct('(') || isPunct('[') || isPunct('{')) ++level;
            if (isPunct(')') || isPunct(']') || isPunct('}')) --level;
            if (level > limits_.maxNesting) fail("attributes nested too deeply");
            advance();
        } while (level > 0);
        // By now the token after the list has been read too, so the lexer's position is too far
        // on; previousEnd_ is just past the closing bracket. For "[a = 1] {" the lexer stands at 9
        // and previousEnd_ at 7, which gives "[a = 1]".
        return std::string(text_.substr(begin, previousEnd_ - begin));
    }

    // A depth equal to the limit is still allowed. Types and literals inside an argument add
    // levels too, so the limit covers more than the visible brackets.
    void checkDepth(int depth) {
        if (depth > limits_.maxNesting) fail("nested too deeply");
    }

    bool isPunct(char c) const { return token_.kind == Token::Kind::punct && token_.punct == c; }

    void expectPunct(char c) {
        if (!isPunct(c)) fail(std::string("expected '") + c + "'" + found());
        advance();
    }

    void expectIdentifier(const char* word) {
        if (token_.kind != Token::Kind::identifier || token_.text != word) fail(std::string("expected '") + word + "'" + found());
        advance();
    }

    std::string identifier(const char* what) {
        if (token_.kind != Token::Kind::identifier) fail(std::string("expected ") + what + found());
        std::string text = token_.text;
        advance();
        return text;
    }

    // Meant for the end of an error message: long tokens are cut to 40 characters and unprintable
    // ones become '?', so text from the model cannot garble the message.
    std::string found() const {
        if (token_.kind == Token::Kind::end) return " but the text ends";
        std::string shown = token_.text.size() > 40 ? token_.text.substr(0, 40) + "..." : token_.text;
        for (auto& ch : shown)
            if (!std::isprint(static_cast<unsigned char>(ch))) ch = '?';
        return " but found '" + shown + "'";
    }

    void advance() {
        // Must be read before next() moves the lexer on; skipBalanced() needs the end of the token
        // being left.
        previousEnd_ = lexer_.position();
        token_ = lexer_.next();
    }

    [[noreturn]] void fail(const std::string& message) const { Lexer::fail(token_.line, message); }

    // The same view the lexer reads, so token offsets and lexer positions index it directly.
    std::string_view text_;
    Lexer lexer_;
    ParseLimits limits_;
    Token token_;
    std::size_t previousEnd_ = 0;
};

} // namespace

// The returned pointer refers to a string literal and stays valid for the whole run.
const char* scalarTypeName(ScalarType type) {
    for (const auto& entry : kTypeNames)
        if (entry.type == type) return entry.text;
    return "?";
}

bool isFloatType(ScalarType type) {
    return type == ScalarType::fp16 || type == ScalarType::fp32 || type == ScalarType::fp64 || type == ScalarType::bf16;
}

// Booleans and strings are not integers here, and a type added to the enum counts as none until it
// is listed. The parser uses this to decide which literals must be whole numbers.
bool isIntegerType(ScalarType type) {
    switch (type) {
    case ScalarType::int8:
    case ScalarType::uint8:
    case ScalarType::int16:
    case ScalarType::uint16:
    case ScalarType::int32:
    case ScalarType::uint32:
    case ScalarType::int64:
    case ScalarType::uint64:
    case ScalarType::uint1:
    case ScalarType::uint2:
    case ScalarType::uint3:
    case ScalarType::uint4:
    case ScalarType::uint6: return true;
    default: return false;
    }
}

// Flexible sizes are stored as kFlexibleDim, which is -1, so the sign is enough. A type without
// dims has none.
bool ValueType::hasFlexibleDims() const {
    for (auto d : dims)
        if (d < 0) return true;
    return false;
}

Program parseProgram(std::string_view text, const ParseLimits& limits) {
    // Checked before the parser is built, because its constructor already reads from the text. A
    // text of exactly the limit is accepted.
    if (text.size() > limits.maxTextBytes) throw MLModelError(MLModelError::Code::io, "model.mil is too large");
    Parser parser(text, limits);
    return parser.program();
}

} // namespace tolvek::ml::mil
