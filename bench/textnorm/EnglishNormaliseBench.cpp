// English grammar normalisation: the size of the three English grammars, the time of their first
// use (all three loaded) and the time per sentence afterwards over 2,000 generated sentences of
// about 100 characters mixing the covered classes with words and punctuation.
// Goals on one core: first use under 300 ms, a median under 5 ms per sentence.
#include "speech/textnorm/FstBinary.h"
#include "speech/textnorm/Grammar.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/textnorm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
extern const unsigned char* const textnorm_grammar_data[];
extern const unsigned long textnorm_grammar_size[];
}

namespace {

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::vector<std::string> sentences(int count) {
    const std::vector<std::string> forms = {"42",         "-7",     "1,234", "3rd",     "3.14",  "$5.50",           "£1,000",
                                            "5kg",        "2.5 km", "50%",   "9:05 am", "21:30", "January 5, 2024", "Jan 5",
                                            "2024-01-05", "3/4",    "1/2"};
    const std::vector<std::string> words = {"the", "meeting", "started", "at", "and", "we", "paid", "for", "about", "it"};
    const std::vector<std::string> marks = {",", ".", "!", "?"};
    std::mt19937 rng(100);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s;
        while (s.size() < 100) {
            if (!s.empty()) s += ' ';
            s += rng() % 3 == 0 ? forms[rng() % forms.size()] : words[rng() % words.size()];
            if (rng() % 6 == 0) s += marks[rng() % marks.size()];
        }
        out.push_back(s);
    }
    return out;
}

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

    const auto texts = sentences(2000);
    auto t0 = std::chrono::steady_clock::now();
    nemo_free_string(nemo_tn_fst("it was 5", "en"));
    std::printf("first use (three grammars loaded): %.1f ms\n", msSince(t0));

    std::vector<double> times;
    times.reserve(texts.size());
    for (const auto& text : texts) {
        auto t = std::chrono::steady_clock::now();
        nemo_free_string(nemo_tn_fst(text.c_str(), "en"));
        times.push_back(msSince(t));
    }
    std::sort(times.begin(), times.end());
    std::printf("%zu sentences: median %.2f ms, p90 %.2f ms, max %.2f ms\n", times.size(), times[times.size() / 2],
                times[times.size() * 9 / 10], times.back());
    return 0;
}
