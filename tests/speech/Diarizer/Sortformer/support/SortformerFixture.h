#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Generated Sortformer test models, written with tolvek_modelgen.
//
// `sortformer_stream` at the default shapes: chunk [1, 112, 128], spkcache [1, 188, 512],
// fifo [1, 40, 512]. Each chunk frame's embedding is the mean of its 8 mel frames, the 128
// bands repeated over 512 values; the chunk's length is ceil(chunk_lengths / 8); the
// predictions are sigmoid(embedding[0..3]) of the valid cache, FIFO and chunk frames,
// packed one after the other by the length inputs.
//
// `sortformer_offline`: mel [1, 128, 3072] feature-major and mel_length → speaker_preds
// [1, 384, 4] = sigmoid(0.1 × mean of band s over each output frame's 8 mel frames + bias_s
// (3, 1, -1, -3) + 0.5 when mel_length < 3072, so overlaps with a partial window differ).
namespace kelvane::testing {

struct SortformerStreamOptions {
    bool plainNames = false;                                    // outputs without "_out"
    bool halfEmbeddingsOnly = false;                            // embeddings only as float16 "chunk_pre_encoder_embs_out"
    bool emptyLengthsOut = false;                               // an empty "chunk_pre_encoder_lengths_out" beside the plain one
    std::optional<std::string> chunkLenText = std::string("6"); // "chunk_len" in the metadata
    bool omitMetadata = false;                                  // no creator-defined metadata at all
};

// Writes `<dir>/<name>.mlpackage` (a source model, which the loader compiles).
std::filesystem::path writeSortformerStreamPackage(const std::filesystem::path& dir, const std::string& name,
                                                   const SortformerStreamOptions& options = {});

// Writes `<dir>/<name>.mlmodelc`. With `permuted`, a partial window's column j is the plain
// column (j + 1) mod 4; with `shortOutput`, only 100 frames come out.
std::filesystem::path writeSortformerOfflineBundle(const std::filesystem::path& dir, const std::string& name, bool permuted = false,
                                                   bool shortOutput = false);

// The plain stream model's embedding of one chunk frame from its 8 mel frames (frame-major).
std::vector<float> expectedEmbedding(const std::vector<float>& melFrames);

} // namespace kelvane::testing
