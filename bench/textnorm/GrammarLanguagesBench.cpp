// Grammar normalisation in Mandarin, Japanese and Hindi, one JSON line per figure: the time of a
// language's first use (its grammars unpacked and loaded) and the median and 90th percentile
// per sentence afterwards over 1,000 generated sentences of about 100 bytes mixing the
// language's forms with its words, half of them without blanks between words (zh, ja); then
// the processor time of building all sixteen grammar slots, as the build does.
// Goals on one core: first use at most 500 ms, a median at most 5 ms per sentence; the whole
// grammar build under three minutes of processor time.
#include "bench/textnorm/BenchSentences.h"
#include "speech/textnorm/textnorm.h"
#include "tools/textnorm-grammars/GrammarTool.h"
#include "tools/textnorm-grammars/common/Languages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

struct Language {
    const char* code;
    std::vector<std::string> forms, words;
    bool unspaced;
};

void line(const char* what, const char* lang, double value, const char* unit, double goal) {
    std::printf("{\"what\":\"%s\",\"language\":\"%s\",\"value\":%.2f,\"unit\":\"%s\",\"goal\":%.0f}\n", what, lang, value, unit, goal);
}

} // namespace

int main() {
    const std::vector<Language> languages = {
        {"zh",
         {"3", "42", "10015", "3.14", "3/4", "50%", "¥5.50", "5kg", "3公里", "第1", "2024年1月5日", "2024-01-05", "10:30", "1-2"},
         {"我们", "今天", "开会", "价格", "大约", "和", "有", "，", "。"},
         true},
        {"ja",
         {"3", "42", "10015", "3.14", "3/4", "第1", "2番目", "2024年1月5日(金)", "令和6年", "10:30", "午後3時"},
         {"今日", "は", "会議", "りんご", "を", "と", "、", "。"},
         true},
        {"hi",
         {"3", "42", "१२३", "1,23,456", "3.14", "₹1,500", "Rs. 500", "15/08/1947", "10:30", "50%", "5kg", "3/4", "5वाँ",
          "+91 98765 43210", "john.doe@example.com"},
         {"मेरे", "पास", "सेब", "हैं", "और", "कीमत", "बैठक", "।"},
         false},
    };
    for (const auto& lang : languages) {
        const auto texts = textnorm::bench::sentences(1000, lang.forms, lang.words, {}, lang.unspaced);
        const textnorm::bench::Clock first;
        nemo_free_string(nemo_tn_fst(lang.forms[0].c_str(), lang.code));
        line("first use", lang.code, first.wallSince(), "ms", 500);
        line("first use, thread CPU", lang.code, first.cpuSince(), "ms", 500);
        const auto times = textnorm::bench::timeEach(texts, lang.code);
        line("median per sentence", lang.code, times.wallMedian(), "ms", 5);
        line("median per sentence, thread CPU", lang.code, times.cpuMedian(), "ms", 5);
        line("p90 per sentence", lang.code, times.wallP90(), "ms", 5);
    }

    const char* const slots[] = {"en_classify.fst",  "en_verbalize.fst", "en_postprocess.fst", "de_classify.fst",
                                 "de_verbalize.fst", "es_classify.fst",  "es_verbalize.fst",   "fr_classify.fst",
                                 "fr_verbalize.fst", "hi_classify.fst",  "hi_verbalize.fst",   "hi_postprocess.fst",
                                 "ja_classify.fst",  "ja_verbalize.fst", "zh_classify.fst",    "zh_verbalize.fst"};
    const std::clock_t c0 = std::clock();
    for (const char* slot : slots) {
        using namespace textnorm::tool;
        if (!englishGrammar(slot) && !chineseGrammar(slot) && !japaneseGrammar(slot) && !hindiGrammar(slot) &&
            !decimalCommaGrammar(slot))
            passThroughGrammar();
    }
    line("grammar build, sixteen slots", "all", double(std::clock() - c0) / CLOCKS_PER_SEC, "s cpu", 180);
    return 0;
}
