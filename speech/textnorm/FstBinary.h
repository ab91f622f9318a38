#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The OpenFST binary layout of a "vector" transducer over "standard" (tropical float) arcs,
// read and written without the library, so that bytes from outside are checked by our own
// code before the library sees anything.
namespace textnorm {

struct FstArc {
    int32_t ilabel = 0;
    int32_t olabel = 0;
    float weight = 0.0f;
    int32_t nextstate = 0;
};

struct FstState {
    float final = 0.0f; // +infinity: not final
    std::vector<FstArc> arcs;
};

struct FstData {
    uint32_t version = 2;
    uint64_t properties = 0;
    int64_t start = -1; // -1: no start state
    std::vector<FstState> states;
};

// Either a parsed machine or the reason it was refused.
struct FstParseResult {
    FstData fst;
    std::string error; // empty on success

    bool ok() const { return error.empty(); }
};

inline constexpr uint32_t kFstMagic = 0x7EB2FDD6u;

// Every count, length and state number is checked against the bytes that remain; symbol
// tables, other machine or arc types, negative labels and trailing bytes are refused.
FstParseResult parseFstBinary(const uint8_t* bytes, std::size_t size);

// The same layout back: flags 0, the arc count written as 0.
std::vector<uint8_t> writeFstBinary(const FstData& fst);

} // namespace textnorm
