#pragma once

// Shared pieces of the multilingual recognizer tests: oracle variant folders and shared sets
// written once per process, model wrappers that count and fail on demand, a stateful form of
// the oracle encoder, and a stream runner.
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::multilingual_test {

inline constexpr std::size_t chunk = 8960; // 560 ms

// "<temp>/<name>" holding a variant folder, written once per process.
std::filesystem::path variant(const std::string& name, const multilingual_oracle::VariantOptions& options);
// That folder preloaded once per process.
const SharedNemotronMultilingualModels& shared(const std::string& name, const multilingual_oracle::VariantOptions& options);

inline multilingual_oracle::VariantOptions pairOnly() { return {}; }
inline multilingual_oracle::VariantOptions b1() { return {.pair = false, .fused = true}; }
inline multilingual_oracle::VariantOptions b2() { return {.pair = false, .argmax = true}; }
inline multilingual_oracle::VariantOptions b3b1() { return {.pair = false, .noEncProj = true}; }
inline multilingual_oracle::VariantOptions batched() { return {.batched = true}; }

// Calls counted; `fail` (call number, from 1) may throw.
struct Tap {
    std::atomic<int> calls{0};
    std::function<void(int)> fail;
};
std::shared_ptr<const tolvek::ml::MLModel> tapped(std::shared_ptr<const tolvek::ml::MLModel> inner, std::shared_ptr<Tap> tap);
using multilingual_oracle::statefulEncoder;

// A script over every code but the capped one, `frames` long; the same seed gives the same.
std::vector<int> script(int frames, unsigned seed);

struct Result {
    std::string text;
    std::vector<int> ids;
    std::vector<double> starts;
    std::optional<std::string> language;
    friend bool operator==(const Result&, const Result&) = default;
};
// Feeds the audio in pieces through process (a throw retried once with no new samples), then
// finishes (retried once).
Result run(StreamingNemotronMultilingualAsrManager& manager, const std::vector<float>& audio, std::size_t piece = 3000);
// The ids, starts and language of the oracle's decoding of the codes.
Result expected(const std::vector<int>& codes);
std::unique_ptr<StreamingNemotronMultilingualAsrManager> loaded(const SharedNemotronMultilingualModels& models);

} // namespace kelvane::multilingual_test
