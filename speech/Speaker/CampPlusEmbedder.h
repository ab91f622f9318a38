#pragma once

#include "speech/Speaker/CampPlusModels.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kelvane {

// Turns an utterance (16 kHz mono) into a unit-length CAM++ speaker embedding, so voices
// compare with a dot product. Calls on one embedder run one at a time.
class CampPlusEmbedder {
public:
    static constexpr std::int64_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);
    virtual ~CampPlusEmbedder() = default;
    CampPlusEmbedder(const CampPlusEmbedder&) = delete;
    CampPlusEmbedder& operator=(const CampPlusEmbedder&) = delete;

    // Downloads the models when missing, loads them and makes an embedder.
    static std::shared_ptr<CampPlusEmbedder> load(const DownloadProgressHandler& progressHandler = {});

    const CampPlusModels& models() const { return models_; }

    // The embedding divided by max(‖v‖, 1e-9) (an all-zero embedding stays zero). Throws
    // ASRError::processingFailed when an output is missing or "embedding" holds fewer than
    // 192 numbers; model errors pass through.
    virtual std::vector<float> embed(std::span<const float> audio);
    // Reads and converts an audio file to 16 kHz mono, then embeds it.
    virtual std::vector<float> embed(const std::filesystem::path& audioURL);

    // The dot product over the shorter length (0 when the first is empty): the cosine
    // similarity of two unit embeddings.
    static float cosine(std::span<const float> a, std::span<const float> b);

private:
    CampPlusModels models_;
    std::mutex lock_;
};

} // namespace kelvane
