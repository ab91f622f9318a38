// CPU cost of the recording signal path: device cycles through the mono resampler into a
// track writer, for one hour of audio, on one thread. Prints one JSON line per figure:
// seconds of CPU per hour of audio for the whole path and for each half alone.
//
// Usage: TrackWriterBench [seconds of audio, default 3600]

#include "bench/asr/HostBenchSupport.h"
#include "engine/Capture/MonoResampler.h"
#include "engine/Capture/TrackWriter.h"

#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

using namespace tolvek;
using kelvane::hostbench::threadCpuSeconds;

namespace {

// A minute of speech-like interleaved audio to loop over: voiced tones whose loudness
// rises and falls a few times a second, over low noise, different per channel.
std::vector<float> makeSource(double rate, unsigned channels) {
    // At 44100 Hz this is 2,646,000 frames, so two channels need 5,292,000 samples.
    const std::size_t frames = static_cast<std::size_t>(rate * 60);
    std::vector<float> samples(frames * channels);
    // The fixed seed gives every call with the same rate and channels the same samples, which
    // keeps figures comparable.
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.1 * t);
        for (unsigned c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // The upper 24 bits scaled by 2^24 lie in [0, 1), so the hiss stays within ±0.005. The
            // voice peaks at 0.5 at most, so the sum cannot clip.
            const double hiss = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.01;
            const double voice = 0.3 * std::sin(2 * std::numbers::pi * (140 + 10 * c) * t) +
                                 0.15 * std::sin(2 * std::numbers::pi * (280 + 25 * c) * t) +
                                 0.05 * std::sin(2 * std::numbers::pi * 2100 * t);
            samples[i * channels + c] = float(envelope * voice + hiss);
        }
    }
    return samples;
}

struct Variant {
    std::string name;
    double rate;
    unsigned channels;
    std::size_t cycleFrames; // one device cycle
};

enum class Stage { resamplerOnly, writerOnly, whole };

const char* stageName(Stage stage) {
    switch (stage) {
    case Stage::resamplerOnly: return "resampler";
    case Stage::writerOnly: return "writer";
    case Stage::whole: return "resampler+writer";
    }
    return "";
}

// Setup up to the first clock reading is untimed. The stage decides which objects the loop feeds.
void run(const Variant& variant, Stage stage, double audioSeconds, const std::string& folder) {
    const std::vector<float> source = makeSource(variant.rate, variant.channels);
    const std::size_t sourceFrames = source.size() / variant.channels;
    const auto totalFrames = static_cast<std::size_t>(variant.rate * audioSeconds);

    engine::MonoResampler resampler({variant.rate, variant.channels, media::SampleFormat::float32, true}, std::nullopt, 16384);
    auto paused = std::make_shared<engine::PauseFlag>();
    std::unique_ptr<engine::TrackWriter> writer;
    // The pointer stays null for resamplerOnly, and the loop and the closing step test it to skip
    // all writing.
    if (stage != Stage::resamplerOnly) {
        writer = std::make_unique<engine::TrackWriter>(folder, "system", paused);
        writer->beginWriting(0);
    }
    // The writer alone takes 48 kHz mono buffers as the resampler would hand them over.
    media::PcmBuffer direct(48000, 1, 16384);
    std::vector<float> monoSource;
    if (stage == Stage::writerOnly) {
        monoSource.resize(sourceFrames);
        // Takes the first channel of each frame without changing the rate, since only the writer's
        // cost matters here.
        for (std::size_t i = 0; i < sourceFrames; ++i) monoSource[i] = source[i * variant.channels];
    }

    const double start = threadCpuSeconds();
    std::size_t at = 0;
    for (std::size_t done = 0; done < totalFrames; done += variant.cycleFrames) {
        // The last cycle may be shorter, so exactly totalFrames are fed.
        const std::size_t n = std::min(variant.cycleFrames, totalFrames - done);
        // Multiplying before dividing keeps the integer result exact for full cycles: 441 * 48000
        // / 44100 = 480.
        const std::size_t out = n * 48000 / static_cast<std::size_t>(variant.rate);
        // The resampler reads n frames but the writer-only stage reads out samples, so the larger
        // must fit before the end. At 44100 Hz, position 2,645,559 plus 480 passes 2,646,000, so
        // reading restarts at 0.
        if (at + std::max(n, out) > sourceFrames) at = 0;
        if (stage == Stage::writerOnly) {
            std::copy_n(monoSource.data() + at, out, direct.channel(0));
            direct.setFrameLength(out);
            writer->write(direct);
        } else {
            // Interleaved audio is one buffer holding all channels: 441 stereo frames take 441 * 2
            // * 4 = 3528 bytes. The offset counts floats, hence the channel factor.
            media::AudioBuffer buffer{variant.channels, n * variant.channels * sizeof(float), source.data() + at * variant.channels};
            const media::PcmBuffer* mono = resampler.mono({&buffer, 1}, 0);
            // A null result means there is nothing to write for this cycle.
            if (mono && writer) writer->write(*mono);
        }
        at += n;
    }
    std::uint64_t bytes = 0;
    if (writer) {
        // Closing happens before the second clock reading, so its cost counts towards the figure.
        writer->close();
        bytes = writer->bytesOnDisk();
    }
    const double cpu = threadCpuSeconds() - start;
    // All runs share the folder, so the track goes before the next one starts. With no writer
    // there is no file, and remove just returns false.
    std::filesystem::remove(std::filesystem::path(folder) / "system.flac");

    nlohmann::json line = {{"what", "capture_cpu_per_audio_hour"},
                           {"stage", stageName(stage)},
                           {"input", variant.name},
                           {"value", cpu * 3600.0 / audioSeconds},
                           {"unit", "s/h"},
                           {"goal", 10.0},
                           {"audio_seconds", audioSeconds}};
    if (bytes > 0) line["file_bytes_per_hour"] = double(bytes) * 3600.0 / audioSeconds;
    std::printf("%s\n", line.dump().c_str());
    // Flushing shows each figure as its run ends, even through a pipe.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    // The negated test also rejects NaN, and atof turns non-numeric text into 0, which fails too.
    if (!(audioSeconds > 0)) {
        std::fprintf(stderr, "usage: TrackWriterBench [seconds of audio]\n");
        return 2;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "track-writer-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then names the real folder.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // Both cycles last 10 ms: 480 / 48000 and 441 / 44100.
    const Variant variants[] = {{"48000Hz 1ch interleaved, 480-frame cycles", 48000, 1, 480},
                                {"44100Hz 2ch interleaved, 441-frame cycles", 44100, 2, 441}};
    for (const Variant& variant : variants) {
        for (Stage stage : {Stage::whole, Stage::resamplerOnly, Stage::writerOnly}) {
            run(variant, stage, audioSeconds, pattern);
        }
    }
    std::filesystem::remove_all(pattern);
    return 0;
}
