// Writes the bundled grammars of the grammar normaliser into a folder, one gzip file per slot.
// usage: textnorm-grammars OUT_DIR
#include "tools/textnorm-grammars/GrammarTool.h"
#include "tools/textnorm-grammars/common/Languages.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {
// Slots of a language with authored grammars hold them; the others the pass-through grammar.
const char* const kSlots[] = {
    "en_classify.fst",  "en_verbalize.fst", "en_postprocess.fst", "de_classify.fst",  "de_verbalize.fst", "es_classify.fst",
    "es_verbalize.fst", "fr_classify.fst",  "fr_verbalize.fst",   "hi_classify.fst",  "hi_verbalize.fst", "hi_postprocess.fst",
    "ja_classify.fst",  "ja_verbalize.fst", "zh_classify.fst",    "zh_verbalize.fst",
};
} // namespace

// Exits with 2 on wrong usage and 1 at the first slot that fails; files written for earlier slots
// stay in the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: textnorm-grammars OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char* slot : kSlots) {
        // The language builders are asked in turn until one returns a grammar. The Japanese one,
        // for example, gives nullopt for "zh_classify.fst", so a slot that no builder claims ends
        // up with the pass-through grammar.
        auto authored = textnorm::tool::englishGrammar(slot);
        if (!authored) authored = textnorm::tool::chineseGrammar(slot);
        if (!authored) authored = textnorm::tool::japaneseGrammar(slot);
        if (!authored) authored = textnorm::tool::hindiGrammar(slot);
        if (!authored) authored = textnorm::tool::decimalCommaGrammar(slot);
        const auto binary = authored.value_or(textnorm::tool::passThroughGrammar());
        // An empty string means the grammar passed. The check runs before the output is opened, so
        // a rejected grammar leaves any existing file for its slot untouched.
        if (auto why = textnorm::tool::checkGrammar(binary); !why.empty()) {
            std::fprintf(stderr, "%s: %s\n", slot, why.c_str());
            return 1;
        }
        const auto gz = textnorm::tool::gzipNamed(binary, slot);
        // The stream does not create folders, so OUT_DIR must exist; a failed open makes the write
        // do nothing and is reported by the test below.
        std::ofstream out(dir + "/" + slot + ".gz", std::ios::binary);
        out.write(reinterpret_cast<const char*>(gz.data()), std::streamsize(gz.size()));
        if (!out) {
            std::fprintf(stderr, "%s: cannot write\n", slot);
            return 1;
        }
    }
    return 0;
}
