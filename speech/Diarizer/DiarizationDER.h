#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvane {

// One speaker turn of a reference or a hypothesis, seconds.
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0.0;
    double end = 0.0;

    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0.0;
    double confusion = 0.0;                     // seconds
    double falseAlarm = 0.0;                    // seconds
    double miss = 0.0;                          // seconds
    double totalRefSpeech = 0.0;                // seconds
    std::map<std::string, std::string> mapping; // hypothesis label → reference label
};

// Diarization error rate of a hypothesis against a reference on a common frame grid, with
// the one-to-one speaker mapping that maximises co-active frames.
namespace DiarizationDER {

// frameStep must be above 0 and collar at least 0; a frame step that is not (or is not
// finite) scores nothing and gives the all-zero result, and a negative collar counts as 0.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp, double frameStep,
                  double collar);

// One flag per frame: false within collar / 2 of any reference boundary.
std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, int64_t numFrames, double frameStep, double collar);

} // namespace DiarizationDER

} // namespace kelvane

template <>
struct std::hash<kelvane::DERSpeakerSegment> {
    size_t operator()(const kelvane::DERSpeakerSegment& segment) const noexcept {
        size_t h = std::hash<std::string>{}(segment.speaker);
        h ^= std::hash<double>{}(segment.start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<double>{}(segment.end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
