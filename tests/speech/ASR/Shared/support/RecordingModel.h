#pragma once

// A loaded model wrapped so a test sees the inputs of every call and can shorten an output
// before the recognizer reads it.

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::testing {

// The first `count` entries of dimension 1 of a two- or three-dimensional array, as a new
// contiguous array of the same element type.
inline tolvek::ml::MLMultiArray firstOfDimension1(const tolvek::ml::MLMultiArray& array, std::int64_t count) {
    std::vector<std::int64_t> shape = array.shape();
    shape[1] = count;
    tolvek::ml::MLMultiArray out(shape, array.dataType());
    const std::int64_t inner = shape.size() == 3 ? shape[2] : 1;
    for (std::int64_t a = 0; a < shape[0]; ++a)
        for (std::int64_t b = 0; b < count; ++b)
            for (std::int64_t c = 0; c < inner; ++c) {
                const std::vector<std::int64_t> index =
                    shape.size() == 3 ? std::vector<std::int64_t>{a, b, c} : std::vector<std::int64_t>{a, b};
                out.set(index, array.at(index));
            }
    return out;
}

class RecordingModel {
public:
    explicit RecordingModel(std::shared_ptr<const tolvek::ml::MLModel> inner) : inner_(std::move(inner)) {
        model_ = tolvek::ml::MLModel::scripted(
            inner_->modelDescription(), [this](const tolvek::ml::MLFeatureProvider& in, tolvek::ml::MLState*) {
                std::map<std::string, tolvek::ml::MLMultiArray> seen;
                for (const std::string& name : in.featureNames())
                    if (const auto value = in.featureValue(name))
                        if (const auto array = value->multiArrayValue()) seen.emplace(name, *array);
                std::int64_t keep = -1;
                std::string shortened;
                {
                    std::lock_guard lock(mutex_);
                    calls_.push_back(std::move(seen));
                    keep = keep_;
                    shortened = shortened_;
                }
                auto result = inner_->prediction(in);
                if (shortened.empty()) return result;
                std::map<std::string, tolvek::ml::MLFeatureValue> outputs;
                for (const std::string& name : result->featureNames()) {
                    auto value = *result->featureValue(name);
                    if (name == shortened) value = tolvek::ml::MLFeatureValue(firstOfDimension1(*value.multiArrayValue(), keep));
                    outputs.emplace(name, value);
                }
                return std::shared_ptr<tolvek::ml::MLFeatureProvider>(
                    std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(std::move(outputs)));
            });
    }

    const std::shared_ptr<tolvek::ml::MLModel>& model() const { return model_; }
    // Every later call returns only the first `count` entries of dimension 1 of `output`.
    void shorten(const std::string& output, std::int64_t count) {
        std::lock_guard lock(mutex_);
        shortened_ = output;
        keep_ = count;
    }
    std::size_t callCount() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // The named input of the last call.
    tolvek::ml::MLMultiArray lastInput(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return calls_.back().at(name);
    }

private:
    std::shared_ptr<const tolvek::ml::MLModel> inner_;
    std::shared_ptr<tolvek::ml::MLModel> model_;
    mutable std::mutex mutex_;
    std::vector<std::map<std::string, tolvek::ml::MLMultiArray>> calls_;
    std::string shortened_;
    std::int64_t keep_ = -1;
};

} // namespace kelvane::testing
