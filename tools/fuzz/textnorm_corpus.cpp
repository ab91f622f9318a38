// Writes a small corpus of valid OpenFST binaries for the grammar reader's fuzzer.
// usage: textnorm_fuzz_corpus DIR
#include "tools/textnorm-grammars/GrammarTool.h"

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    // Arc lines give source, target, input label, output label and an optional weight; lines of
    // one or two fields mark a final state, with an optional weight. Label 0 is epsilon, so "1 2
    // 200 0" reads 200 and emits nothing.
    const char* machines[] = {
        "0\n",
        "0 1 97 98 0.5\n1\n",
        "0 1 97 120 0.5\n0 2 98 0 -1000\n1 3 0 121 1.1\n2 3 99 99\n3 0.25\n1 100\n",
        "0 0 97 97\n0 1 0 244 0.001\n1 2 200 0\n2 1\n",
    };
    int i = 0;
    for (const char* m : machines) {
        // Each machine is compiled first, so the seeds are binaries, numbered from seed0 in array
        // order.
        const auto bytes = textnorm::tool::compileText(m);
        std::ofstream(dir + "/seed" + std::to_string(i++), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const auto pass = textnorm::tool::passThroughGrammar();
    std::ofstream(dir + "/pass", std::ios::binary).write(reinterpret_cast<const char*>(pass.data()), std::streamsize(pass.size()));
    return 0;
}
