// The Mandarin front end over long text without punctuation, so that a whole text is one run
// of syllables: erhua after every other character, dictionary phrases, custom-lexicon words,
// and Han text mixed with emoji, Latin letters and characters beyond the BMP. The pipeline is
// the tests' miniature dictionary with their jieba tables. One JSON line per shape and size:
// the wall seconds, and the cost per character over the cost at the smallest size as the
// reference measured in the same run. Goal: that ratio stays within 2; a cost growing with
// the square of the text shows as a ratio near 8 at the largest size. The dictionary and the
// custom lexicon hold an entry of 300 characters: its length must not weigh on every position.
//
//   MandarinG2PBench [--largest CHARACTERS]
#include "bench/asr/HostBenchSupport.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "tests/speech/TTS/Mandarin/support/MandarinFixtures.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kelvane;
using hostbench::figure;
using hostbench::with;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Shape {
    const char* name;
    std::string unit; // repeated up to the size
};

std::string repeated(const std::string& unit, std::size_t characters) {
    const std::size_t unitCharacters = StringUtils::characters(unit).size();
    std::string text;
    for (std::size_t n = 0; n < characters; n += unitCharacters) text += unit;
    return text;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t largest = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--largest") == 0 && i + 1 < argc) {
            largest = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--largest CHARACTERS]\n", argv[0]);
            return 2;
        }
    }
    std::vector<std::size_t> sizes;
    for (std::size_t size = largest; size >= 25000 && sizes.size() < 4; size /= 2) sizes.insert(sizes.begin(), size);
    if (sizes.empty()) sizes.push_back(largest);

    // The dictionary and the custom lexicon each hold one entry of 300 characters beside their
    // short ones, as a user may add a whole verse.
    std::string verse;
    for (int k = 0; k < 150; ++k) verse += "北京";
    MandarinPinyinDict::Phrases phrases = kelvane::testing::pipelineDict().phrases();
    phrases["你好" + verse.substr(0, verse.size() - 6)] = {"nǐ"};
    MandarinPinyinDict::Singles singles = kelvane::testing::pipelineDict().singles();
    MandarinG2P pipeline(MandarinPinyinDict(std::move(phrases), std::move(singles)),
                         MandarinJiebaHmm(kelvane::testing::jiebaFixtureTables()), nullptr);
    pipeline.setCustomLexicon(MandarinCustomLexicon::parse("北京 bei3 jing1\n长安街 chang2 an1 jie1\n" + verse + " bei3\n"));
    const std::vector<Shape> shapes = {
        {"erhua", "花儿"},
        {"phrases", "你好世界我们不是人"},
        {"lexicon words", "北京长安街"},
        {"mixed scripts", "我们走😀a𠮷é"},
    };
    for (const Shape& shape : shapes) {
        double reference = 0;
        for (const std::size_t size : sizes) {
            const std::string text = repeated(shape.unit, size);
            const double start = now();
            pipeline.phonemize(text);
            const double seconds = now() - start;
            const double perCharacter = seconds / static_cast<double>(size);
            if (reference == 0) reference = perCharacter;
            figure(std::string("mandarin g2p, ") + shape.name + ", " + std::to_string(size) + " characters", seconds, "s",
                   with("cost_per_character_over_smallest", reference > 0 ? perCharacter / reference : 0));
        }
    }
    return 0;
}
