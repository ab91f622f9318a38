/*
 * Builds a small model in memory, writes it to disk as a compiled bundle, loads it through MLModel
 * and checks the predictions against reference values. A test declares its inputs on Harness,
 * which keeps each input's data under the name the builder gets, then adds operations and outputs
 * through the builder, and only then runs the model. Flat data is in row-major order throughout,
 * and the index helpers at the end rely on the same order.
 */
#pragma once

#include "platform/ml/MLModel.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/Subprocess.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::ml::testing {

using mil::ScalarType;
using modelgen::Arg;
using modelgen::ModelBuilder;
using modelgen::OutType;
using modelgen::Var;
using modelgen::WeightStorage;

// values.size() must equal product(shape); nothing here enforces it when the two are filled in by
// hand.
struct Array {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// An empty shape gives 1, the element count of a scalar, and a zero dimension gives 0.
inline std::int64_t product(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

inline Array randomArray(std::vector<std::int64_t> shape, std::uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
    modelgen::Random random(seed);
    Array a;
    // Drawn before shape is moved from below, since product(shape) still needs its dimensions.
    a.values = random.uniform(static_cast<std::size_t>(product(shape)), lo, hi);
    a.shape = std::move(shape);
    return a;
}

// The description of a multi-array feature of a fixed shape.
inline MLFeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape,
                                         MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    MLFeatureDescription d;
    d.name = name;
    MLMultiArrayConstraint c;
    // Copied here and moved only on the next line; the other order would leave this one empty.
    c.shape = shape;
    c.defaultShape = std::move(shape);
    c.dataType = type;
    d.multiArrayConstraint = c;
    return d;
}

// A float32 array of `shape` holding `value` everywhere.
inline MLMultiArray filledArray(const std::vector<std::int64_t>& shape, float value) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < array.count(); ++k) array.set(k, value);
    return array;
}

inline MLMultiArray toMultiArray(const Array& a) {
    MLMultiArray array(a.shape, MLMultiArrayDataType::float32);
    // Only a pointer is passed, so no length can be checked: a.values must cover the whole shape.
    array.assignFloats(a.values.data());
    return array;
}

// Writes the built model as a bundle in a temporary folder, loads it and predicts.
class Harness {
public:
    ModelBuilder b{"main"};

    Var input(const std::string& name, const Array& a) {
        feeds_[name] = toMultiArray(a);
        return b.input(name, MLMultiArrayDataType::float32, a.shape);
    }
    Var inputInts(const std::string& name, std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values) {
        MLMultiArray array(shape, MLMultiArrayDataType::int32);
        // The loop is bounded by values, not by the shape, so values must not hold more elements
        // than the shape has.
        for (std::size_t k = 0; k < values.size(); ++k) array.set(static_cast<std::int64_t>(k), values[k]);
        feeds_[name] = array;
        return b.input(name, MLMultiArrayDataType::int32, std::move(shape));
    }

    std::filesystem::path writeBundle(modelgen::BundleFault fault = modelgen::BundleFault::none) {
        // The counter gives each write a folder of its own (model0.mlmodelc, model1.mlmodelc), so
        // a later write does not overwrite a bundle loaded earlier.
        const auto path = std::filesystem::path(dir_.path()) / ("model" + std::to_string(count_++) + ".mlmodelc");
        b.write(path, fault);
        return path;
    }

    std::shared_ptr<MLModel> load() { return MLModel::load(writeBundle()); }

    // Writes and loads a new bundle on each call, with the feeds as they stand then. Every output
    // must be a multi-array, as its value is dereferenced unchecked.
    std::map<std::string, MLMultiArray> run() {
        auto model = load();
        auto result = model->prediction(MLDictionaryFeatureProvider::of(feeds_));
        std::map<std::string, MLMultiArray> outputs;
        for (const auto& name : result->featureNames()) outputs[name] = *result->featureValue(name)->multiArrayValue();
        return outputs;
    }

    const std::string& dir() const { return dir_.path(); }
    // Mutable, so a test can change or drop an input's data after declaring it.
    std::map<std::string, MLMultiArray>& feeds() { return feeds_; }

private:
    tolvek::testing::TempDir dir_;
    std::map<std::string, MLMultiArray> feeds_;
    int count_ = 0;
};

// Points the model cache (compiled bundles and packed weights) at a folder of the test while
// it lives.
class ScopedModelCache {
public:
    explicit ScopedModelCache(const std::string& folder) : variable_("TOLVEK_ML_CACHE", folder.c_str()) {}

private:
    kelvane::testing::EnvironmentScope variable_;
};

using tolvek::testing::withoutWaitingOnFifo;

// A wrong shape or count ends the comparison before any element is indexed, but ASSERT returns
// only from this helper: the calling test goes on.
inline void expectClose(const MLMultiArray& got, const std::vector<std::int64_t>& shape, const std::vector<double>& want,
                        double tolerance = 1e-5) {
    ASSERT_EQ(got.shape(), shape);
    const auto values = got.toFloats();
    ASSERT_EQ(values.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        // NaN compares unequal even to itself, so an expected NaN needs its own check.
        if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(values[k])) << "element " << k;
            continue;
        }
        // Lets equal infinities pass: their difference is NaN, which EXPECT_NEAR would reject.
        if (values[k] == want[k]) continue;
        // The tolerance is absolute up to magnitude 1 and relative above: with 1e-5, a wanted 0.01
        // allows 1e-5 and a wanted 200 allows 2e-3.
        EXPECT_NEAR(values[k], want[k], tolerance * std::max(1.0, std::fabs(want[k]))) << "element " << k;
    }
}

// Row-major strides and multi-index helpers for references.
inline std::vector<std::int64_t> stridesOf(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> s(shape.size(), 1);
    // Runs from the last dimension back, so {2, 3, 4} gives {12, 4, 1}. An empty shape skips the
    // loop.
    for (std::size_t k = shape.size(); k-- > 1;) s[k - 1] = s[k] * shape[k];
    return s;
}

// Peels off the last dimension first: 17 in {2, 3, 4} gives {1, 1, 1}, and 12 + 4 + 1 is 17 again.
// No dimension may be zero, since each one divides.
inline std::vector<std::int64_t> unravel(std::int64_t index, const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> idx(shape.size());
    for (std::size_t k = shape.size(); k-- > 0;) {
        idx[k] = index % shape[k];
        index /= shape[k];
    }
    return idx;
}

} // namespace tolvek::ml::testing
