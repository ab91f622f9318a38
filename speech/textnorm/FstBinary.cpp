#include "speech/textnorm/FstBinary.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace textnorm {
namespace {

constexpr std::size_t kMaxTypeName = 64;
constexpr std::size_t kStateBytes = 4 + 8; // final weight, arc count
constexpr std::size_t kArcBytes = 4 + 4 + 4 + 4;

class Reader {
public:
    Reader(const uint8_t* bytes, std::size_t size) : p_(bytes), left_(size) {}

    std::size_t left() const { return left_; }

    bool u32(uint32_t& v) {
        if (left_ < 4) return false;
        v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
        skip(4);
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t lo = 0, hi = 0;
        if (left_ < 8) return false;
        u32(lo);
        u32(hi);
        v = uint64_t(lo) | uint64_t(hi) << 32;
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u = 0;
        if (!u32(u)) return false;
        std::memcpy(&v, &u, 4);
        return true;
    }
    bool f32(float& v) {
        uint32_t u = 0;
        if (!u32(u)) return false;
        std::memcpy(&v, &u, 4);
        return true;
    }
    bool str(std::string& s) {
        int32_t n = 0;
        if (!i32(n) || n < 0 || std::size_t(n) > kMaxTypeName || std::size_t(n) > left_) return false;
        s.assign(reinterpret_cast<const char*>(p_), std::size_t(n));
        skip(std::size_t(n));
        return true;
    }

private:
    void skip(std::size_t n) {
        p_ += n;
        left_ -= n;
    }
    const uint8_t* p_;
    std::size_t left_;
};

FstParseResult refuse(const char* why) {
    FstParseResult r;
    r.error = why;
    return r;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
    putU32(out, uint32_t(v));
    putU32(out, uint32_t(v >> 32));
}
void putF32(std::vector<uint8_t>& out, float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, 4);
    putU32(out, u);
}
void putStr(std::vector<uint8_t>& out, const char* s) {
    std::size_t n = std::strlen(s);
    putU32(out, uint32_t(n));
    out.insert(out.end(), s, s + n);
}

} // namespace

FstParseResult parseFstBinary(const uint8_t* bytes, std::size_t size) {
    Reader in(bytes, size);
    uint32_t magic = 0;
    if (!in.u32(magic)) return refuse("truncated header");
    if (magic != kFstMagic) return refuse("not an OpenFST binary (magic number)");
    std::string fstType, arcType;
    if (!in.str(fstType)) return refuse("bad machine type string");
    if (fstType != "vector") return refuse("machine type is not vector");
    if (!in.str(arcType)) return refuse("bad arc type string");
    if (arcType != "standard") return refuse("arc type is not standard");

    FstParseResult r;
    uint32_t flags = 0;
    uint64_t numStates = 0, numArcs = 0, start = 0;
    if (!in.u32(r.fst.version) || !in.u32(flags) || !in.u64(r.fst.properties) || !in.u64(start) || !in.u64(numStates) ||
        !in.u64(numArcs))
        return refuse("truncated header");
    if (r.fst.version != 2) return refuse("unsupported version");
    if (flags != 0) return refuse("symbol tables are not accepted");
    (void)numArcs; // informational only; the vector format writes 0 here
    // Each state needs at least its final weight and arc count.
    if (numStates > in.left() / kStateBytes || numStates > uint64_t(std::numeric_limits<int32_t>::max()))
        return refuse("state count exceeds the data");
    r.fst.start = int64_t(start);
    if (r.fst.start < -1 || r.fst.start >= int64_t(numStates)) return refuse("start state out of range");

    r.fst.states.resize(std::size_t(numStates));
    for (auto& state : r.fst.states) {
        uint64_t n = 0;
        if (!in.f32(state.final) || !in.u64(n)) return refuse("truncated state");
        if (std::isnan(state.final)) return refuse("final weight is not a number");
        if (n > in.left() / kArcBytes) return refuse("arc count exceeds the data");
        state.arcs.resize(std::size_t(n));
        for (auto& arc : state.arcs) {
            in.i32(arc.ilabel);
            in.i32(arc.olabel);
            in.f32(arc.weight);
            in.i32(arc.nextstate);
            if (arc.ilabel < 0 || arc.olabel < 0) return refuse("negative label");
            if (std::isnan(arc.weight)) return refuse("arc weight is not a number");
            if (arc.nextstate < 0 || uint64_t(arc.nextstate) >= numStates) return refuse("arc destination out of range");
        }
    }
    if (in.left() != 0) return refuse("trailing bytes");
    return r;
}

std::vector<uint8_t> writeFstBinary(const FstData& fst) {
    std::vector<uint8_t> out;
    putU32(out, kFstMagic);
    putStr(out, "vector");
    putStr(out, "standard");
    putU32(out, fst.version);
    putU32(out, 0);
    putU64(out, fst.properties);
    putU64(out, uint64_t(fst.start));
    putU64(out, fst.states.size());
    putU64(out, 0);
    for (const auto& state : fst.states) {
        putF32(out, state.final);
        putU64(out, state.arcs.size());
        for (const auto& arc : state.arcs) {
            putU32(out, uint32_t(arc.ilabel));
            putU32(out, uint32_t(arc.olabel));
            putF32(out, arc.weight);
            putU32(out, uint32_t(arc.nextstate));
        }
    }
    return out;
}

} // namespace textnorm
