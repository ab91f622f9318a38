/*
 * Checks the model side of the diarizer in three layers: decoding and bounding the JSON
 * description, running prediction steps on small bundles written to a temporary folder, and
 * fetching such a bundle from a local fake hub. A step loads mel frames and a mask into an
 * LSEENDInput, and predict returns the probabilities after the warm-up frames while it updates the
 * state arrays in place. The fixture model adds one to each state value per step, so the tests
 * read the state as a step counter. Many checks turn on which objects share those arrays.
 */
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace kelvane::testing {
namespace {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Parses anew on each call, so a test may edit its copy without touching another.
nlohmann::json fixtureConfig() { return nlohmann::json::parse(lseendConfigJson(lseendGeometry())); }

// Returns the message of the refusal, or an empty string if the text was accepted, so comparing
// with an expected message also catches a missing error. Exceptions of another type pass through
// and fail the test.
std::string decodeError(const std::string& json) {
    try {
        LSEENDMetadata::decode(json);
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
        return error.what();
    }
    return "";
}

// A block of mel frames whose band means give known probabilities.
std::vector<float> ramp(const LSEENDMetadata& g, float scale) {
    std::vector<float> mel(static_cast<std::size_t>(g.melFrames() * g.nMels));
    // The values run from -scale to scale and repeat every 37 entries; as 37 is not a multiple of
    // the 23 bands, neighbouring frames differ. The cast to int must come before the subtraction,
    // because i % 37 is unsigned and would wrap round for remainders below 18.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = scale * static_cast<float>(static_cast<int>(i % 37) - 18) / 18.0f;
    return mel;
}

// Zeros for the warm-up frames, then ones. A warm-up longer than the block gives all zeros, as the
// loop also stops at the block's end.
std::vector<float> validMask(const LSEENDMetadata& g, std::int64_t warmup) {
    std::vector<float> mask(static_cast<std::size_t>(g.chunkSize), 1.0f);
    for (std::int64_t i = 0; i < warmup && i < g.chunkSize; ++i) mask[static_cast<std::size_t>(i)] = 0.0f;
    return mask;
}

// The order is fixed, so entry i of two lists is the same member of the state. The entries share
// storage with the state, which lets tests compare identity as well as values.
std::vector<MLMultiArray> arrays(const LSEENDState& s) {
    return {s.encRetKv, s.encRetScale, s.encConvCache, s.cnnWindow, s.decRetKv, s.decRetScale};
}

// Stops at the first wrong value, but only leaves this helper; the test that called it continues.
void expectStateFilledWith(const LSEENDState& state, float value) {
    for (const MLMultiArray& a : arrays(state))
        for (float v : a.toFloats()) ASSERT_EQ(v, value) << a.description();
}

TEST(LSEENDMetadata, DecodesSnakeCaseAndFieldNamesAndDerivesTheGeometry) {
    const LSEENDMetadata g = lseendGeometry();
    EXPECT_EQ(LSEENDMetadata::decode(lseendConfigJson(g)), g);
    EXPECT_EQ(LSEENDMetadata::decode(g.encode()), g) << "keys written like the fields match as well";
    EXPECT_EQ(g.melFrames(), 105);
    EXPECT_EQ(g.headDim(), 8);
    struct Case {
        std::int64_t winLength, nFFT;
    };
    // The FFT size is the smallest power of two that holds the window: 400 goes up to 512, 512
    // stays, and 513 needs 1024.
    for (const Case& c : {Case{400, 512}, Case{512, 512}, Case{1, 1}, Case{2, 2}, Case{513, 1024}}) {
        LSEENDMetadata m = g;
        m.winLength = c.winLength;
        EXPECT_EQ(m.nFFT(), c.nFFT) << c.winLength;
    }
    auto config = fixtureConfig();
    config["frame_duration_seconds"] = 0.08;
    // 0.08 has no exact binary form, so a value kept in 64 bits would not compare equal to 0.08f.
    EXPECT_EQ(LSEENDMetadata::decode(config.dump()).frameDurationSeconds, 0.08f) << "read as a 32-bit float";

    // The conversion script writes the description with Python's json.dumps: a size held as a
    // float comes out "160.0", and indent=2 or sort_keys lay the text out otherwise.
    auto floats = fixtureConfig();
    // Only integers are changed; after this, 160 is written as 160.0 and must still be read as the
    // whole number.
    for (auto& [key, value] : floats.items())
        if (value.is_number_integer()) value = value.get<double>();
    EXPECT_EQ(LSEENDMetadata::decode(floats.dump()), g);
    // The second text is indented by two spaces, so decoding must not depend on the layout.
    EXPECT_EQ(LSEENDMetadata::decode(floats.dump(2, ' ', true)), g);
}

TEST(LSEENDMetadata, RefusesEveryMissingKey) {
    const auto full = fixtureConfig();
    for (const auto& [key, value] : full.items()) {
        // A fresh copy is cut each time, so just one key is missing per round and the object being
        // iterated is left alone. Each key must be refused by itself, which means that no field
        // falls back on a default.
        auto config = fixtureConfig();
        config.erase(key);
        const std::string message = decodeError(config.dump());
        EXPECT_NE(message.find("has no key"), std::string::npos) << key << ": " << message;
    }
    EXPECT_EQ(decodeError("not json"), "LS-EEND config is not a JSON object");
    EXPECT_EQ(decodeError("[1, 2]"), "LS-EEND config is not a JSON object");
}

// Values from a downloaded file size every array: zeros divide by zero, huge products
// overflow or exhaust memory. Each is refused before anything is allocated.
TEST(LSEENDMetadata, RefusesSizesThatCannotWork) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::string message;
    };
    // 2^40 fits 64 bits by itself. Two such factors give 2^80, so it is the product that has to be
    // caught.
    const std::int64_t big = std::int64_t{1} << 40;
    const std::vector<Case> cases = {
        {"n_heads 0", [](auto& j) { j["n_heads"] = 0; }, "LS-EEND config: nHeads must be at least 1, not 0"},
        {"subsampling 0", [](auto& j) { j["subsampling"] = 0; }, "LS-EEND config: subsampling must be at least 1, not 0"},
        {"chunk_size 0", [](auto& j) { j["chunk_size"] = 0; }, "LS-EEND config: chunkSize must be at least 1, not 0"},
        {"hop_length negative", [](auto& j) { j["hop_length"] = -160; }, "LS-EEND config: hopLength must be at least 1, not -160"},
        {"n_mels a string", [](auto& j) { j["n_mels"] = "23"; }, "LS-EEND config: nMels is not an integer"},
        {"n_units fractional", [](auto& j) { j["n_units"] = 16.5; }, "LS-EEND config: nUnits is not an integer"},
        {"n_units past 64 bits", [](auto& j) { j["n_units"] = 1e300; }, "LS-EEND config: nUnits is not an integer"},
        {"frame duration 0", [](auto& j) { j["frame_duration_seconds"] = 0; },
         "LS-EEND config: frameDurationSeconds must be a positive number"},
        {"fewer units than heads", [](auto& j) { j["n_units"] = 1; }, "LS-EEND config: nUnits must be at least nHeads"},
        {"product overflows",
         [&](auto& j) {
             // Layers and units are both raised, so the overflow arises while the size of enc_kv
             // is multiplied out.
             j["enc_n_layers"] = big;
             j["n_units"] = big;
             j["n_heads"] = 1;
         },
         "LS-EEND config: the size of enc_kv does not fit 64 bits"},
        {"context overflows", [](auto& j) { j["context_size"] = std::numeric_limits<std::int64_t>::max(); },
         "LS-EEND config: the size of features does not fit 64 bits"},
        {"array above the cap", [](auto& j) { j["max_nspks"] = (1 << 19) + 1; },
         "LS-EEND config: dec_kv would take 268435968 bytes, more than the limit of 268435456"},
    };
    for (const Case& c : cases) {
        auto config = fixtureConfig();
        c.edit(config);
        // The whole message is compared, which also shows which check fired first when an edit
        // breaks more than one thing.
        EXPECT_EQ(decodeError(config.dump()), c.message) << c.name;
    }
    // A decoder slot takes 2 heads x 8 x 8 floats = 512 bytes: 2^19 slots are exactly the cap.
    auto config = fixtureConfig();
    // The limit itself is allowed. The case above with one slot more comes to 268435456 + 512 =
    // 268435968 bytes and is refused.
    config["max_nspks"] = 1 << 19;
    EXPECT_NO_THROW(LSEENDMetadata::decode(config.dump()));
}

