#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/Streaming/EOU/EouDebounce.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/RnntDecoder.h"
#include "speech/ASR/Parakeet/Streaming/SampleBuffer.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// A loaded model set of the end-of-utterance recognizer (see StreamingEouAsrManager).
struct StreamingEouModels {
    std::shared_ptr<const tolvek::ml::MLModel> streamingEncoder;
    std::shared_ptr<const tolvek::ml::MLModel> decoder;
    std::shared_ptr<const tolvek::ml::MLModel> joint;
    std::shared_ptr<const tolvek::ml::MLModel> fused; // optional: one model call per decoding step
    std::shared_ptr<const Tokenizer> tokenizer;       // optional: without it transcripts are ""
};

// Streaming English recognizer over the 120M Parakeet RNNT model with a cache-aware
// streaming encoder and an end-of-utterance token. Audio is cut into overlapping chunks of
// `chunkSize.chunkSamples()` advancing by `shiftSamples()`; an end of utterance is confirmed
// once the model emitted its end-of-utterance token and no token followed for
// `eouDebounceMs` of stream time.
//
// Model folder ("parakeet-eou-streaming/<160ms|320ms|1280ms>" below the base folder):
//   streaming_encoder.mlmodelc
//     "audio_signal" [1, 128, N] float32 (log-mel, band by band; N = melFrames)
//     "audio_length" [1] int32, "pre_cache" [1, 128, preCacheSize] float32,
//     "cache_last_channel" [17, 1, 70, 512] float32, "cache_last_time" [17, 1, 512, 8]
//     float32, "cache_last_channel_len" [1] int32
//     -> "encoded_output" [1, H, frames] (required), "new_pre_cache",
//        "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len"
//        (each optional: an absent one keeps the state it would replace)
//   decoder.mlmodelc, joint_decision.mlmodelc, optionally decoder_joint_decision_fused.mlmodelc
//     (see RnntDecoder), vocab.json (see Tokenizer)
//
// A chunk either succeeds as a whole or changes nothing: caches, decoder state, tokens,
// times, counters and the confirmation state are committed together once every model call
// of the chunk succeeded, and the chunk's samples leave the buffer only then. So after a
// failure the same call can simply be repeated and gives what an undisturbed run would have.
//
// Threads: decoding operations (processBufferedAudio, process, finish, reset, cleanup, the
// loads and saveDebugFeatures) run one at a time per instance, each holding the recognizer
// until it ends. appendAudio and injectSilence only touch the sample buffer and never wait
// for a decoding operation; the getters read the committed results and never wait for one
// either. Lock order: operation, then buffer or results (never both of the last two).
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int hopLength = 160; // mel hop, samples
    static constexpr int defaultEouDebounceMs = 1280;
    static inline const std::string fusedModelFile = "decoder_joint_decision_fused.mlmodelc";
    static inline const std::string fusedEnvironmentVariable = "KELV_EOU_FUSED";

    // Loads nothing.
    explicit StreamingEouAsrManager(tolvek::ml::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = defaultEouDebounceMs,
                                    bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    // "Parakeet EOU 120M (<durationMs>ms)"; 630 for ms320.
    std::string displayName() const override;

    // --- Loading ---

    // loadModels(nullopt, nullopt, {}).
    void loadModels() override;
    // Makes sure the variant's files are in "<to>/parakeet-eou-streaming/<variant>"
    // (downloading them when missing) and loads them, purging and downloading once more when
    // loading fails. `to` defaults to "<models directory>/parakeet-eou-streaming", so that the
    // family folder occurs twice. A given configuration replaces `configuration()` first. A
    // base folder that is empty or resolves to "/", or a model folder that resolves outside
    // it, throws ASRError before anything on disk changes.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    // Loads the models from a folder that already holds them. With KELV_EOU_FUSED exactly
    // "1" the fused model is used when the folder has it (a failure to load it fails the
    // call) and the reference pair otherwise, after a warning. Errors pass through, and the
    // recognizer keeps what it held before.
    void loadModelsFrom(const std::filesystem::path& folder);
    // Adopts an already loaded set (streamingEncoder, decoder and joint required; throws
    // std::invalid_argument otherwise), with fresh encoder and decoder states. Tokens,
    // times and counters of the stream stay, as with the other loads; the buffered samples
    // are dropped.
    void loadModels(StreamingEouModels models);

    // --- Audio ---

    // Converts to 16 kHz mono float samples and appends; decodes nothing. A conversion
    // failure is thrown and nothing is appended.
    void appendAudio(const AudioPCMBuffer& buffer) override;
    // Appends `seconds` x 16000 zero samples (truncated). Throws std::invalid_argument for a
    // negative or non-finite duration or one whose sample count does not fit 64 bits.
    void injectSilence(double seconds);
    // Appends, then decodes every complete chunk. Always returns "".
    std::string process(const AudioPCMBuffer& audioBuffer);
    // Decodes every complete chunk buffered. A failing chunk ends the call with its error,
    // leaving the recognizer as it was before that chunk (its samples stay buffered).
    void processBufferedAudio() override;
    // Decodes every complete chunk, then zero-padded chunks until every sample appended has
    // been inside a decoded shift; returns the transcript and empties the token, time, piece
    // and end-of-utterance lists ("" and nothing emptied without a tokenizer). Counters,
    // caches, decoder and confirmation state stay until reset(). On failure nothing of the
    // failing chunk is kept and calling finish() again carries on.
    std::string finish() override;

    void reset() override;
    void cleanup() noexcept override;

    // --- Results ---

    std::string getPartialTranscript() const override;
    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;
    bool eouDetected() const;
    int processedChunks() const;
    std::int64_t totalSamplesProcessed() const;

    // --- Callbacks ---
    // Both run on the thread of the decoding operation, while it holds the recognizer,
    // after the chunk they report has been committed. They may read the recognizer (the
    // getters above) but must not call its decoding operations or setters, which would wait
    // for themselves. An exception from a callback ends the operation; the chunk stays
    // decoded.

    // Called with the transcript once, when an end of utterance is confirmed.
    void setEouCallback(TranscriptCallback callback);
    // Called with the whole transcript after every chunk that decoded tokens.
    void setPartialCallback(TranscriptCallback callback);
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }

    // --- Settings ---

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    int eouDebounceMs() const { return eouDebounceMs_.load(); }
    // Takes effect at the next chunk.
    void setEouDebounceMs(int milliseconds) { eouDebounceMs_.store(milliseconds); }
    tolvek::ml::MLModelConfiguration configuration() const;
    // Used by later loads.
    void setConfiguration(tolvek::ml::MLModelConfiguration configuration);

    // Writes {"count": n, "mel_features": [...]} (every captured chunk's mel values, band by
    // band, in capture order) as pretty-printed JSON: into a new file of mode 0600 beside
    // `path` that is then renamed over it, since it holds features of the user's audio.
    // Errors are thrown and leave no partial file.
    void saveDebugFeatures(const std::filesystem::path& path) const;

