#pragma once

#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/Repo.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// Stateless helpers of the streaming recognizers' sample buffers and token decoding.
class StreamingAsrUtils {
public:
    StreamingAsrUtils() = delete;

    // Appends the buffer's samples in the converter's target format (a buffer already in
    // it is copied, any other converted). A conversion failure is thrown and `samples`
    // stays as it was.
    static void appendAudio(const AudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& samples);

    // Empties the sample buffer and the token list and zeroes the chunk counter.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks);

    // Passes everything the buffer holds to `processChunk`, `chunkSamples` samples at a time,
    // the last chunk padded with zeros at its end; returns whether any chunk was processed
    // (false for an empty buffer). Each chunk leaves the buffer once `processChunk` returns,
    // so when it throws, the failing chunk's samples (unpadded) and all later ones are still
    // buffered and a second call carries on from there. Throws std::invalid_argument for a
    // chunk length of 0.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                      const std::function<void(std::span<const float> chunk)>& processChunk);

    // The display text of the ids (Tokenizer::decode).
    static std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer);

    // Rebuilds `transcript` from the ids with the vocabulary now loaded (ids it lacks are
    // skipped); with no tokenizer the transcript is left empty.
    static void rebuildTranscript(TranscriptText& transcript, const Tokenizer* tokenizer, std::span<const int> ids);

    // Loads the repository's models from `base` / its folder, downloading them first when
    // missing and retrying once after a purge when the load fails. The folder is checked
    // before anything is deleted or written there; a refused one throws
    // ASRError::processingFailed. `variant` picks the repository's file variant.
    static void loadWithRecovery(const Repo& repo, const std::filesystem::path& base, const std::set<std::string>& requiredFiles,
                                 const DownloadProgressHandler& progressHandler,
                                 const std::function<void(const std::filesystem::path& folder)>& load,
                                 const std::optional<std::string>& variant = std::nullopt);
};

} // namespace kelvane
