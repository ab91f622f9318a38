#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvane {

// What a diarizer timeline refuses; what() is the description.
//
// The two prediction cases carry the offending value count and the speaker count. The
// other two refuse values a timeline cannot work with: a configuration field (or a
// snapshot) out of range, and a duration in seconds with no 64-bit frame count.
class DiarizerTimelineError : public std::runtime_error {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        invalidConfiguration,
        unrepresentableSeconds,
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(int64_t count, int64_t speakerCount);
    static DiarizerTimelineError misalignedTentativePredictions(int64_t count, int64_t speakerCount);
    // "The timeline configuration's <field> (<value>) must be <requirement>."
    static DiarizerTimelineError invalidConfiguration(const std::string& field, int64_t value, const std::string& requirement);
    // "<field> (<seconds> s) has no whole frame count at <frame duration> s per frame."
    static DiarizerTimelineError unrepresentableSeconds(const std::string& field, float seconds, float frameDurationSeconds);

    Kind kind() const { return kind_; }
    // The value count (prediction cases) or the offending value (invalidConfiguration).
    int64_t count() const { return count_; }
    // The speaker count of the prediction cases; 0 otherwise.
    int64_t speakerCount() const { return speakerCount_; }
    // The field named by the last two cases; empty otherwise.
    const std::string& field() const { return field_; }

private:
    DiarizerTimelineError(Kind kind, const std::string& description, int64_t count, int64_t speakerCount, std::string field)
        : std::runtime_error(description), kind_(kind), count_(count), speakerCount_(speakerCount), field_(std::move(field)) {}

    Kind kind_;
    int64_t count_;
    int64_t speakerCount_;
    std::string field_;
};

} // namespace kelvane
