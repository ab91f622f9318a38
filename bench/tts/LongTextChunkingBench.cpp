// The synthesizers' text path over long text of the shapes documents hold: prose, runs of
// abbreviations and of decimals, a line of digits, words on lines of their own and Korean
// words. Each chunker (the phoneme chunker at 255 characters, Supertonic-3 at 70 and 57 with
// the synthesizer's 128 code points, PocketTTS at 50 tokens) and each front end (LuxTTS's and
// the English normaliser's rules, the shared reading form, SSML) reads each shape at 25 000 to
// 200 000 characters. One JSON line per subject, shape and size: the wall seconds, and the cost
// per character over the cost at the smallest size as the reference measured in the same run.
// Goal: that ratio stays within 2 (the cost grows in proportion to the text); a cost growing
// with the square of the text shows as a ratio near 8 at the largest size.
//
//   LongTextChunkingBench [--largest CHARACTERS]
#include "bench/asr/HostBenchSupport.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"
#include "speech/TTS/SSML/SSMLProcessor.h"
#include "speech/TTS/Shared/EnglishTextNormalizer.h"
#include "speech/TTS/Shared/PhonemeChunker.h"
#include "speech/TTS/Shared/TtsText.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.h"
#include "speech/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.h"
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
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

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"prose", "We met again in the old hall, and talked about the plans for next year until it was late. "},
        {"abbreviations", "Dr. "},
        {"decimals", "3.14 "},
        {"digits", "7"},
        {"words on lines", "option\n"},
        {"korean words", "\uD55C\uAD6D\uC5B4\uB294 \uACF5\uBC31\uC73C\uB85C "},
    };
    return all;
}

std::string repeated(const std::string& unit, std::size_t characters) {
    const std::size_t unitCharacters = StringUtils::characters(unit).size();
    std::string text;
    for (std::size_t n = 0; n < characters; n += unitCharacters) text += unit;
    return text;
}

// A PocketTTS tokenizer with one piece per scalar of the text: the token count is 1 + scalars.
SentencePieceTokenizer tokenizerFor(const std::string& text) {
    std::set<std::string> scalars;
    for (const std::string& character : StringUtils::characters(text)) scalars.insert(character);
    std::string all;
    for (const std::string& scalar : scalars) all += scalar;
    return testing::pockettts::characterTokenizer({all});
}

// A subject gives the wall seconds of its reading of a text, set-up left out.
struct Subject {
    const char* name;
    std::function<double(const std::string&)> seconds;
};

template <typename Read>
std::function<double(const std::string&)> timed(Read read) {
    return [read](const std::string& text) {
        const double start = now();
        read(text);
        return now() - start;
    };
}

std::vector<Subject> subjects() {
    const auto fitsIn = [](const char* language) {
        return [language](const std::string& chunk) {
            return Supertonic3UnicodeProcessor::encodedLength(chunk, language) <= Supertonic3Constants::textTFixed;
        };
    };
    return {
        {"phoneme chunker 255", timed([](const std::string& t) { PhonemeChunker::chunk(t, 255); })},
        {"supertonic chunker 70", timed([=](const std::string& t) { Supertonic3TextChunker::chunk(t, 70, fitsIn("en")); })},
        {"supertonic chunker 57", timed([=](const std::string& t) { Supertonic3TextChunker::chunk(t, 57, fitsIn("ko")); })},
        {"pockettts chunker 50",
         [](const std::string& t) {
             const SentencePieceTokenizer tokenizer = tokenizerFor(t);
             const double start = now();
             PocketTtsSynthesizer::chunkTextWithMetadata(t, tokenizer, 50, PocketTtsLanguage::english);
             return now() - start;
         }},
        {"luxtts normaliser", timed([](const std::string& t) { LuxTtsEnglishNormalizer::normalize(t); })},
        {"english rules", timed([](const std::string& t) { EnglishTextNormalizer::normalize(t); })},
        {"reading form", timed([](const std::string& t) { TtsText::readingForm(t); })},
        {"ssml", timed([](const std::string& t) { SSMLProcessor::process("<speak>" + t + "</speak>"); })},
    };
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
    for (const Subject& subject : subjects()) {
        for (const Shape& shape : shapes()) {
            double reference = 0;
            for (const std::size_t size : sizes) {
                const std::string text = repeated(shape.unit, size);
                const double seconds = subject.seconds(text);
                const double perCharacter = seconds / static_cast<double>(size);
                if (reference == 0) reference = perCharacter;
                figure(std::string(subject.name) + ", " + shape.name + ", " + std::to_string(size) + " characters", seconds, "s",
                       with("cost_per_character_over_smallest", reference > 0 ? perCharacter / reference : 0));
            }
        }
    }
    return 0;
}
