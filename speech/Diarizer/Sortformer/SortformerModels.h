#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/SortformerConfig.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

// The streaming Sortformer model: one step takes a chunk of mel features with the speaker
// cache and the FIFO and returns per-frame speaker probabilities and the chunk's embeddings.
//
// Inputs (zero after the values passed):
//   "chunk": [1, chunkMelFrames, 128] float32, time-major; "chunk_lengths": [1] int32
//   "spkcache": [1, spkcacheLen, 512] float32; "spkcache_lengths": [1] int32
//   "fifo": [1, fifoLen, 512] float32; "fifo_lengths": [1] int32
// Outputs (the "_out" name tried first):
//   "speaker_preds_out" / "speaker_preds": float32, 4 per frame for the valid cache, FIFO
//     and chunk frames, packed in that order
//   "chunk_pre_encoder_lengths_out" / "chunk_pre_encoder_lengths": int32, the chunk's frames
//   "chunk_pre_encoder_embs_out" / "chunk_pre_encoder_embs": float32 (or float16 "_out"),
//     512 per chunk frame
//
// The six input arrays are made once and shared by copies of the value: steps on one
// value (or its copies) must never overlap.
class SortformerModels {
public:
    struct EmbeddedConfig {
        int64_t chunkLen = 0;
        int64_t chunkLeftContext = 0;
        int64_t chunkRightContext = 0;
        int64_t fifoLen = 0;
        int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        int64_t chunkLength = 0;
    };

    // Throws DiarizerError::memoryAllocationFailed when an input array cannot be made.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<tolvek::ml::MLModel> main, double compilationDuration);

    // Compiles the source model at `mainModelPath` (always) and loads it.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<tolvek::ml::MLComputeUnits> computeUnits = std::nullopt);
    // Downloads the configuration's variant into `<root>/sortformer` when missing and loads it.
    // Refuses, before anything on disk changes, a root where that folder would not be the
    // repository's own.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<tolvek::ml::MLComputeUnits> computeUnits = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {});

    // Throws SortformerError::modelLoadFailed, before anything on disk changes, unless
    // `<root>/sortformer` (the hub's download and recovery folder of both Sortformer models)
    // is that repository's own folder under a real root.
    static void requireRepositoryFolder(const std::filesystem::path& root);

    // CPU only for the fp16 high-context heads on machines under 8 GiB, all units otherwise.
    // `physicalMemoryBytes` stands in for the machine's memory (tests).
    static tolvek::ml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                              std::optional<uint64_t> physicalMemoryBytes = std::nullopt);
    // Low-precision accumulation allowed; CPU and Neural Engine when `CI` is set, else all.
    static tolvek::ml::MLModelConfiguration defaultConfiguration();
    static uint64_t physicalMemory();

    // The chunking the model declares in its creator metadata, or nothing.
    std::optional<EmbeddedConfig> embeddedConfig() const;
    // Parses one metadata dictionary as embeddedConfig does.
    static std::optional<EmbeddedConfig> parseEmbeddedConfig(const std::optional<std::map<std::string, std::string>>& metadata);

    // One streaming step. `config` is accepted for the interface; the shapes are those fixed
    // at construction.
    MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
                                 int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const std::shared_ptr<tolvek::ml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const tolvek::ml::MLMultiArray& chunkArray() const { return chunkArray_; }
    const tolvek::ml::MLMultiArray& fifoArray() const { return fifoArray_; }
    const tolvek::ml::MLMultiArray& spkcacheArray() const { return spkcacheArray_; }

private:
    std::shared_ptr<tolvek::ml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    tolvek::ml::MLMultiArray chunkArray_;
    tolvek::ml::MLMultiArray chunkLengthArray_;
    tolvek::ml::MLMultiArray fifoArray_;
    tolvek::ml::MLMultiArray fifoLengthArray_;
    tolvek::ml::MLMultiArray spkcacheArray_;
    tolvek::ml::MLMultiArray spkcacheLengthArray_;
};

} // namespace kelvane
