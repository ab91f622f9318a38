// Turns the bundled grammar files into one C source of read-only arrays, in slot order.
// usage: textnorm-embed OUT.c FILE...
#include "platform/io/FileInput.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: textnorm-embed OUT.c FILE...\n");
        return 2;
    }
    std::string out = "/* Generated: the bundled grammars of the grammar normaliser. */\n#include <stddef.h>\n";
    const int count = argc - 2;
    // A grammar slot is a few hundred kilobytes; a file near this size is no grammar to embed.
    constexpr std::uint64_t kMostBytes = std::uint64_t{64} << 20;
    for (int i = 0; i < count; ++i) {
        tolvek::io::FileReadFailure failure;
        const std::optional<std::string> read = tolvek::io::readWholeFile(argv[i + 2], kMostBytes, &failure);
        if (!read) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i + 2], failure.description.c_str());
            return 1;
        }
        const std::vector<unsigned char> bytes(read->begin(), read->end());
        out += "static const unsigned char grammar" + std::to_string(i) + "[" + std::to_string(bytes.size() + 1) + "] = {";
        for (std::size_t k = 0; k < bytes.size(); ++k) out += (k % 24 ? "" : "\n") + std::to_string(bytes[k]) + ",";
        out += "0};\n";
    }
    out += "const unsigned char *const textnorm_grammar_data[] = {";
    for (int i = 0; i < count; ++i) out += "grammar" + std::to_string(i) + ",";
    out += "};\nconst unsigned long textnorm_grammar_size[] = {";
    for (int i = 0; i < count; ++i) out += "sizeof grammar" + std::to_string(i) + " - 1,";
    out += "};\n";
    std::ofstream file(argv[1], std::ios::binary);
    file << out;
    return file ? 0 : 1;
}
