#pragma once

// Generated meetings for the `process` and `embed` tests and the pipeline benchmark.
//
// Both tracks are 48 kHz mono 24-bit FLAC carrying two things at once:
// - synthetic voices (the harmonic tones the synthetic diarizer models tell apart), and
// - oracle recognizer tokens: a smooth bump over one 80 ms block whose middle sample holds
//   the token's level (the oracle preprocessor reads only that sample).
// Each voice has a narrow notch at every block middle, so the voices never disturb the
// token levels; the converter to 16 kHz keeps those middles to about 1e-7.
#include <filesystem>
#include <string>
#include <vector>

namespace tolvek::engine::processtest {

namespace fs = std::filesystem;

// A voice (0, 1 or 2) speaking from start to end, seconds.
struct Speech {
    int voice = 0;
    double start = 0;
    double end = 0;
};

// A word the recognizer will find, with the voice that says it.
struct LaidWord {
    std::string text;
    double start = 0; // seconds
    double end = 0;
    int voice = 0;
};

struct Track {
    std::vector<float> samples; // 48 kHz
    std::vector<LaidWord> words;
};

inline constexpr unsigned trackRate = 48000;

// Voices for `turns`, with a word every 0.4 s inside each turn (at least 0.6 s from its
// edges). Token ids start at `firstToken` and never repeat within 800 words.
Track renderTrack(const std::vector<Speech>& turns, double seconds, int firstToken);

// 24-bit FLAC at `rate` with `channels` interleaved copies of the samples.
void writeFlac(const fs::path& file, const std::vector<float>& samples, unsigned rate = trackRate, unsigned channels = 1);
// Sets the header's sample count (and checksum) to 0, as a writer that never finished
// leaves them.
void clearDeclaredLength(const fs::path& file);

// A models directory holding the oracle recognizer and the synthetic diarizer, written
// once per program.
const fs::path& modelCache();

} // namespace tolvek::engine::processtest