// Each test gets its own fixture object and so its own temporary folder; bundle names have to
// differ only within one test.
class LSEENDModelTest : public ::testing::Test {
protected:
    tolvek::testing::TempDir dir;
    LSEENDMetadata geometry = lseendGeometry();

    std::filesystem::path bundle(const std::string& name, const LseendBundleOptions& options = {}) {
        return writeLseendBundle(dir.path(), name, geometry, options);
    }
    // Builds the model just for its error. An empty result means that it loaded, which cannot
    // match an expected message.
    std::string loadError(const std::filesystem::path& path) {
        try {
            LSEENDModel model(path, tolvek::ml::MLComputeUnits::cpuOnly);
        } catch (const LSEENDError& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(LSEENDModelTest, BrokenBundlesAreRefusedWithTheirMessages) {
    auto config = fixtureConfig();
    config.erase("conv_kernel_size");
    auto zeroHeads = fixtureConfig();
    zeroHeads["n_heads"] = 0;
    auto zeroSubsampling = fixtureConfig();
    zeroSubsampling["subsampling"] = 0;
    auto overflow = fixtureConfig();
    // Both factors are 2^40, so the size of dec_kv passes 64 bits through its product.
    overflow["dec_n_layers"] = std::int64_t{1} << 40;
    overflow["max_nspks"] = std::int64_t{1} << 40;
    struct Case {
        const char* name;
        LseendBundleOptions options;
        std::string message;
    };
    // The first two cases expect the same message: a description stored under another entry name
    // counts as none. The others show that errors from decoding the description reach the caller
    // of the constructor unchanged.
    const std::vector<Case> cases = {
        {"no_config", {std::nullopt, true}, "No `config` found in model metadata"},
        {"other_entry", {std::nullopt, false, "settings"}, "No `config` found in model metadata"},
        {"missing_key", {config.dump()}, "LS-EEND config has no key convKernelSize"},
        {"zero_heads", {zeroHeads.dump()}, "LS-EEND config: nHeads must be at least 1, not 0"},
        {"zero_subsampling", {zeroSubsampling.dump()}, "LS-EEND config: subsampling must be at least 1, not 0"},
        {"overflow", {overflow.dump()}, "LS-EEND config: the size of dec_kv does not fit 64 bits"},
    };
    for (const Case& c : cases) EXPECT_EQ(loadError(bundle(c.name, c.options)), c.message) << c.name;
    // The same writer with default options gives a bundle that loads, so the refusals above come
    // from the changed options and not from the writer.
    EXPECT_EQ(LSEENDModel(tolvek::ml::MLModel::load(bundle("plain"))).metadata(), geometry) << "the sound bundle loads";
}

TEST_F(LSEENDModelTest, OneStepReportsTheProbabilitiesAndAdvancesTheStateInPlace) {
    LSEENDModel model(bundle("lseend"), tolvek::ml::MLComputeUnits::cpuOnly);
    ASSERT_EQ(model.metadata(), geometry);
    LSEENDInput input(model.metadata());
    EXPECT_EQ(input.melFeatures().shape(), (std::vector<std::int64_t>{1, 105, 23}));
    // These handles are taken before the step, so that the arrays can be compared by identity
    // afterwards.
    const auto before = arrays(input.state());
    const auto mel = ramp(geometry, 3.0f);
    // The expected figures come from the mel values alone, which is why later steps with an
    // advanced state can be held against the same list.
    const auto expected = lseendExpectedProbs(geometry, mel);

    input.loadInputs(mel, validMask(geometry, 0));
    EXPECT_EQ(input.warmupFrames, 0);
    const auto all = model.predict(input);
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_NEAR(all[i], expected[i], 1e-5) << i;
    expectStateFilledWith(input.state(), 1.0f);
    const auto after = arrays(input.state());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(after[i].isSameObject(before[i])) << "the state is updated in place";

    // Two warm-up frames (one of them -0) are left out of the report.
    input.loadInputs(mel, {0.0f, -0.0f, 1, 1, 1, 1, 1, 1, 1, 1});
    // Negative zero compares equal to zero, so both leading entries count. A test on the bits
    // would find only one.
    EXPECT_EQ(input.warmupFrames, 2);
    const auto reported = model.predict(input);
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(8 * geometry.maxSpeakers));
    // Two skipped frames of three speakers make 6 values, so the report of 8 x 3 = 24 starts at
    // expected[6].
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_NEAR(reported[i], expected[i + 6], 1e-5) << i;
    expectStateFilledWith(input.state(), 2.0f);

    // A warm-up covering the block reports nothing but still advances the state.
    input.loadInputs(mel, validMask(geometry, 0), 12);
    // The explicit count of 12 takes precedence over the mask, which has no zeros, and it exceeds
    // the 10 frames of the block; the report must then be empty rather than have a negative
    // length.
    EXPECT_TRUE(model.predict(input).empty());
    expectStateFilledWith(input.state(), 3.0f);
}

TEST_F(LSEENDModelTest, CopiesStayPutAndReplacedStatesTakeTheBackings) {
    LSEENDModel model(bundle("lseend"), tolvek::ml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    const auto mel = ramp(geometry, 1.0f);
    input.loadInputs(mel, validMask(geometry, 0));
    model.predict(input);
    // copy() makes arrays of its own: the two steps that follow bring the live state to 3 while
    // this one stays at 1.
    const LSEENDState saved = input.state().copy();
    model.predict(input);
    model.predict(input);
    expectStateFilledWith(saved, 1.0f);
    expectStateFilledWith(input.state(), 3.0f);

    // Rolling back: the copy becomes the live state, and the next step writes into it.
    input.setState(saved);
    // setState shares the arrays instead of copying them, so this step turns the saved ones into
    // twos. To keep a point for a later rollback, hand over a copy of it.
    model.predict(input);
    expectStateFilledWith(saved, 2.0f);
    input.resetState();
    // resetState clears the arrays in place, and they are still the ones that saved holds. Its
    // being const does not protect their contents.
    expectStateFilledWith(saved, 0.0f);

    // copy(to:) writes values into another state's own arrays.
    LSEENDState other(geometry);
    // Handles to the target's arrays from before the copy; the identity check at the end shows
    // that they were filled and not replaced.
    const auto otherArrays = arrays(other);
    model.predict(input);
    input.state().copy(other);
    expectStateFilledWith(other, 1.0f);
    for (std::size_t i = 0; i < otherArrays.size(); ++i) EXPECT_TRUE(arrays(other)[i].isSameObject(otherArrays[i]));
}

TEST_F(LSEENDModelTest, InputSizesAreChecked) {
    LSEENDInput input(geometry);
    const auto mel = ramp(geometry, 1.0f);
    struct Case {
        std::size_t melCount, maskCount;
        std::string message;
        bool maskLoaded;
    };
    // The order matters because both cases use one input. The short mask must leave the old one in
    // place, which can be seen only before the second case has written its sevens.
    for (const Case& c : {Case{mel.size(), 9, "Input size mismatch: new=9 expected=10", false},
                          Case{mel.size() - 1, 10, "Input size mismatch: new=2414 expected=2415", true}}) {
        // Seven is a marker that no ordinary mask of zeros and ones contains, so finding it proves
        // that this mask was copied.
        std::vector<float> mask(c.maskCount, 7.0f);
        std::vector<float> features(mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>(c.melCount));
        try {
            input.loadInputs(features, mask);
            ADD_FAILURE() << c.message;
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidInputSize);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // A throw over the features therefore leaves the new mask next to the old features, and
        // both should be loaded again before a prediction.
        EXPECT_EQ(input.decoderMask()[0] == 7.0, c.maskLoaded) << "the mask is copied before the features are checked";
    }
}

TEST_F(LSEENDModelTest, ProbabilitiesWithAPaddedInnermostStrideAreRefused) {
    LSEENDModel model(bundle("lseend"), tolvek::ml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    input.loadInputs(ramp(geometry, 1.0f), validMask(geometry, 0));
    const std::int64_t frames = geometry.chunkSize, speakers = geometry.maxSpeakers;
    // Room for 10 x 3 values with a gap after each: the last one lies at 9 x 6 + 2 x 2 = 58,
    // inside the 60 floats. The array's deleter frees the buffer, and delete[] has to match this
    // new[].
    auto* storage = new float[static_cast<std::size_t>(frames * speakers * 2)]();
    input.setOutputProbs(MLMultiArray(storage, {1, frames, speakers}, MLMultiArrayDataType::float32,
                                      {frames * speakers * 2, speakers * 2, 2}, [](void* p) { delete[] static_cast<float*>(p); }));
    try {
        model.predict(input);
        ADD_FAILURE() << "a padded innermost stride was read";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::inferenceFailed);
        EXPECT_EQ(std::string(error.what()), "Probs innermost stride must be 1. CoreML model produced strides: [60, 6, 2].");
    }
    // Padded rows with a unit innermost stride are read row by row.
    auto* rows = new float[static_cast<std::size_t>(frames * 16)]();
    // Each row takes 16 floats, of which the first 3 are used. Frame 2, speaker 1 lies at 2 x 16 +
    // 1 = 33 in the buffer but must come out at 2 x 3 + 1 = 7.
    input.setOutputProbs(MLMultiArray(rows, {1, frames, speakers}, MLMultiArrayDataType::float32, {frames * 16, 16, 1},
                                      [](void* p) { delete[] static_cast<float*>(p); }));
    // The input still holds the same ramp from before the refused step, so it need not be loaded
    // again.
    const auto expected = lseendExpectedProbs(geometry, ramp(geometry, 1.0f));
    const auto got = model.predict(input);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
}

} // namespace
} // namespace kelvane::testing

namespace kelvane::testing {
namespace {

// Runs the download against a hub inside the test. The registry's base address is global state:
// SetUp points it at this fixture's hub, and TearDown resets it while the hub still exists, so
// that no later test is left with the address of one that is gone.
class LSEENDHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::resetForTesting();
        ModelRegistry::setBaseURL(hub.baseUrl());
        HFClient::setOfflineMode(false);
        // The fixture served as the dih3 model at 100 ms.
        const auto bundle = writeLseendBundle(dir.path(), "source", lseendGeometry());
        // A bundle is a folder, so it is served file by file, each under its path relative to the
        // bundle. Folders have no content of their own and are skipped.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            // Binary mode keeps the bytes as they are, which weights and compiled model files
            // need.
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            hub.addFile("Drevani/ls-eend-coreml",
                        "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/" + std::filesystem::relative(entry.path(), bundle).string(),
                        content);
        }
    }
    void TearDown() override { ModelRegistry::resetForTesting(); }

