#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/SampleBuffer.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// A loaded model set of the English Nemotron recognizer (see StreamingNemotronAsrManager).
struct StreamingNemotronModels {
    std::shared_ptr<const tolvek::ml::MLModel> encoder;
    std::shared_ptr<const tolvek::ml::MLModel> decoder;
    std::shared_ptr<const tolvek::ml::MLModel> joint;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJoint; // optional: one model call per decoding step
    std::shared_ptr<const Tokenizer> tokenizer;              // optional: without it transcripts are ""
};

// Streaming recognizer over the English Nemotron 0.6B cache-aware RNNT models, in chunks of
// config().chunkSamples() samples (2240, 1120 or 560 ms). Each chunk's log-mel frames follow
// the last pre-encode-cache frames of the previous chunk into the encoder, whose caches carry
// over; a greedy RNNT search over the encoder frames (at most 10 tokens per frame) emits
// tokens timed at 80 ms per encoder frame from the start of the stream.
//
// Model folder ("<base>/nemotron-streaming/<2240ms|1120ms|560ms>"), with G = config():
//   encoder/encoder_int8.mlmodelc
//     "mel" [1, G.melFeatures, G.totalMelFrames] float32, "mel_length" [1] int32,
//     "cache_channel" G.cacheChannelShape float32, "cache_time" G.cacheTimeShape float32,
//     "cache_len" [1] int32
//     -> "encoded" [1, D, T] (required), "cache_channel_out", "cache_time_out",
//        "cache_len_out" (each optional: an absent one keeps the cache it would replace)
//   decoder.mlmodelc  "token" [1, 1] int32, "token_length" [1] int32, "h_in"/"c_in"
//     [G.decoderLayers, 1, G.decoderHidden] float32 -> "decoder_out" [1, H, time] (time
//     index 0 is used), "h_out", "c_out"
//   joint.mlmodelc  "encoder" [1, D, 1], "decoder" [1, H, 1] -> "logits" (one score per
//     vocabulary entry, blank G.blankIdx included; the first largest wins)
//   decoder_joint.mlmodelc (optional)  the decoder's inputs and "encoder" -> "logits",
//     "h_out", "c_out"; used instead of the pair whenever present (the pair must still be
//     there)
//   tokenizer.json (see Tokenizer), metadata.json (optional, see NemotronStreamingConfig)
//
// A chunk either succeeds as a whole or changes nothing: encoder and mel caches, decoder
// state and last token, tokens, timings and counters are committed together once every
// model call of the chunk succeeded, and the chunk's samples leave the buffer only then. So
// after a failure the same call can be repeated and gives what an undisturbed run would
// have. Caches pass from one chunk's outputs to the next chunk's inputs by reference, and
// the committed arrays stay until the next chunk succeeds, so undoing a chunk copies nothing.
//
// Threads: decoding operations (processBufferedAudio, process, finish, reset, cleanup and the
// loads) run one at a time per instance, each holding the recognizer until it ends, so a
// reset() issued during a chunk loop waits for it. appendAudio only touches the sample buffer
// and never waits for a decoding operation; the result getters never wait for one either.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double frameSeconds = 0.08; // one encoder frame, every chunk length
    // How the load-time probe's failure text begins and ends.
    static inline const std::string probeFailurePrefix =
        "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not instantiate (see CoreML "
        "ANEProgramProcessRequestDirect status=0x12).";
    static inline const std::string probeFailureSuffix = "re-download or update the encoder model.";

    // Loads nothing. Without a configuration, models load for the CPU and Neural Engine with
    // low-precision accumulation allowed; without a chunk size, from the 2240 ms repository.
    explicit StreamingNemotronAsrManager(std::optional<tolvek::ml::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    // "Nemotron 0.6B (<config().chunkMs>ms)".
    std::string displayName() const override;

    // --- Loading ---

    // loadModels(nullopt, nullopt, {}).
    void loadModels() override;
    // Makes sure the chunk size's files are in "<to>/nemotron-streaming/<ms>" (downloading them
    // when missing) and loads them, purging and downloading once more when loading fails. `to`
    // defaults to the models directory. A given configuration replaces mlConfiguration()
    // first. A base folder that is empty or resolves to "/", or a model folder that resolves
    // outside it, throws ASRError before anything on disk changes.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    // Loads the models from a folder that holds them. Its "metadata.json", when present,
    // replaces config() (a geometry no chunk can use is refused before any model loads, see
    // NemotronStreamingConfig::requireUsable); the fused model is used when the folder has
    // it. The encoder must answer a probe with some non-zero output, otherwise
    // ASRError::encoderInstantiationFailed. Errors pass through and the recognizer keeps
    // what it held before; after a success the stream state starts afresh (its frame base
    // goes on until reset()), while buffered samples and token lists stay.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Adopts an already loaded set with the current config() (encoder, decoder and joint
    // required; throws std::invalid_argument otherwise), probing the encoder as above.
    void loadModels(StreamingNemotronModels models);

    // --- Audio ---

    // Converts to 16 kHz mono float samples and appends; decodes nothing, needs no models. A
    // conversion failure is thrown and nothing is appended.
    void appendAudio(const AudioPCMBuffer& buffer) override;
    // ASRError::notInitialized without models; otherwise appends, then decodes every complete
    // chunk. Always returns "".
    std::string process(const AudioPCMBuffer& audioBuffer);
    // Decodes every complete chunk buffered. A failing chunk ends the call with its error,
    // leaving the recognizer as it was before that chunk (its samples stay buffered).
    void processBufferedAudio() override;
    // Decodes every complete chunk, then the rest zero-padded to one chunk, so every sample
    // appended is decoded; returns the transcript and empties the token lists (their timings
    // become lastFinishTokenTimings()). The stream state carries on into the next utterance,
    // whose timings continue. On failure nothing of the failing chunk is kept (no padding
    // stays buffered) and calling finish() again carries on.
    std::string finish() override;
    // finish(), with the timings of the returned text.
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();

    // Empties the buffer, the token lists and the counters and starts a fresh stream state
    // (no models needed). A state that cannot be made is logged; chunks then fail as not
    // initialized until a load or reset succeeds.
    void reset() override;
    void cleanup() noexcept override;

    // --- Results ---

    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;
    std::vector<TokenTiming> lastFinishTokenTimings() const;
    int processedChunks() const;
    // Encoder frames of every chunk since the last reset().
    std::int64_t absoluteFrameBase() const;

    // Called with the whole transcript after every chunk that emitted tokens, on the thread
    // of the decoding operation, after the chunk has been committed. It may read the
    // recognizer's results but must not call its decoding operations or setters.
    void setPartialCallback(TranscriptCallback callback);
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }

    // --- Settings ---

    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    NemotronStreamingConfig config() const;
    // Used from the next load or reset on.
    void setConfig(NemotronStreamingConfig config);
    tolvek::ml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(tolvek::ml::MLModelConfiguration configuration);

    // The chunk step's array functions (float32 results, inputs read through their strides;
    // element 0 of the first axis throughout).
    //
    // [1, melFeatures, totalMelFrames]: the mel cache (null before the first chunk: zeros) in
    // front, the spectrogram's first totalMelFrames - preEncodeCache frames from position
    // preEncodeCache on.
    static tolvek::ml::MLMultiArray prependMelCache(const tolvek::ml::MLMultiArray& spectrogram,
                                                    const tolvek::ml::MLMultiArray& melCache, const NemotronStreamingConfig& config);
    // The spectrogram's last min(frames, preEncodeCache) frames.
    static tolvek::ml::MLMultiArray extractMelCache(const tolvek::ml::MLMultiArray& spectrogram,
                                                    const NemotronStreamingConfig& config);
    // [1, D, 1]: frame t of a [1, D, T] encoder output.
    static tolvek::ml::MLMultiArray extractEncoderStep(const tolvek::ml::MLMultiArray& encoded, std::int64_t timeIndex);
    // [1, H, 1]: time index 0 of a [1, H, time] decoder output.
    static tolvek::ml::MLMultiArray sliceDecoderOutput(const tolvek::ml::MLMultiArray& decoderOut);