private:
    struct StagedChunk;
    struct EncoderStates {
        tolvek::ml::MLMultiArray preCache;
        tolvek::ml::MLMultiArray cacheLastChannel;
        tolvek::ml::MLMultiArray cacheLastTime;
        tolvek::ml::MLMultiArray cacheLastChannelLen;
    };

    EncoderStates zeroEncoderStates() const;
    void loadModelsFromLocked(const std::filesystem::path& folder);
    void installLocked(StreamingEouModels models);
    void resetLocked();
    // Every complete chunk; then, when `drain`, zero-padded chunks until the buffer is empty.
    void runChunkLoopLocked(bool drain);
    StagedChunk decodeChunk(std::span<const float> samples) const;
    void commit(StagedChunk& chunk);
    void notify(const StagedChunk& chunk);

    const AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    const AudioConverter audioConverter_;
    std::atomic<int> eouDebounceMs_;

    // Held for the whole of every decoding operation; guards everything below up to the
    // buffer.
    mutable std::mutex operationMutex_;
    tolvek::ml::MLModelConfiguration configuration_;
    std::shared_ptr<const tolvek::ml::MLModel> streamingEncoder_;
    std::shared_ptr<const tolvek::ml::MLModel> decoder_;
    std::shared_ptr<const tolvek::ml::MLModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::optional<EncoderStates> encoderStates_;
    mutable AudioMelSpectrogram melProcessor_;
    std::vector<float> debugFeatureBuffer_;
    TranscriptCallback eouCallback_;
    TranscriptCallback partialCallback_;

    // Samples received and not yet consumed.
    mutable std::mutex bufferMutex_;
    SampleBuffer audioBuffer_;

    // The committed results: written under the operation lock and this one, read under this
    // one alone.
    mutable std::mutex resultsMutex_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    TranscriptText transcript_; // the decoding rule over accumulatedTokenIds_
    int processedChunks_ = 0;
    std::int64_t totalSamplesProcessed_ = 0;
    EouDebounceState eou_;
};

} // namespace kelvane
