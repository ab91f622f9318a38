#pragma once

#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <array>
#include <cstdint>
#include <string>

namespace kelvane {

// The fixed numbers of the Canary 1B v2 model family and its English decoder prompt.
struct CanaryConfig {
    CanaryConfig() = delete;

    static constexpr int sampleRate = 16000;                                  // Hz
    static constexpr int maxSamples = 240000;                                 // samples of one window (15 s)
    static constexpr double chunkOverlapSeconds = 3.0;                        // seconds
    static constexpr int chunkOverlapSamples = 48000;                         // the overlap in samples
    static constexpr int windowHopSamples = maxSamples - chunkOverlapSamples; // 192000
    static constexpr int melDim = 128;                                        // mel bins of the preprocessor output
    static constexpr int melFrames = 1501;                                    // mel frames of one full window
    static constexpr int encoderHidden = 1024;                                // width of an encoder frame and a decoder state
    static constexpr int encoderFrames = 188;                                 // encoder frames of one window
    static constexpr int maxDecoderSteps = 128;                               // decoder length when the model declares none
    static constexpr int vocabSize = 16384;
    static constexpr int eosId = 3;
    static constexpr int padId = 2;
    static constexpr int bosId = 4;
    // English transcription with punctuation and capitalisation, as token ids of the model's
    // own vocabulary.
    static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};

    // The encoder and decoder file suffix of a precision: "Int4", "" or "Int8".
    static std::string fileSuffix(CanaryPrecision precision);
};

} // namespace kelvane
