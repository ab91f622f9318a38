/*
 * Carries out the steps that streaming recognizers share: converted samples are appended to a
 * caller's buffer, the buffer is drained in fixed-size chunks, and token ids are turned into
 * display text. The state belongs to the caller and is passed by reference, so nothing is
 * remembered here between calls. Model loading checks the target folder first and only then hands
 * over to ModelHub.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"

#include <algorithm>
#include <stdexcept>

namespace kelvane {

void StreamingAsrUtils::appendAudio(const AudioPCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& samples) {
    const std::vector<float> converted = converter.resampleBuffer(buffer);
    samples.insert(samples.end(), converted.begin(), converted.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                         int& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                              const std::function<void(std::span<const float>)>& processChunk) {
    // A length of 0 would make take 0 on every pass, so done would not advance and the loop would
    // not end.
    if (chunkSamples == 0) throw std::invalid_argument("processRemainingAudio: the chunk length is 0");
    if (audioBuffer.empty()) return false;
    std::vector<float> chunk(chunkSamples);
    std::size_t done = 0;
    try {
        while (done < audioBuffer.size()) {
            // With 2500 samples and a chunk length of 1000 the passes take 1000, 1000 and 500, and
            // the last chunk ends in 500 zeros.
            const std::size_t take = std::min(chunkSamples, audioBuffer.size() - done);
            std::copy_n(audioBuffer.begin() + static_cast<std::ptrdiff_t>(done), take, chunk.begin());
            // The chunk vector is reused, so without this a short last chunk would still carry the
            // tail of the one before.
            std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(take), chunk.end(), 0.0f);
            processChunk(chunk);
            done += take;
        }
    } catch (...) {
        // done is raised after the callback returns, so it does not count the chunk that threw.
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(done));
        throw;
    }
    audioBuffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) { return tokenizer.decode(ids); }

void StreamingAsrUtils::rebuildTranscript(TranscriptText& transcript, const Tokenizer* tokenizer, std::span<const int> ids) {
    // Cleared before the tokenizer check, so text from an earlier vocabulary does not survive.
    transcript.clear();
    if (!tokenizer) return;
    for (const int id : ids)
        if (const std::string* piece = tokenizer->pieceIfPresent(id)) transcript.append(*piece);
}

void StreamingAsrUtils::loadWithRecovery(const Repo& repo, const std::filesystem::path& base,
                                         const std::set<std::string>& requiredFiles, const DownloadProgressHandler& progressHandler,
                                         const std::function<void(const std::filesystem::path& folder)>& load,
                                         const std::optional<std::string>& variant) {
    const std::filesystem::path folder = base / repo.folderName();
    // The recovery purge deletes this folder and the download writes into it.
    try {
        ModelCache::requireRepositoryFolder(folder, repo, base);
    } catch (const std::filesystem::filesystem_error& error) {
        throw ASRError::processingFailed("Refusing models folder '" + base.string() + "': " + error.what());
    }
    ModelHub::loadWithRecovery(repo, base, requiredFiles, variant, DownloadConfig::defaultConfig(), progressHandler,
                               [&] { load(folder); });
}

} // namespace kelvane
