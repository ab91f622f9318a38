#pragma once

// Shared pieces of the end-of-utterance recognizer tests: oracle model sets written once per
// process, model wrappers that record and fail on demand, and a stream runner.
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::eou_test {

// "<temp>/<variant>" holding the oracle set of a chunk size (fused model included), written
// once per process.
std::filesystem::path oracleFolder(StreamingChunkSize chunkSize);
// The oracle set of a chunk size, loaded once per process.
StreamingEouModels oracleModels(StreamingChunkSize chunkSize);

// A model answering through another one, seeing every call first: `before` may throw to fail
// the call; `after` may edit the outputs (drop one, record one).
struct ModelTap {
    std::function<void(int call, const tolvek::ml::MLFeatureProvider& input)> before;
    std::function<void(int call, std::map<std::string, tolvek::ml::MLFeatureValue>& outputs)> after;
    int calls = 0;
};
std::shared_ptr<tolvek::ml::MLModel> tapped(std::shared_ptr<const tolvek::ml::MLModel> inner, std::shared_ptr<ModelTap> tap);

// 16 kHz mono float buffer of the samples.
AudioPCMBuffer pcm(const float* samples, std::size_t count);

// What a stream gave: the lists and counters after the chunk loop, the last lists a partial
// callback saw (finish's chunks included), the end-of-utterance callbacks and finish's text.
struct StreamResult {
    std::vector<std::int64_t> timesMs;
    std::vector<std::string> rawPieces;
    std::vector<std::int64_t> eouTimesMs;
    std::string partial;
    std::vector<std::int64_t> timesSeenByCallback;
    std::vector<std::string> eouCallbacks;
    std::string finished;
    int processedChunks = 0;
    std::int64_t totalSamples = 0;
};

// Expects every field of `result` to equal `reference`'s.
void expectSameStream(const StreamResult& result, const StreamResult& reference, const std::string& label);

// Feeds `audio` in pieces of the given sizes (cycled; empty: all at once), running the chunk
// loop after each, then finish(). A call that throws is repeated once when `retry` is set.
StreamResult stream(StreamingEouAsrManager& recognizer, const std::vector<float>& audio, const std::vector<std::size_t>& pieces = {},
                    bool retry = false);

} // namespace kelvane::eou_test
