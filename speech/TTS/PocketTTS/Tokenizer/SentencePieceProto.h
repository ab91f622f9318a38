#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// Reads the vocabulary (piece texts, scores and types) out of a SentencePiece model file, a
// protocol-buffers message, and nothing else of it. Every length and varint is checked
// against the bytes it lives in, since model files come from a download.
namespace SentencePieceProto {

struct Piece {
    // The piece's role (field 3 of a piece, the model format's own numbers). A piece without
    // the field is normal, as the format's default says.
    enum class Type : std::uint64_t { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

    std::string piece; // UTF-8, as stored
    float score = 0;
    Type type = Type::normal; // a value outside the list is kept as read
};

class ParseError : public std::runtime_error {
public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
    explicit ParseError(Kind kind);
    // The kind's text followed by ": " and the detail.
    ParseError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }
    bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The pieces of the model (field 1 of the model message) in file order. Throws ParseError.
std::vector<Piece> parse(std::span<const std::uint8_t> data);

} // namespace SentencePieceProto

} // namespace kelvane
