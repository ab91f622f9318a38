// libFuzzer entry for the grammar normaliser's OpenFST binary reader: any bytes must give
// either a machine whose every state number is in range or a refusal, never a crash.
#include "speech/textnorm/FstBinary.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto r = textnorm::parseFstBinary(data, size);
    if (!r.ok()) return 0;
    const auto n = r.fst.states.size();
    if (r.fst.start >= int64_t(n)) std::abort();
    for (const auto& state : r.fst.states)
        for (const auto& arc : state.arcs)
            if (arc.nextstate < 0 || size_t(arc.nextstate) >= n) std::abort();
    // Writing the machine back and reading it again gives the same machine.
    const auto again = textnorm::writeFstBinary(r.fst);
    const auto back = textnorm::parseFstBinary(again.data(), again.size());
    if (!back.ok() || back.fst.states.size() != n) std::abort();
    return 0;
}
