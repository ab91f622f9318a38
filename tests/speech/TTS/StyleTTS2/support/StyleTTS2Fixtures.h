#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvane::testing {

// Small StyleTTS2 model bundles with the real names, inputs and output counts. Channel
// counts: text encoder 4, BERT duration features 8, BERT d_en 6, duration features 5.
// Multi-output models declare their outputs in an order other than the sorted one
// (BERT: "d_en", "bert_dur"; duration predictor: "duration_logits", "d"; prosody: "har",
// "N", "F0"), so only binding by sorted name gives the right arrays.
//
// Every duration logit is `durationLogit`, so each token lasts round(K x sigmoid) frames
// (K = durationClasses; the default logit makes that K). The prosody outputs are 2F long,
// the decoder front gives [1, 512, 2F] and the decoder 300 samples per frame.
struct StyleTTS2FixtureOptions {
    int durationClasses = 3;
    float durationLogit = 20.0f;
    bool paddedLogits = false;        // logits returned with rows padded to 16 (strided)
    bool bertThreeOutputs = false;    // the base BERT model gains a third output
    bool shortDecoderPre = false;     // the decoder front gives [1, 512, F]
    bool logitsForExtraToken = false; // logits for N + 1 tokens
};

inline constexpr int fixtureSamplesPerFrame = 300;

// The eight base and six bucket bundles in `folder` (created when missing).
void writeStyleTTS2Folder(const std::filesystem::path& folder, const StyleTTS2FixtureOptions& options = {});

// A mono 16-bit WAV file of `seconds` of a 220 Hz tone at `sampleRate`.
void writeReferenceWav(const std::filesystem::path& file, double seconds = 0.5, int sampleRate = 24000);

// "us_lexicon_cache.json" in `folder` with the entries the tests use: lower-case words
// "hello", "world", "ai", "okay" (shorthand "O" and "A"), "fbi" absent; case-sensitive
// letters A, B, F, I, S, U and the word "Hey" (written "hˈA").
void writeLexicon(const std::filesystem::path& folder);

} // namespace kelvane::testing
