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
#include "bench/tts/TextGrowth.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace kelvane;
using textgrowth::Shape;
using textgrowth::timed;

namespace {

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
             const double start = textgrowth::now();
             PocketTtsSynthesizer::chunkTextWithMetadata(t, tokenizer, 50, PocketTtsLanguage::english);
             return textgrowth::now() - start;
         }},
        {"luxtts normaliser", timed([](const std::string& t) { LuxTtsEnglishNormalizer::normalize(t); })},
        {"english rules", timed([](const std::string& t) { EnglishTextNormalizer::normalize(t); })},
        {"reading form", timed([](const std::string& t) { TtsText::readingForm(t); })},
        {"ssml", timed([](const std::string& t) { SSMLProcessor::process("<speak>" + t + "</speak>"); })},
    };
}

} // namespace

int main(int argc, char** argv) {
    const auto sizes = textgrowth::sizesFromCommandLine(argc, argv);
    if (!sizes) return 2;
    for (const Subject& subject : subjects())
        for (const Shape& shape : shapes()) textgrowth::measure(subject.name, shape, *sizes, subject.seconds);
    return 0;
}
