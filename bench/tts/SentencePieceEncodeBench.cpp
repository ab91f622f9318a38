// Encoding cost of the PocketTTS SentencePiece tokenizer on 2,000 characters of English text:
// with a vocabulary of characters and short words, the same with a 512-scalar piece (the
// longest the SentencePiece tools train) and a 700-scalar user-defined symbol, and with the
// text following that long piece (a run of the letter it is made of). The long pieces should
// cost nothing where the text does not follow them; the reference is the short vocabulary's
// figure measured in the same run.
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace kelvane;
namespace fx = kelvane::testing::pockettts;

namespace {

const std::string kWordMark = "\u2581";

std::vector<std::pair<std::string, float>> shortVocabulary() {
    std::vector<std::pair<std::string, float>> pieces{{kWordMark, -3}};
    for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -5});
    for (const char* c : {".", ",", "T"}) pieces.push_back({c, -5});
    for (const char* word : {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "again"}) {
        pieces.push_back({kWordMark + word, -4});
        pieces.push_back({word, -4.5f});
    }
    return pieces;
}

// Milliseconds per encoding of `text`, the best of five rounds of `rounds` encodings.
double millisecondsPerEncoding(const SentencePieceTokenizer& tokenizer, const std::string& text, int rounds, std::size_t& sink) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) sink += tokenizer.encode(text).size();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
        best = std::min(best, ms);
    }
    return best;
}

} // namespace

int main() {
    std::string text;
    while (text.size() < 2000) text += "The quick brown fox jumps over the lazy dog again. ";
    text.resize(2000);
    const std::string run(2000, 'q');

    const auto plainPieces = shortVocabulary();
    auto longPieces = plainPieces;
    longPieces.push_back({std::string(512, 'q'), -1});
    longPieces.push_back({std::string(700, 'x'), 0});
    const SentencePieceTokenizer plain(fx::bytesOf(fx::sentencePieceModel(plainPieces)));
    const SentencePieceTokenizer withLong(fx::bytesOf(fx::sentencePieceModel(longPieces)));

    std::size_t sink = 0;
    const double reference = millisecondsPerEncoding(plain, text, 50, sink);
    const double longVocabulary = millisecondsPerEncoding(withLong, text, 50, sink);
    const double following = millisecondsPerEncoding(withLong, run, 5, sink);
    std::printf("{\"what\":\"reference: encoding 2000 characters, pieces of up to 6 scalars\",\"value\":%.3f,\"unit\":\"ms\"}\n",
                reference);
    std::printf("{\"what\":\"encoding 2000 characters, with a 512- and a 700-scalar piece\",\"value\":%.3f,\"unit\":\"ms\","
                "\"reference\":%.3f,\"maxPieceLength\":%d}\n",
                longVocabulary, reference, withLong.maxPieceLength());
    std::printf("{\"what\":\"encoding 2000 characters that follow the 512-scalar piece throughout\",\"value\":%.3f,\"unit\":\"ms\","
                "\"reference\":%.3f,\"checksum\":%zu}\n",
                following, reference, sink);
    return 0;
}
