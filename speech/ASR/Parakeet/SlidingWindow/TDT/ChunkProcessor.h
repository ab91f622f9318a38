#pragma once

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkToken.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/WindowRecognizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSampleSource.h"
#include "speech/Shared/Language.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvane {

class AsrManager;

// Transcribes a sample source of any length: overlapping chunks of about one model window,
// decoded in parallel by a pool of recognizers (the primary and its clones), then merged at
// their seams, with speech lost in seam gaps decoded again.
//
// Audio is read from the source chunk by chunk, never copied whole. Sample positions are
// 16 kHz samples; frames are encoder frames of 1280 samples.
class ChunkProcessor {
public:
    struct ChunkStartDecision {
        std::int64_t start = 0; // nominal start (samples)
        bool useWarmupPrefix = false;
        friend bool operator==(const ChunkStartDecision&, const ChunkStartDecision&) = default;
    };

    struct ChunkLayout {
        std::int64_t chunkSamples = 0;
        std::int64_t strideSamples = 0;
        std::int64_t melContextSamples = 0;
        std::int64_t warmupPrefixSamples = 0;
    };

    // One chunk as the dispatch loop sends it to a worker.
    struct ChunkPlan {
        int index = 0;
        std::int64_t nominalStart = 0;   // s
        std::int64_t readStart = 0;      // first sample read (before s when there is context or a prefix)
        std::int64_t end = 0;            // one past the last sample read
        std::int64_t contextSamples = 0; // left mel context, skipped by the decoder
        std::int64_t chunkStart = 0;     // sample of the window's frame 0 in the source
        bool isLastChunk = false;
        std::optional<int> emitAfterFrame; // tokens of a warm-up prefix are not recorded
        std::optional<double> progress;    // reported once the chunk is dispatched
    };

    using SpliceSafeSet = std::unordered_set<int>;
    using CaseVariantMap = std::unordered_map<int, int>;
    using ProgressHandler = std::function<void(double)>;

    // Throws ASRError::processingFailed when the overlap in samples is not a finite integer.
    explicit ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, double overlapSeconds = 2.0,
                            std::int64_t melContextSamples = 1280, int noMelWarmupPrefixFrames = 0);

    std::int64_t totalSamples() const { return totalSamples_; }
    double overlapSeconds() const { return overlapSeconds_; }

    // The whole source as one result, decoded with `primary` and its worker clones. Checks
    // TaskCancellation before every chunk; the first error (or the cancellation) stops the
    // rest and is thrown once every running decode has ended. With dual-decode arbitration
    // switched on, mel context off and a v3 set, processWithDualDecodeArbitration decodes
    // instead (on the primary) and its result is returned as it is.
    ASRResult process(AsrManager& primary, std::chrono::steady_clock::time_point startTime, const ProgressHandler& progressHandler,
                      std::optional<Language> language) const;

    // --- Layout ---
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // One past the last 1280-sample block (counted back from the end) whose RMS reaches
    // 0.0005; the total when none does.
    std::int64_t speechEndSamples() const;
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // The chunks process() dispatches for a configuration and model version, in order.
    std::vector<ChunkPlan> planChunks(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;

    // Decodes one planned chunk on a fresh decoder state, its samples padded with zeros to
    // `paddedSamples` (the model input length).
    std::vector<ChunkToken> decodeChunk(WindowRecognizer& worker, const ChunkPlan& chunk, int decoderLayers,
                                        std::optional<Language> language, std::int64_t paddedSamples = 240000) const;

    // --- Dual-decode arbitration (DualDecodeArbitration.cpp) ---
    // The whole source decoded under one of three chunk layouts: A silence-aligned, B
    // silence-aligned with warm-up prefixes, C regular. The windows after the first are
    // probed in all three (up to three windows, a layout's window reused where it is A's),
    // the layout with the better token count, confidence and agreement in time is chosen,
    // and the rest of the source is decoded with it alone. Every window is decoded by
    // `decoder`, one after another; `vocabulary` and `sampleRate` build the result.
    // Checks TaskCancellation before the probe, between probe indices and before every
    // later window. No seam-gap repair follows.
    ASRResult processWithDualDecodeArbitration(WindowRecognizer& decoder, const TokenVocabulary& vocabulary, int sampleRate,
                                               int decoderLayers, int maxModelSamples, std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime, const ProgressHandler& progressHandler,
                                               std::optional<Language> language) const;

    // --- Merging (ChunkMerging.cpp) ---
    static std::optional<SpliceSafeSet> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
    static bool isSpliceSafePiece(std::string_view piece);
    static std::optional<CaseVariantMap> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                        const SpliceSafeSet* spliceSafeTokenIds, const CaseVariantMap* caseVariantIds) const;
    static std::vector<ChunkToken> enforceMonotonicTimestamps(std::vector<ChunkToken> tokens);
    std::vector<ChunkToken> collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens, const TokenVocabulary& vocabulary) const;

    // --- Seam repair (SeamGapRepair.cpp) ---
    // 30 % of the 75th-percentile block RMS of the source, within [0.0005, 0.008].
    float adaptiveSpeechRmsThreshold() const;
    // Seconds of whole 1280-sample blocks from `from` up to `to` whose RMS exceeds the threshold.
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    // Decodes gaps between neighbouring tokens that hold speech but no token, and inserts
    // what comes back (at most three passes and 32 gaps).
    std::vector<ChunkToken> repairSeamGaps(std::vector<ChunkToken> tokens, WindowRecognizer& worker, int decoderLayers,
                                           int maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                                           const SpliceSafeSet* spliceSafeTokenIds, const TokenVocabulary& vocabulary,
                                           std::optional<Language> language) const;

private:
    // The samples [start, end) of the source, zero where it has none.
    std::vector<float> read(std::int64_t start, std::int64_t end) const;
    double meanSquare(std::int64_t start, std::int64_t end) const;
    bool shouldUseWarmupPrefix(std::int64_t start) const;
    float boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const;
    std::vector<ChunkPlan> planChunks(const ChunkLayout& layout, const std::vector<ChunkStartDecision>& starts, bool trimming,
                                      std::int64_t speechEnd) const;
    // The chunk from `start` with a warm-up prefix of `prefix` samples, the prefix widened
    // for a last chunk that would otherwise be short; nothing when it holds no samples.
    std::optional<ChunkPlan> planChunk(const ChunkLayout& layout, int index, std::int64_t start, std::int64_t prefix, bool trimming,
                                       std::int64_t speechEnd) const;
    // Text, timings and confidence of merged tokens.
    ASRResult assembleResult(const std::vector<ChunkToken>& tokens, const TokenVocabulary& vocabulary, int sampleRate,
                             std::chrono::steady_clock::time_point startTime) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_{"ChunkProcessor"};
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    int noMelWarmupPrefixFrames_;
};

// The token lists of a window's hypothesis, or nothing when its ids, frames and confidences
// disagree in length; durations of another length become zeros.
std::optional<std::vector<ChunkToken>> chunkTokens(const WindowInferenceResult& result);

} // namespace kelvane
