/*
 * Builds the errors a diarizer timeline refuses input with. Each function formats its sentence up
 * front and stores the raw values beside it, so what() and the typed accessors come from the same
 * arguments. The functions only return the error, and throwing it is left to the caller.
 */
#include "speech/Diarizer/DiarizerTimelineError.h"

#include "platform/text/FloatText.h"

namespace kelvane {

namespace {

// Shared by both prediction cases so that their wording differs in one word only. With
// "finalized", 10 and 4 it reads: The number of finalized predictions (10) isn't a multiple of the
// speaker count (4).
std::string misalignedText(const char* which, int64_t count, int64_t speakerCount) {
    return std::string("The number of ") + which + " predictions (" + std::to_string(count) + ") isn't a " +
           "multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}

} // namespace

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(int64_t count, int64_t speakerCount) {
    return {Kind::misalignedFinalizedPredictions, misalignedText("finalized", count, speakerCount), count, speakerCount, {}};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(int64_t count, int64_t speakerCount) {
    return {Kind::misalignedTentativePredictions, misalignedText("tentative", count, speakerCount), count, speakerCount, {}};
}

DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(const std::string& field, int64_t value,
                                                                  const std::string& requirement) {
    return {Kind::invalidConfiguration,
            "The timeline configuration's " + field + " (" + std::to_string(value) + ") must be " + requirement + ".", value, 0,
            field};
}

// The seconds survive only in the text: count() is an integer, so it and speakerCount() are 0
// here.
DiarizerTimelineError DiarizerTimelineError::unrepresentableSeconds(const std::string& field, float seconds,
                                                                    float frameDurationSeconds) {
    return {Kind::unrepresentableSeconds,
            field + " (" + tolvek::text::swiftText(seconds) + " s) has no whole frame count at " +
                tolvek::text::swiftText(frameDurationSeconds) + " s per frame.",
            0, 0, field};
}

} // namespace kelvane
