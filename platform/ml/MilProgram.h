#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The network of a compiled bundle as ML-program text (model.mil), parsed into a tree.
// Nothing in the text is trusted: the parser checks syntax, literal counts against their
// declared shapes and nesting depth; the program builder checks everything else.
namespace tolvek::ml::mil {

enum class ScalarType {
    fp16,
    fp32,
    fp64,
    bf16,
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    bool_,
    string,
};

const char* scalarTypeName(ScalarType type);
bool isFloatType(ScalarType type);
bool isIntegerType(ScalarType type);

// A dimension of a declared shape: a size, or flexible ("?" or a symbol).
constexpr std::int64_t kFlexibleDim = -1;

struct ValueType {
    enum class Kind { scalar, tensor, state, other };
    Kind kind = Kind::scalar;
    ScalarType element = ScalarType::fp32;
    std::vector<std::int64_t> dims; // tensors and states; empty for a rank-0 tensor
    bool hasFlexibleDims() const;
};

struct BlobReference {
    std::string path;
    std::uint64_t offset = 0;
};

// A typed literal: `int32(3)`, `tensor<int32, [2]>([1, 2])`, `string("same")`, or a tensor
// whose values live in the weight file.
struct Literal {
    ValueType type;
    std::vector<double> numbers; // every numeric element in row-major order
    std::vector<std::string> strings;
    bool isBlob = false;
    BlobReference blob;
};

struct Argument;
using ArgumentList = std::vector<Argument>;

// An operation argument: a variable name, a literal, or a tuple of arguments.
struct Argument {
    enum class Kind { variable, literal, tuple };
    Kind kind = Kind::variable;
    std::string variable;
    Literal literal;
    ArgumentList tuple;
};

struct NamedValue {
    ValueType type;
    std::string name;
};

struct Statement {
    std::vector<NamedValue> outputs;
    std::string op;
    std::vector<std::pair<std::string, Argument>> arguments;
    std::map<std::string, Literal> attributes; // name = string("..."), val = ...
    int line = 0;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<NamedValue> inputs;
    std::vector<Statement> statements;
    std::vector<std::string> outputs;
    std::string attributeText; // kept as written (e.g. flexible-shape information)
    int line = 0;
};

struct Program {
    std::string version;
    std::vector<Function> functions;
};

struct ParseLimits {
    std::size_t maxTextBytes = 256u << 20;
    int maxNesting = 64;
    std::size_t maxLiteralElements = 1u << 24;
};

// Parses the text; throws MLModelError (code io) with "model.mil line N: ..." on any fault.
Program parseProgram(std::string_view text, const ParseLimits& limits = {});

} // namespace tolvek::ml::mil
