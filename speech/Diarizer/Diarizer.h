#pragma once

#include "speech/Diarizer/DiarizerSpeaker.h"
#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineUpdate.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kelvane {

// The speech package's streaming diarizer, whichever model is behind it. (Unrelated to the
// engine's own diarization step of the same name.)
//
// A caller feeds mono 32-bit float audio as it arrives (addAudio, then process, or both at
// once), reads the returned updates or the live timeline, and ends the session with
// finalizeSession(); reset() starts a new session with the same model and cleanup()
// releases the model. Conformers are objects with identity, held by shared_ptr; each
// implements every operation itself, and says which errors it throws.
//
// Once a model is loaded, targetSampleRate, modelFrameHz and numSpeakers are present and
// stay so until cleanup() or a new initialisation; the timeline's config().numSpeakers is
// numSpeakers, and its frames are model output frames.
//
// The interface promises no thread safety of its own; the timeline guards itself, so it
// may be read while another thread processes audio.
class Diarizer {
public:
    // After each processed chunk: samples processed so far, samples in all, chunks so far.
    using ProgressCallback = std::function<void(int64_t processedSamples, int64_t totalSamples, int64_t chunks)>;

    virtual ~Diarizer() = default;
    Diarizer(const Diarizer&) = delete;
    Diarizer& operator=(const Diarizer&) = delete;

    // A loaded model is ready for audio (false before initialisation and after cleanup()).
    virtual bool isAvailable() const = 0;
    // Model output frames committed as final since the last reset.
    virtual int64_t numFramesProcessed() const = 0;
    // The model's sample rate (Hz), output frames per second and speaker slots; absent
    // while the diarizer cannot know them.
    virtual std::optional<int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<int64_t> numSpeakers() const = 0;
    // The live timeline that receives this diarizer's predictions.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Queues audio, resampled first when sourceSampleRate (Hz) is given and differs from
    // the target rate.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the model on every complete chunk queued; the timeline's update, or nothing
    // when no new frame came out.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio, then process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // One whole recording as a session of its own: restart the streaming state, queue and
    // process everything, finalize when asked, and return the timeline. keepingEnrolledSpeakers
    // keeps (true) or drops (false) the timeline's speakers; absent lets the diarizer decide.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // The same, reading (and converting) the audio of a file.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // Drops queued audio and streaming state and resets the timeline without its speakers;
    // the model stays loaded.
    virtual void reset() = 0;
    // Resets the streaming state and releases the model.
    virtual void cleanup() = 0;
    // Runs one person's speech through the model and names the slot it lands in; nothing
    // when no slot could be assigned. overwritingAssignedSpeakerName allows renaming a slot
    // whose speaker is already taken.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named, bool overwritingAssignedSpeakerName) = 0;
    // End of stream: pads and processes what remains, then finalizes the timeline; nothing
    // when there is nothing to report or the session was already finalized.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;

protected:
    Diarizer() = default;
};

} // namespace kelvane