    tolvek::testing::FakeHub hub;
    tolvek::testing::TempDir dir;
};

TEST_F(LSEENDHubTest, DownloadsTheVariantIntoItsRepositoryFolderOnce) {
    // The folder below the root is made by the load. The path in the hub is kept in full beneath
    // the variant's own folder.
    const std::filesystem::path root = std::filesystem::path(dir.path()) / "models";
    auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms, root,
                                                  tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model->metadata(), lseendGeometry());
    EXPECT_TRUE(std::filesystem::exists(root / "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc"));
    // Forgets the requests of the first download; otherwise the check for an empty list after the
    // second load would fail.
    hub.clearRequests();
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms, root,
                                     tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(hub.requests().empty()) << "a cached model needs no hub";

    // A variant the hub does not have: the download finds nothing to fetch.
    EXPECT_ANY_THROW(LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step200ms, root,
                                                      tolvek::ml::MLComputeUnits::cpuOnly));
}

TEST_F(LSEENDHubTest, RefusesAnEmptyRootOrTheFileSystemRoot) {
    // The last path is the file system root only after its dots are resolved, so comparing the
    // text as given would let it through.
    for (const std::filesystem::path& root : {std::filesystem::path(), std::filesystem::path("/"), std::filesystem::path("/tmp/..")}) {
        try {
            LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms, root,
                                             tolvek::ml::MLComputeUnits::cpuOnly);
            ADD_FAILURE() << root;
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed) << root;
        }
    }
    // The hub is new for this test, so an empty list means that each root was refused before
    // anything was asked of the network.
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace kelvane::testing
