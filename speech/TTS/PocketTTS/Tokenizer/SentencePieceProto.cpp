/*
 * Reads the vocabulary pieces out of a serialized SentencePiece model by walking the protobuf wire
 * format directly. The outer loop in parse() steps over top-level fields and hands each
 * length-delimited field 1 to parsePiece(), which walks that byte range in the same way. Both
 * advance a shared kind of cursor through readVarint() and skip(), which check it against an end
 * position before moving, and bad input ends the parse with a ParseError instead of a partial
 * list.
 */
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceProto.h"

#include <cstring>
#include <optional>

namespace kelvane::SentencePieceProto {

namespace {

const char* describe(ParseError::Kind kind) {
    switch (kind) {
    case ParseError::Kind::invalidData: return "SentencePiece model: invalid data";
    case ParseError::Kind::unexpectedEnd: return "SentencePiece model: unexpected end of data";
    case ParseError::Kind::invalidUtf8: return "SentencePiece model: piece text is not valid UTF-8";
    }
    return "SentencePiece model: invalid data";
}

[[noreturn]] void fail(ParseError::Kind kind) { throw ParseError(kind); }

// One base-128 varint at `offset` (advanced past it), reading nothing at or beyond `count`.
// At most 10 bytes; the 10th contributes only its lowest bit (bit 63).
std::uint64_t readVarint(std::span<const std::uint8_t> bytes, std::size_t count, std::size_t& offset) {
    std::uint64_t value = 0;
    for (int i = 0;; ++i) {
        if (offset >= count) {
            offset = count;
            fail(ParseError::Kind::unexpectedEnd);
        }
        const std::uint8_t byte = bytes[offset++];
        // Nine bytes have supplied 9 × 7 = 63 bits, so one bit is left. A tenth byte that
        // announces yet another is malformed.
        if (i == 9) {
            if (byte & 0x80) fail(ParseError::Kind::invalidData);
            return value | (static_cast<std::uint64_t>(byte & 1) << 63);
        }
        // Low groups come first: the bytes AC 02 give 0x2C | (2 << 7) = 44 + 256 = 300.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
}

// Moves `offset` past `length` bytes that must lie before `end`.
void skip(std::size_t& offset, std::uint64_t length, std::size_t end) {
    // Compares with the room left instead of adding to `offset`, because a huge length could wrap
    // the sum around. This relies on `offset` never being past `end`.
    if (length > end - offset) fail(ParseError::Kind::unexpectedEnd);
    offset += static_cast<std::size_t>(length);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        // n is the number of continuation bytes to follow, and cp starts with the payload bits of
        // the lead byte.
        if ((b & 0xE0) == 0xC0) {
            n = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3;
            cp = b & 0x07;
        } else return false;
        // The lead byte and its n followers need n + 1 bytes, so a sequence cut off by the end of
        // the text is refused before it is read.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects values that fit a shorter form: C0 80 decodes to 0, which belongs in one byte.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// `end` is the end of this piece, not of the file, so a damaged length inside it cannot reach into
// the next piece. Fields may come in any order, a repeated one overwrites the earlier value, and
// an absent one keeps the default of Piece.
Piece parsePiece(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end) {
    Piece piece;
    std::size_t offset = start;
    while (offset < end) {
        // The low three bits give the wire type, the rest the field number: 0x0A is field 1 as
        // length-delimited bytes, 0x15 field 2 as four bytes, 0x18 field 3 as a varint.
        const std::uint64_t key = readVarint(bytes, end, offset);
        const std::uint64_t field = key >> 3;
        switch (key & 7) {
        case 0: {
            const std::uint64_t value = readVarint(bytes, end, offset);
            if (field == 3) piece.type = static_cast<Piece::Type>(value);
            break;
        }
        case 1: skip(offset, 8, end); break;
        case 2: {
            const std::uint64_t length = readVarint(bytes, end, offset);
            const std::size_t begin = offset;
            skip(offset, length, end);
            if (field == 1) {
                const auto text = bytes.subspan(begin, offset - begin);
                if (!isValidUtf8(text)) fail(ParseError::Kind::invalidUtf8);
                piece.piece.assign(reinterpret_cast<const char*>(text.data()), text.size());
            }
            break;
        }
        case 5: {
            const std::size_t begin = offset;
            skip(offset, 4, end);
            if (field == 2) {
                // Assembled by shifts, so the result does not depend on host byte order: 00 00 80
                // BF becomes 0xBF800000, which is -1.0 as a float.
                std::uint32_t bits = static_cast<std::uint32_t>(bytes[begin]) | static_cast<std::uint32_t>(bytes[begin + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[begin + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[begin + 3]) << 24;
                std::memcpy(&piece.score, &bits, 4);
            }
            break;
        }
        // Wire types 3 and 4, the old group markers, and the undefined 6 and 7 end up here;
        // without a known length they cannot be stepped over.
        default: fail(ParseError::Kind::invalidData);
        }
    }
    return piece;
}

} // namespace

ParseError::ParseError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

ParseError::ParseError(Kind kind, const std::string& detail)
    : std::runtime_error(std::string(describe(kind)) + ": " + detail), kind_(kind) {}

// Pieces keep their order in the file, so a vector index is the piece's position there. Empty
// input gives an empty vector.
std::vector<Piece> parse(std::span<const std::uint8_t> bytes) {
    std::vector<Piece> pieces;
    const std::size_t end = bytes.size();
    std::size_t offset = 0;
    while (offset < end) {
        const std::uint64_t key = readVarint(bytes, end, offset);
        const std::uint64_t field = key >> 3;
        switch (key & 7) {
        // The value is unused, but it must be decoded to find where the next key starts.
        case 0: readVarint(bytes, end, offset); break;
        case 1: skip(offset, 8, end); break;
        case 5: skip(offset, 4, end); break;
        case 2: {
            const std::uint64_t length = readVarint(bytes, end, offset);
            const std::size_t begin = offset;
            skip(offset, length, end);
            // skip() has moved `offset` to the end of the message, so begin and offset enclose
            // exactly its bytes.
            if (field == 1) pieces.push_back(parsePiece(bytes, begin, offset));
            break;
        }
        default: fail(ParseError::Kind::invalidData);
        }
    }
    return pieces;
}

} // namespace kelvane::SentencePieceProto
