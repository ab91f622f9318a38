/*
 * Plain records for what the processing and model commands report, each able to write itself out.
 * A sender fills in a struct, and its `encode` hands the members one by one to an `EventEncoder`.
 * The event types also carry an `event` string, preset to the name that tells a receiver which
 * kind it got; `Word` and `ModelStatus` have none, as they travel inside `SegmentEvent` and
 * `ModelsStatusEvent`. A member added to a struct is not sent until its `encode` passes it on too.
 */
#pragma once

// The events of `process`, `embed`, `models` and `models-status`.

#include "engine/Protocol/EventCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::protocol {

// The optional members start without a value, so a stage of unknown extent can be told apart from
// one whose fraction is 0.
struct ProgressEvent {
    std::string event = "progress";
    std::string stage;
    std::optional<double> fraction; // 0 through 1
    std::optional<std::string> message;
    std::optional<std::string> phase;
    std::optional<std::string> modelId;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("stage", stage);
        e.field("fraction", fraction);
        e.field("message", message);
        e.field("phase", phase);
        e.field("modelId", modelId);
    }
};

// One recognised word with its time span in seconds.
struct Word {
    std::string w;
    double s = 0;
    double e = 0;

    // Compares exactly, with no tolerance: 0.1 + 0.2 does not equal 0.3 here.
    bool operator==(const Word&) const = default;

    // The parameter is not called `e` as in the other structs, because that would hide the member
    // of the same name.
    void encode(EventEncoder& encoder) const {
        encoder.field("w", w);
        encoder.field("s", s);
        encoder.field("e", e);
    }
};

struct SegmentEvent {
    std::string event = "segment";
    std::string track;                    // "mic" or "system"
    double start = 0;                     // seconds from the start of the track
    double end = 0;                       // seconds
    std::optional<std::string> diarLabel; // system-track segments with a speaker label
    std::optional<bool> channel;          // true on microphone segments, absent otherwise
    std::string text;                     // the words joined with single spaces
    std::vector<Word> words;
    // None and an empty vector are different values; none stands for a voiceprint that was not
    // computed.
    std::optional<std::vector<float>> embedding; // the speaker voiceprint, when computed
    std::optional<double> micRmsDbfs;

    // Covers the words and the voiceprint element by element. A NaN in a compared number makes a
    // segment unequal even to itself.
    bool operator==(const SegmentEvent&) const = default;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("track", track);
        e.field("start", start);
        e.field("end", end);
        e.field("diarLabel", diarLabel);
        e.field("channel", channel);
        e.field("text", text);
        e.field("words", words);
        e.field("embedding", embedding);
        e.field("micRmsDbfs", micRmsDbfs);
    }
};

struct DoneEvent {
    std::string event = "done";
    std::int64_t segments = 0; // number of segment events sent
    std::string modelIdAsr;
    std::string modelIdDiar;
    std::string modelIdEmbedding;
    // With tracks of 160,000 and 144,000 samples at 16 kHz the longer one decides: 160,000 /
    // 16,000 = 10 seconds.
    double durationS = 0; // the longer track, counted at 16 kHz
    std::int64_t orphanWords = 0;
    std::int64_t unembeddedSegments = 0;
    std::int64_t absorbedLabels = 0;
    std::vector<std::string> skippedTracks;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("segments", segments);
        e.field("modelIdAsr", modelIdAsr);
        e.field("modelIdDiar", modelIdDiar);
        e.field("modelIdEmbedding", modelIdEmbedding);
        e.field("durationS", durationS);
        e.field("orphanWords", orphanWords);
        e.field("unembeddedSegments", unembeddedSegments);
        e.field("absorbedLabels", absorbedLabels);
        e.field("skippedTracks", skippedTracks);
    }
};

struct EmbeddingEvent {
    std::string event = "embedding";
    std::int64_t segmentId = 0;
    double start = 0; // seconds
    double end = 0;   // seconds
    // Not optional, unlike the voiceprint of a `SegmentEvent`: the event exists to carry it.
    std::vector<float> embedding;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("segmentId", segmentId);
        e.field("start", start);
        e.field("end", end);
        e.field("embedding", embedding);
    }
};

struct EmbeddingsDoneEvent {
    std::string event = "embeddings_done";
    std::string modelIdEmbedding;
    // The three counts are kept apart, so a receiver can tell segments that were skipped from
    // those left without an embedding.
    std::int64_t embeddedSegments = 0;
    std::int64_t skippedSegments = 0;
    std::int64_t unembeddedSegments = 0;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("modelIdEmbedding", modelIdEmbedding);
        e.field("embeddedSegments", embeddedSegments);
        e.field("skippedSegments", skippedSegments);
        e.field("unembeddedSegments", unembeddedSegments);
    }
};

struct ModelReadyEvent {
    std::string event = "model_ready";
    std::string id;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("id", id);
    }
};

struct ModelsReadyEvent {
    std::string event = "models_ready";
    std::string modelIdAsr;
    std::string modelIdDiar;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("modelIdAsr", modelIdAsr);
        e.field("modelIdDiar", modelIdDiar);
    }
};

// One model of the engine's cache as `models-status` reports it.
struct ModelStatus {
    // No `event` member: a status is sent only as an element of `ModelsStatusEvent`.
    std::string id;
    std::string name; // e.g. "Parakeet TDT v3 (speech)"
    bool present = false;
    std::int64_t bytes = 0; // on disk
    std::string path;       // the model's folder

    void encode(EventEncoder& e) const {
        e.field("id", id);
        e.field("name", name);
        e.field("present", present);
        e.field("bytes", bytes);
        e.field("path", path);
    }
};

struct ModelsStatusEvent {
    std::string event = "models_status";
    // One element per model, each written through its own `encode`; empty until the sender fills
    // it.
    std::vector<ModelStatus> models;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("models", models);
    }
};

} // namespace tolvek::protocol
