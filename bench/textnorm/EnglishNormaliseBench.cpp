// English grammar normalisation: the size of the three English grammars, the time of their first
// use (all three loaded) and the time per sentence afterwards over 2,000 generated sentences of
// about 100 characters mixing the covered classes with words and punctuation; once with the
// forms of the first English grammars, once with the forms of every class (years, decades,
// telephone numbers, addresses, runs left as written).
// Goals on one core: first use under 300 ms, a median under 5 ms per sentence. Each figure is
// given as wall time and as the thread's CPU time, which a busy machine disturbs less.
#include "bench/textnorm/BenchSentences.h"
#include "speech/textnorm/FstBinary.h"
#include "speech/textnorm/Grammar.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/textnorm.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
extern const unsigned char* const textnorm_grammar_data[];
extern const unsigned long textnorm_grammar_size[];
}

namespace {

using textnorm::bench::Clock;

const std::vector<std::string> kFirstForms = {"42",         "-7",     "1,234", "3rd",     "3.14",  "$5.50",           "£1,000",
                                              "5kg",        "2.5 km", "50%",   "9:05 am", "21:30", "January 5, 2024", "Jan 5",
                                              "2024-01-05", "3/4",    "1/2"};
const std::vector<std::string> kEveryClass = {"42",
                                              "-7",
                                              "1,234",
                                              "3rd",
                                              "3.14",
                                              "$5.50",
                                              "£1,000",
                                              "5kg",
                                              "2.5 km",
                                              "50%",
                                              "9:05 am",
                                              "21:30",
                                              "January 5, 2024",
                                              "2024-01-05",
                                              "3/4",
                                              "1985",
                                              "1990s",
                                              "'80s",
                                              "007",
                                              "10-12",
                                              "555-123-4567",
                                              "(555) 123-4567",
                                              "+44 20 7946 0958",
                                              "john.doe@example.com",
                                              "https://www.example.com/a_b",
                                              "v1.2.3",
                                              "1.5.2024",
                                              "-$5"};

} // namespace

int main() {
    using namespace textnorm;
    for (Slot slot : {Slot::enClassify, Slot::enVerbalize, Slot::enPostprocess}) {
        const auto unpacked = gunzip(textnorm_grammar_data[int(slot)], std::size_t(textnorm_grammar_size[int(slot)]));
        if (!unpacked) return 1;
        const auto parsed = parseFstBinary(reinterpret_cast<const uint8_t*>(unpacked->data()), unpacked->size());
        std::size_t arcs = 0;
        for (const auto& s : parsed.fst.states) arcs += s.arcs.size();
        std::printf("%-20s %9zu states %9zu arcs %9lu bytes gzip\n", slotFileName(slot), parsed.fst.states.size(), arcs,
                    textnorm_grammar_size[int(slot)]);
    }

    const Clock first;
    nemo_free_string(nemo_tn_fst("it was 5", "en"));
    std::printf("first use (three grammars loaded): %.1f ms (CPU %.1f ms)\n", first.wallSince(), first.cpuSince());

    for (const auto& [name, forms] : {std::make_pair("first forms", &kFirstForms), std::make_pair("every class", &kEveryClass)}) {
        const auto texts = textnorm::bench::sentences(
            2000, *forms, {"the", "meeting", "started", "at", "and", "we", "paid", "for", "about", "it"}, {",", ".", "!", "?"});
        const auto times = textnorm::bench::timeEach(texts, "en");
        std::printf("%zu sentences, %s: median %.2f ms (CPU %.2f ms), p90 %.2f ms, max %.2f ms\n", times.wall.size(), name,
                    times.wallMedian(), times.cpuMedian(), times.wallP90(), times.wall.back());
    }
    return 0;
}
