/*
 * Builds grammars as OpenFST machines, serialises them to bytes, checks such bytes and packs them
 * with gzip. Both builders end in writeBinary, while the check reads the bytes back through
 * parseFstBinary and searches the parsed states. The functions share no state and pass only byte
 * vectors between them.
 */
#include "tools/textnorm-grammars/GrammarTool.h"

#include <fst/fstlib.h>
#include <zlib.h>

#include <sstream>
#include <stdexcept>

namespace textnorm::tool {

std::vector<uint8_t> writeBinary(const fst::StdVectorFst& f) {
    std::ostringstream out;
    if (!f.Write(out, fst::FstWriteOptions("grammar"))) throw std::runtime_error("grammar could not be written");
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

namespace {

// Iterative three-colour search over the input-epsilon transitions only.
bool inputEpsilonCycle(const FstData& f) {
    const std::size_t n = f.states.size();
    std::vector<uint8_t> colour(n, 0); // 0 unseen, 1 on the stack, 2 done
    for (std::size_t root = 0; root < n; ++root) {
        if (colour[root]) continue;
        // Each entry is a state and the index of its next transition to try, so a long chain of
        // states deepens this vector and not the call stack.
        std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
        colour[root] = 1;
        while (!stack.empty()) {
            auto& [s, next] = stack.back();
            const auto& arcs = f.states[s].arcs;
            while (next < arcs.size() && arcs[next].ilabel != 0) ++next;
            if (next == arcs.size()) {
                colour[s] = 2;
                stack.pop_back();
                continue;
            }
            // `next` refers into the stack, so the position must be advanced before emplace_back,
            // which may move the entries.
            auto to = std::size_t(arcs[next++].nextstate);
            // Colour 1 is on the current path, so reaching it closes a cycle, a self-loop
            // included. Colour 2 was fully explored without finding one and is skipped.
            if (colour[to] == 1) return true;
            if (colour[to] == 0) {
                colour[to] = 1;
                stack.emplace_back(to, 0);
            }
        }
    }
    return false;
}

} // namespace

std::vector<uint8_t> passThroughGrammar() {
    fst::StdVectorFst f;
    f.SetStart(f.AddState());
    return writeBinary(f);
}

std::vector<uint8_t> compileText(const std::string& att) {
    fst::StdVectorFst f;
    std::istringstream in(att);
    std::string line;
    // AddState numbers states consecutively, so naming state 3 first creates 0 to 3.
    auto ensure = [&](int s) {
        while (f.NumStates() <= s) f.AddState();
    };
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string p; fields >> p;) parts.push_back(p);
        if (parts.empty()) continue;
        int src = std::stoi(parts[0]);
        ensure(src);
        if (f.Start() == fst::kNoStateId) f.SetStart(src);
        // "4" makes state 4 final at no cost and "4 1.5" at cost 1.5; three fields fit neither
        // form and throw.
        if (parts.size() <= 2) {
            f.SetFinal(src, parts.size() == 2 ? std::stof(parts[1]) : 0.0f);
        } else if (parts.size() >= 4) {
            int dst = std::stoi(parts[1]);
            ensure(dst);
            float w = parts.size() >= 5 ? std::stof(parts[4]) : 0.0f;
            f.AddArc(src, fst::StdArc(std::stoi(parts[2]), std::stoi(parts[3]), w, dst));
        } else {
            throw std::runtime_error("bad grammar text line");
        }
    }
    return writeBinary(f);
}

std::string checkGrammar(const std::vector<uint8_t>& binary) {
    auto parsed = parseFstBinary(binary.data(), binary.size());
    if (!parsed.ok()) return parsed.error;
    if (inputEpsilonCycle(parsed.fst)) return "grammar has a cycle of input-epsilon transitions";
    return {};
}

std::vector<uint8_t> gzipNamed(const std::vector<uint8_t>& bytes, const std::string& fileName) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string name = fileName; // the header keeps a pointer until the stream ends
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.os = 3; // Unix
    // zlib takes the header only after init and before the first deflate call. The zeroed struct
    // leaves the time stamp at 0, so the output does not depend on when it runs.
    deflateSetHeader(&z, &header);
    std::vector<uint8_t> out(deflateBound(&z, uLong(bytes.size())) + name.size() + 64);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = uInt(bytes.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    // Ending the stream before the status test frees zlib's memory on the throwing path too.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

} // namespace textnorm::tool
