// Grammar normalisation in the languages written with a decimal comma: per language, the time of
// its first use (its grammars unpacked and loaded) and the time per sentence afterwards over
// 2,000 generated sentences of about 100 characters mixing the covered classes with words and
// punctuation. One JSON line per language; goals on one core: first use under 300 ms, a median
// under 5 ms per sentence.
#include "bench/textnorm/BenchSentences.h"
#include "speech/textnorm/textnorm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

struct Language {
    const char* code;
    std::vector<std::string> forms, words;
};

} // namespace

int main() {
    const std::vector<Language> languages = {
        {"de",
         {"42", "-7", "1.234", "3,14", "5,50 €", "$5", "5 kg", "50 %", "14:30 Uhr", "2:30 p. m.", "5. Januar 2024", "05.01.2024",
          "3/4", "1985", "am 3. Tag", "030 12345678", "max@example.com"},
         {"die", "Sitzung", "begann", "um", "und", "wir", "zahlten", "für", "etwa", "es"}},
        {"es",
         {"42", "-7", "1.234", "3,14", "5,50 €", "$5", "5 kg", "50 %", "14:30", "2:30 p. m.", "5 de enero de 2024", "05/01/2024",
          "3/4", "1.º", "912 345 678", "ana@ejemplo.es"},
         {"la", "reunión", "empezó", "a", "y", "pagamos", "por", "unos", "el", "año"}},
        {"fr",
         {"42", "-7", "1 234", "3,14", "1er", "21e", "3/4", "5 janvier 2024", "1er mai", "05/01/2024", "2024-01-05", "1 000 000"},
         {"la", "réunion", "a", "commencé", "et", "nous", "avons", "payé", "environ", "le"}},
    };
    for (const auto& lang : languages) {
        const auto texts = textnorm::bench::sentences(2000, lang.forms, lang.words, {",", ".", "!", "?"});
        const textnorm::bench::Clock first;
        nemo_free_string(nemo_tn_fst("es war 5", lang.code));
        const double firstUse = first.wallSince(), firstUseCpu = first.cpuSince();
        const auto times = textnorm::bench::timeEach(texts, lang.code);
        std::printf("{\"what\":\"textnorm %s\",\"first_use_ms\":%.1f,\"first_use_cpu_ms\":%.1f,\"median_ms\":%.3f,"
                    "\"median_cpu_ms\":%.3f,\"p90_ms\":%.3f,\"max_ms\":%.3f,\"sentences\":%zu,\"goal_first_use_ms\":300,"
                    "\"goal_median_ms\":5}\n",
                    lang.code, firstUse, firstUseCpu, times.wallMedian(), times.cpuMedian(), times.wallP90(), times.wall.back(),
                    times.wall.size());
    }
    return 0;
}
