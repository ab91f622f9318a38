/*
 * Renders synthetic meeting audio and writes it, and the models that can read it, to disk.
 * renderTrack mixes looped voice tones with token bumps and records the word behind each bump, so
 * a test has the expected transcript beside the samples. writeFlac stores samples, and
 * clearDeclaredLength can then alter the finished file's header. modelCache builds its folder on
 * the first call and removes it at exit.
 */
#include "tests/engine/Process/support/MeetingFixture.h"

#include "platform/media/FlacWriter.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolvek::engine::processtest {

namespace {

const double pi = std::acos(-1.0);
constexpr double blockSeconds = 0.08;     // one encoder frame of the oracle recognizer
constexpr std::size_t blockFrames = 3840; // at 48 kHz
constexpr double loopSeconds = 8.0;       // every voice harmonic and the block grid repeat after 8 s
constexpr double notchWidth = 0.001;      // seconds (standard deviation)

// One voice, notched at every block middle, over `loopSeconds` at 48 kHz.
const std::vector<float>& voiceLoop(int voice) {
    // All three voices are built on the first call and kept, 8 s * 48000 = 384000 samples each;
    // callers share them by reference.
    static const auto loops = [] {
        const double tilt[3] = {0.9, 0.6, 0.75};
        std::array<std::vector<float>, 3> made;
        const auto frames = static_cast<std::size_t>(loopSeconds * trackRate);
        for (int v = 0; v < 3; ++v) {
            made[v].resize(frames);
            const double f0 = kelvane::testing::kVoiceFundamentals[v];
            for (std::size_t i = 0; i < frames; ++i) {
                const double t = static_cast<double>(i) / trackRate;
                double value = 0, amplitude = 0.1;
                // Harmonics stay below 1600 Hz, each weaker than the last by the voice's tilt,
                // with phases that differ per voice.
                for (int k = 1; k * f0 < 1600.0; ++k) {
                    value += amplitude * std::sin(2 * pi * k * f0 * t + 0.7 * k * (v + 1));
                    amplitude *= tilt[v];
                }
                // At the block middle fromMiddle is 0 and the factor 1 - exp(0) silences the
                // voice. At 3 ms away, three widths, the factor is already about 0.99.
                const double fromMiddle = std::fmod(t, blockSeconds) - blockSeconds / 2;
                made[v][i] = static_cast<float>(value * (1 - std::exp(-0.5 * std::pow(fromMiddle / notchWidth, 2))));
            }
        }
        return made;
    }();
    return loops[static_cast<std::size_t>(voice)];
}

} // namespace

Track renderTrack(const std::vector<Speech>& turns, double seconds, int firstToken) {
    Track track;
    track.samples.assign(static_cast<std::size_t>(seconds * trackRate), 0.0f);
    const auto vocabulary = kelvane::oracle::vocabulary(kelvane::AsrModelVersion::v3);
    int laid = 0;
    for (const auto& turn : turns) {
        const auto& loop = voiceLoop(turn.voice);
        const auto first = static_cast<std::size_t>(turn.start * trackRate);
        const auto last = std::min(track.samples.size(), static_cast<std::size_t>(turn.end * trackRate));
        // The loop is indexed by track position, not by time since the turn began, which keeps the
        // notches on the block grid wherever a turn starts. Adding lets overlapping turns mix.
        for (std::size_t i = first; i < last; ++i) track.samples[i] += loop[i % loop.size()];

        // A turn from 0 to 2 s begins at ceil(0.6 / 0.08) = block 8, then block 13; block 18 would
        // end at 1.52 s, past the 1.4 s limit. Five blocks make the 0.4 s spacing.
        for (auto block = static_cast<std::size_t>(std::ceil((turn.start + 0.6) / blockSeconds));
             (static_cast<double>(block) + 1) * blockSeconds <= turn.end - 0.6; block += 5) {
            const int id = firstToken + laid++ % 800;
            const float level = kelvane::oracle::tokenLevel(id, 1);
            const std::size_t at = block * blockFrames;
            // A bump is laid whole or not at all, and without it no word is recorded.
            if (at + blockFrames > track.samples.size()) break;
            for (std::size_t j = 0; j < blockFrames; ++j) {
                // The raised cosine is 0 at the block's edge and 1 at j = 1920, the middle, where
                // the voice is notched out, so that sample holds just the level.
                track.samples[at + j] +=
                    static_cast<float>(level * (0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(j) / blockFrames)));
            }
            std::string text = vocabulary.at(id);
            // The word mark is three bytes in UTF-8 and is cut by length, not matched, so the ids
            // in use must name pieces that begin with it.
            text.erase(0, std::string("\u2581").size());
            const double start = static_cast<double>(block) * blockSeconds;
            track.words.push_back({text, start, start + blockSeconds, turn.voice});
        }
    }
    return track;
}

void writeFlac(const fs::path& file, const std::vector<float>& samples, unsigned rate, unsigned channels) {
    media::FlacWriter writer(file.string(), {rate, channels, 24, 5});
    std::vector<std::int32_t> frames;
    constexpr std::size_t chunk = 65536;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        const std::size_t count = std::min(chunk, samples.size() - at);
        frames.clear();
        for (std::size_t i = at; i < at + count; ++i) {
            // Clamping first keeps the result within plus or minus 8388607, which fits 24 bits.
            const auto value = static_cast<std::int32_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 8388607.0));
            frames.insert(frames.end(), channels, value);
        }
        // The count is in frames, while the buffer holds count * channels values.
        writer.write(frames.data(), count);
    }
    writer.finish();
}

void clearDeclaredLength(const fs::path& file) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    // STREAMINFO follows the 4-byte marker and its 4-byte block header; the 36-bit sample
    // count starts in the low nibble of its byte 13, the 16-byte checksum follows.
    stream.seekg(8 + 13);
    char nibble = 0;
    stream.read(&nibble, 1);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // on by one byte.
    stream.seekp(8 + 13);
    // The high nibble belongs to the sample size and is kept. The other 20 bytes are zero-filled:
    // 4 for the rest of the count, 16 for the checksum.
    const char cleared[21] = {static_cast<char>(nibble & 0xF0)};
    stream.write(cleared, sizeof cleared);
    // Stream failures stick, so this one check also covers a failed open, seek or read.
    if (!stream) throw std::runtime_error("cannot patch " + file.string());
}

const fs::path& modelCache() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "tolvek-process-models-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so `pattern` holds the real folder name
        // afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a models folder");
        const fs::path made = pattern;
        kelvane::oracle::writeModelSet(made / "parakeet-tdt-0.6b-v3");
        kelvane::testing::writeDiarizerRepository(made);
        // Kept apart from the static, whose destructor runs before this handler.
        static const auto* leftover = new fs::path(made);
        // atexit takes a plain function, so the lambda cannot capture and reaches the path through
        // the static pointer.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*leftover, ignored);
        });
        return made;
    }();
    return folder;
}

} // namespace tolvek::engine::processtest
