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
#include "bench/tts/TextGrowth.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "tests/speech/TTS/Mandarin/support/MandarinFixtures.h"

#include <string>
#include <vector>

using namespace kelvane;
using textgrowth::Shape;

int main(int argc, char** argv) {
    const auto sizes = textgrowth::sizesFromCommandLine(argc, argv);
    if (!sizes) return 2;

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
    for (const Shape& shape : shapes)
        textgrowth::measure("mandarin g2p", shape, *sizes,
                            textgrowth::timed([&](const std::string& text) { pipeline.phonemize(text); }));
    return 0;
}
