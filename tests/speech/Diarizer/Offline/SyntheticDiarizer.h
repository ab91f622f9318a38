#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Synthetic stand-ins for the diarizer's four models, written with the project's bundle
// generator under the real feature names and shapes, and synthetic meetings to run them on.
//
// Voices are steady harmonic tones: voice v has its fundamental in its own frequency band
// (110, 170 and 270 Hz; no harmonic of one voice falls into another's band). The
// segmentation network measures the energy at each fundamental and turns it into
// powerset logits, so local speaker slot v is voice v in every window.
namespace kelvane::testing {

constexpr int kSampleRate = 16000;
constexpr double kVoiceFundamentals[3] = {110.0, 170.0, 270.0};

struct Turn {
    int voice;
    double start;
    double end;
};

// Mono 16 kHz samples with each turn's voice from start to end (turns may overlap).
std::vector<float> synthesizeMeeting(const std::vector<Turn>& turns, double durationSeconds);

enum class Variant {
    good,
    // Segmentation.mlmodelc
    segmentationSingleWindow, // answers one window whatever the batch
    segmentationFlatOutput,   // a two-dimensional [n·frames, classes] output
    // FBank.mlmodelc
    fbankWithoutAudio, // its input is named "samples"
    // Embedding.mlmodelc
    embeddingShort,   // 128 values instead of 256
    embeddingRenamed, // its output is named "vector"
    // PldaRho.mlmodelc
    pldaShortRho, // rho holds B × 64 values
    pldaRenamed,  // its output is named "projection"
    // Segmentation and embedding carry as many int8 weights as the real models (about 1.3
    // and 6.9 million) in layers whose output is added times zero: the answers stay the
    // synthetic ones, the memory and much of the work are a real diarizer's.
    realSize,
};

// Cosine and sine of each voice's fundamental under a 640-sample Hann window, [6, 1, 640]
// row-major, scaled so that a tone of amplitude A gives the energy A² in its band.
std::vector<float> voiceBandKernels();

void writeSegmentation(const std::filesystem::path& bundle, Variant variant = Variant::good);
void writeFbank(const std::filesystem::path& bundle, Variant variant = Variant::good);
void writeEmbedding(const std::filesystem::path& bundle, Variant variant = Variant::good);
void writePldaRho(const std::filesystem::path& bundle, Variant variant = Variant::good);
// "tensors" → "psi" → "data_base64" holding `psi` as little-endian float32.
void writePldaParameters(const std::filesystem::path& file, const std::vector<float>& psi);
std::vector<float> syntheticPsi();

// The whole repository folder "<modelsDirectory>/speaker-diarization".
void writeDiarizerRepository(const std::filesystem::path& modelsDirectory, Variant variant = Variant::good);

} // namespace kelvane::testing
