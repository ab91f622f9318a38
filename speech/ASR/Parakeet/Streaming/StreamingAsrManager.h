#pragma once

#include "speech/Shared/AudioPCMBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

// Receives the whole transcript decoded so far (not just the newest words).
using TranscriptCallback = std::function<void(const std::string& transcript)>;

// What every streaming recognizer offers. Callers hold recognizers as
// std::shared_ptr<StreamingAsrManager> and ask for the optional providers below with
// std::dynamic_pointer_cast.
//
// Life of a recognizer: loadModels() -> for each stream: appendAudio / processBufferedAudio
// (any number, any interleaving), transcripts through the callback or getPartialTranscript()
// -> finish() -> reset() before the next stream -> cleanup() when done.
//
// Every implementation serialises its operations: one decoding operation (processBufferedAudio,
// finish, reset, cleanup and the recognizer's own combined append-and-decode) runs at a time
// per instance, so no sample is decoded twice and none appended meanwhile is lost. appendAudio
// may be called from another thread while a decoding operation runs.
class StreamingAsrManager {
public:
    virtual ~StreamingAsrManager() = default;

    // Human-readable name of the configured recognizer.
    virtual std::string displayName() const = 0;
    // Makes sure the models are present (downloading them when missing) and loads them.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono float samples and appends them; decodes nothing.
    // A conversion failure is thrown and nothing is appended.
    virtual void appendAudio(const AudioPCMBuffer& buffer) = 0;
    // Decodes every complete chunk the buffer holds.
    virtual void processBufferedAudio() = 0;
    // Decodes everything still buffered and returns the stream's final transcript.
    virtual std::string finish() = 0;
    // Back to a fresh stream; loaded models stay.
    virtual void reset() = 0;
    // Resets and releases the models. Never fails.
    virtual void cleanup() noexcept = 0;
    // Called with the transcript after decoding steps that changed it, on the thread of
    // the decoding operation and while that operation holds the recognizer: it may read the
    // recognizer (getPartialTranscript and the providers) but must not call its decoding
    // operations, which would wait for themselves.
    virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
    // The transcript decoded so far in this stream.
    virtual std::string getPartialTranscript() const = 0;
};

// Start time (milliseconds from the start of the stream) of every token decoded so far.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

// The vocabulary piece of every token decoded so far, unprocessed.
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

// Stream times (milliseconds) at which an end of utterance was confirmed.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

} // namespace kelvane
