#pragma once

#include <string>

namespace kelvane {

// Latency variants of the end-of-utterance recognizer (16 kHz samples):
//
//   case     chunk  shift  mel frames  duration  decoded frames  pre-cache  sub-folder
//   ms160     2560   1280          17    160 ms               2         16  "160ms"
//   ms320    10080   5120          64    630 ms               4          9  "320ms"
//   ms1280   20480  20480         129   1280 ms              16         16  "1280ms"
//
// A chunk is `chunkSamples` long; the window then advances by `shiftSamples`, and only the
// `validOutputLen` encoder frames of the shift are decoded (the rest is look-ahead). The
// ms320 chunk lasts 630 ms, not 320.
class StreamingChunkSize {
public:
    enum Case : int { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    int chunkSamples() const;
    int shiftSamples() const;
    int melFrames() const;
    int durationMs() const; // chunkSamples / 16
    int validOutputLen() const;
    int preCacheSize() const;
    std::string modelSubdirectory() const;

    // Milliseconds of one decoded encoder frame: 40 for ms160, 80 for the others.
    int frameDurationMs() const;

private:
    Case value_;
};

} // namespace kelvane
