/*
 * Asks the classifier about one target character at a time and keeps the best-scoring label among
 * the readings the catalogue allows that character. The sentence is tokenized once per call of
 * disambiguate; from one target to the next only the target position changes, though runOne builds
 * its four input arrays afresh. The lock is held from the encoding to the last prediction, so a
 * second caller waits for a whole sentence and not just for one prediction.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"

#include <limits>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

MLMultiArray int32Array(const std::vector<std::int64_t>& shape, const std::vector<std::int32_t>& values) {
    std::int64_t expected = 1;
    for (const std::int64_t dimension : shape) expected *= dimension;
    // The copy below does no bounds check of its own, so the count must first match the product of
    // the dimensions: shape {1, 128} needs exactly 128 values.
    if (static_cast<std::int64_t>(values.size()) != expected)
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(expected) + " elements for shape " +
                                                               tolvek::ml::shapeText(shape) + ", got " +
                                                               std::to_string(values.size()));
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    auto* data = static_cast<std::int32_t*>(array.dataPointer());
    std::copy(values.begin(), values.end(), data);
    return array;
}

} // namespace

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<tolvek::ml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets) {
    std::map<int, std::string> decided;
    // With no targets the call returns without waiting for the lock or tokenizing.
    if (targets.empty()) return decided;
    std::lock_guard lock(mutex_);
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    const auto& labels = catalog_.labels();
    for (const int target : targets) {
        // Negative targets are tested before the casts, since -1 as a size_t would become a huge
        // index.
        if (target < 0 || static_cast<std::size_t>(target) >= chars.size() ||
            static_cast<std::size_t>(target) >= encoded.tokenPositionForChar.size())
            continue;
        const auto candidates = catalog_.candidates(chars[static_cast<std::size_t>(target)]);
        if (!candidates || candidates->empty()) continue;

        const std::vector<float> scores = runOne(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                                                 encoded.tokenPositionForChar[static_cast<std::size_t>(target)]);
        // A label's score is read at its class index, so a shorter output cannot be read.
        if (scores.size() < labels.size())
            throw InferenceError::shapeMismatch("expected at least " + std::to_string(labels.size()) +
                                                " logits (one per label), got " + std::to_string(scores.size()));

        // The first candidate stands when no score beats minus infinity, for instance when the
        // candidate indexes all lie past the scores. The comparison is strict, so of equal scores
        // the earlier listed wins: candidates {7, 3} scoring 1.5 each give 7. A higher score at an
        // index that is not a candidate is ignored.
        int chosen = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (const int candidate : *candidates) {
            if (candidate < 0 || static_cast<std::size_t>(candidate) >= scores.size()) continue;
            if (scores[static_cast<std::size_t>(candidate)] > best) {
                best = scores[static_cast<std::size_t>(candidate)];
                chosen = candidate;
            }
        }
        // The preset first candidate has not been range-checked yet. If it is no valid label
        // index, the target simply gets no entry in the result.
        if (chosen >= 0 && static_cast<std::size_t>(chosen) < labels.size())
            decided[target] = labels[static_cast<std::size_t>(chosen)];
    }
    return decided;
}

std::vector<float> MandarinG2pwModel::runOne(const std::vector<std::int32_t>& inputIds, const std::vector<std::int32_t>& attentionMask,
                                             const std::vector<std::int32_t>& tokenTypeIds, int targetPosition) {
    const std::vector<std::int64_t> row = {1, maxLength_};
    MLDictionaryFeatureProvider input({
        {"input_ids", MLFeatureValue(int32Array(row, inputIds))},
        {"attention_mask", MLFeatureValue(int32Array(row, attentionMask))},
        {"token_type_ids", MLFeatureValue(int32Array(row, tokenTypeIds))},
        {"target_position", MLFeatureValue(int32Array({1}, {targetPosition}))},
    });
    const auto output = model_->prediction(input);
    // A null output, an absent feature, a feature that is no array and a null array all end in the
    // same missingOutput error.
    const auto value = output ? output->featureValue("logits") : std::nullopt;
    const auto logits = value ? value->multiArrayValue() : std::nullopt;
    if (!logits || logits->isNull()) throw InferenceError::missingOutput("logits");
    // Any element type: 64-bit floats are narrowed, integers read as numbers.
    return logits->toFloats();
}

} // namespace kelvane
