/*
 * Compresses a whole text in one zlib call; windowBits also picks the wrapper, as zlib defines it:
 * negative for raw deflate, above 15 for gzip.
 */
#include "tests/support/Deflate.h"

#include <zlib.h>

#include <stdexcept>

namespace tolvek::testing {

std::string deflated(std::string_view text, int windowBits, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // The single Z_FINISH call below needs room for the complete stream, hence deflateBound.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

} // namespace tolvek::testing
