#pragma once

#include "engine/Process/Transcriber.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/ProcessingEvents.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvek::engine::Processor {

// The two tracks of a meeting folder, always handled in this order.
inline constexpr const char* trackNames[2] = {"mic", "system"};
inline constexpr double micGapSeconds = 2.5;

// The outcome of one track's recognition.
struct TrackTranscription {
    std::vector<protocol::Word> words;  // empty when the track failed or was skipped
    std::optional<std::string> failure; // the failure text; none on success

    static TrackTranscription skipped() { return {{}, "track is empty and was skipped"}; }
};

// `tolvek-core process`: the meeting folder's mic.flac and system.flac become `progress`
// events, one `segment` per transcript segment and `done`. A meeting that cannot be
// processed throws (ProcessError and the errors of the stages it runs); problems that
// leave a usable result are non-fatal `error` events.
void run(const std::filesystem::path& directory, std::optional<std::int64_t> expectedSpeakers,
         std::optional<double> clusteringThreshold, protocol::EventEmitter& emitter = protocol::EventEmitter::shared());

// The names of the empty or missing tracks; throws "Both tracks are empty: <folder>", and
// names the fault when the folder is missing, no folder or cannot be entered, or when a
// track cannot be looked at for another reason than its absence.
std::vector<std::string> skippedTracks(const std::filesystem::path& directory);
// Missing (nothing at all at its name), or a file of 0 bytes.
bool isEmptyTrack(const std::filesystem::path& file);
// A readable 48 kHz mono FLAC of 1 to 2^32 − 1 frames; throws ProcessError otherwise.
void validateTrack(const std::filesystem::path& file);
// Both word lists; throws when both tracks failed (a skipped track counts as failed).
std::pair<std::vector<protocol::Word>, std::vector<protocol::Word>> availableWords(const TrackTranscription& mic,
                                                                                   const TrackTranscription& system);
// The level of [start, end) seconds of 16 kHz samples in dBFS (never below −120); none for
// an empty or invalid stretch or non-finite samples.
std::optional<double> micRmsDbfs(double start, double end, const std::vector<float>& samples);
// Sets the level of every microphone segment.
std::vector<protocol::SegmentEvent> measureMicSegments(std::vector<protocol::SegmentEvent> segments,
                                                       const std::vector<float>& samples);

} // namespace tolvek::engine::Processor