private:
    // What carries the audio context from chunk to chunk. Arrays are never written in place
    // (each chunk's outputs replace them), so a copy is a snapshot.
    struct StreamState {
        tolvek::ml::MLMultiArray cacheChannel;
        tolvek::ml::MLMultiArray cacheTime;
        tolvek::ml::MLMultiArray cacheLen;
        tolvek::ml::MLMultiArray melCache; // null before the first chunk
        tolvek::ml::MLMultiArray hState;
        tolvek::ml::MLMultiArray cState;
        std::int32_t lastToken = 0;
        std::int64_t absoluteFrameBase = 0;
    };
    struct StagedChunk;
    struct LoadedSet;

    static StreamState freshState(const NemotronStreamingConfig& config, std::int64_t absoluteFrameBase);
    // Runs the encoder once on a fixed non-silent mel pattern with the state's caches: does it
    // answer anything but zeros? Changes nothing.
    static bool encoderProducesNonZeroOutput(const tolvek::ml::MLModel& encoder, const StreamState& state,
                                             const NemotronStreamingConfig& config);
    void loadModelsFromLocked(const std::filesystem::path& folder);
    void installLocked(StreamingNemotronModels models, const NemotronStreamingConfig& config);
    void resetLocked();
    void requireLoaded() const;
    // Every complete chunk; then, when `drain`, the rest zero-padded into one more chunk.
    void runChunkLoopLocked(bool drain);
    StagedChunk processChunk(std::span<const float> samples) const;
    void commit(StagedChunk& chunk);
    std::pair<std::string, std::vector<TokenTiming>> finishLocked();

    const AppLogger logger_{"NemotronStreaming"};
    const AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    std::atomic<std::int64_t> displayChunkMs_;

    // Held for the whole of every decoding operation; guards everything below up to the
    // buffer.
    mutable std::mutex operationMutex_;
    tolvek::ml::MLModelConfiguration mlConfiguration_;
    NemotronStreamingConfig config_;
    std::optional<NemotronMelExtractor> melExtractor_;
    std::shared_ptr<const tolvek::ml::MLModel> encoder_;
    std::shared_ptr<const tolvek::ml::MLModel> decoder_;
    std::shared_ptr<const tolvek::ml::MLModel> joint_;
    std::shared_ptr<const tolvek::ml::MLModel> decoderJoint_;
    std::optional<StreamState> state_;
    TranscriptCallback partialCallback_;
    // Set when a chunk could be neither committed whole nor undone; every later decoding call
    // then fails until reset().
    bool sessionFailed_ = false;

    // Samples received and not yet decoded.
    mutable std::mutex bufferMutex_;
    SampleBuffer audioBuffer_;

    // The committed results: written under the operation lock and this one, read under this
    // one alone.
    mutable std::mutex resultsMutex_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    TranscriptText transcript_; // the decoding rule over accumulatedTokenIds_
    int processedChunks_ = 0;
    std::int64_t absoluteFrameBase_ = 0; // mirrors state_ for the getter
};

} // namespace kelvane
