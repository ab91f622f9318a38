// Build-time tool: writes a file as one raw DEFLATE stream (no zlib or gzip framing), the
// form in which the package's resource bundle carries its compressed resources.
//
//   tolvek-deflate-resource <input> <output>

#include "platform/io/FileInput.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tolvek-deflate-resource <input> <output>\n";
        return 2;
    }
    const std::optional<std::string> read = tolvek::io::readWholeFile(argv[1]);
    if (!read) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string& input = *read;
    z_stream stream{};
    // Negative window bits make zlib emit bare DEFLATE data with a 32 KB window and no header or
    // checksum, so a reader must also ask inflate for a raw stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    // The bound depends on the settings chosen at init, so it is asked for afterwards. With that
    // much room, one Z_FINISH call can take the whole input.
    std::vector<unsigned char> output(deflateBound(&stream, static_cast<uLong>(input.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    // avail_out counts the bytes left unused: a 100-byte buffer with 60 left holds a 40-byte
    // stream.
    const auto written = output.size() - stream.avail_out;
    deflateEnd(&stream);
    // Only Z_STREAM_END means the final block was written; Z_OK here would mean a cut-off stream.
    if (status != Z_STREAM_END) {
        std::cerr << "cannot compress " << argv[1] << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(written));
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
