// Encoding cost of a phoneme string in the StyleTTS2, Kokoro-style (grapheme clusters) and
// Inflect (scalars) vocabularies: 200 KB of espeak-like IPA, and the same size as one letter
// under 100,000 combining marks of alternating classes (a run the canonical ordering of marks
// once sorted in time that grew with its square). The run should cost about what the plain
// IPA costs; the reference is the plain IPA's figure measured in the same run.
#include "speech/TTS/Inflect/InflectSymbols.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

using namespace kelvane;

namespace {

// Milliseconds per call of `encode` on `text`, the best of three rounds.
template <typename Encode>
double millisecondsPerEncoding(const Encode& encode, const std::string& text, std::size_t& sink) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        sink += encode(text);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main() {
    std::string ipa;
    while (ipa.size() < 200000) ipa += "h\u0259l\u02C8o\u028A w\u02C8\u025C\u02D0ld, \u026A\u00E7 m\u02C8\u0153\u00E7t\u0259. ";
    std::string run = "c";
    for (int i = 0; i < 100000; ++i) run += (i % 2) ? "\u0301" : "\u0327";

    const auto styleTts2 = [](const std::string& text) { return StyleTTS2TextCleaner::encode(text, true).size(); };
    const auto inflect = [](const std::string& text) { return InflectSymbols::sequence(text).size(); };
    std::size_t sink = 0;
    for (const auto& [name, reference, marks] :
         {std::tuple{"StyleTTS2", millisecondsPerEncoding(styleTts2, ipa, sink), millisecondsPerEncoding(styleTts2, run, sink)},
          std::tuple{"Inflect", millisecondsPerEncoding(inflect, ipa, sink), millisecondsPerEncoding(inflect, run, sink)}}) {
        std::printf("{\"what\":\"reference: %s encoding of %zu bytes of IPA\",\"value\":%.3f,\"unit\":\"ms\"}\n", name, ipa.size(),
                    reference);
        std::printf("{\"what\":\"%s encoding of one letter under 100000 marks (%zu bytes)\",\"value\":%.3f,\"unit\":\"ms\","
                    "\"reference\":%.3f,\"checksum\":%zu}\n",
                    name, run.size(), marks, reference, sink);
    }
    return 0;
}
