#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// Chooses the readings of polyphonic characters from their sentence context with the g2pW
// BERT classifier. One prediction per target character; calls on one instance run one at a
// time.
//
// Model ("g2pw.mlmodelc"):
//   inputs  "input_ids", "attention_mask", "token_type_ids": [1, maxLength] int32;
//           "target_position": [1] int32, the index in input_ids of the character decided
//   output  "logits": any numeric type and shape, one score per catalogue label in flat
//           element order (at least as many as the catalogue has labels)
class MandarinG2pwModel {
public:
    class InferenceError : public std::runtime_error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(const std::string& name) {
            return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing");
        }
        static InferenceError shapeMismatch(const std::string& detail) {
            return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + detail);
        }
        Kind kind() const { return kind_; }

    private:
        InferenceError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    MandarinG2pwModel(std::shared_ptr<tolvek::ml::MLModel> model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                      int maxLength);

    // Target index (into `chars`) -> the catalogue label chosen for that character. Targets
    // out of range, cut off by the tokenizer or without catalogue candidates are skipped
    // without a prediction. A failing prediction (or logits fewer than the catalogue's
    // labels, InferenceError::shapeMismatch) throws, and nothing gathered so far is returned.
    std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets);

    const std::shared_ptr<tolvek::ml::MLModel>& model() const { return model_; }
    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    int maxLength() const { return maxLength_; }

private:
    std::vector<float> runOne(const std::vector<std::int32_t>& inputIds, const std::vector<std::int32_t>& attentionMask,
                              const std::vector<std::int32_t>& tokenTypeIds, int targetPosition);

    std::shared_ptr<tolvek::ml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int maxLength_;
    std::mutex mutex_; // one prediction at a time
};

} // namespace kelvane
