// The multilingual recognizer's decode paths on generated models: the four per-frame
// deployments decode one scripted sequence (f32 and f16 logits), the 10-per-frame cap and
// the language tags, and the speculative blank decode gives what the per-frame loop gives
// in fewer model calls.
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualArrays.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualManagerTestAccess.h"
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/FailureText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace oracle = multilingual_oracle;
using Access = MultilingualManagerTestAccess;
using Manager = StreamingNemotronMultilingualAsrManager;
using Deployment = oracle::Deployment;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using namespace multilingual_arrays;
using kelvane::testing::failureText;
using testing::EnvironmentScope;

// --- Fixtures ---

struct ModelSet {
    // Both members are shared handles to objects that live for the whole process, so the tests may
    // copy them into other Models values without loading anything again.
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    Access::Models models;
};

// The generated sets, written and loaded once per process: "f32" (batched window 8), "f16"
// (float16 logits, window 4) and "flexible" (float32, a window of any length).
const ModelSet& modelSet(const std::string& name) {
    // The directory is declared before the map, so it is destroyed after it: the loaded models are
    // released before the folder they were read from goes away.
    static tolvek::testing::TempDir dir;
    // A std::map keeps references to its entries valid when others are added. Tests rely on this:
    // one holds the "f32" set while it asks for "flexible".
    static std::map<std::string, ModelSet> sets;
    if (const auto found = sets.find(name); found != sets.end()) return found->second;
    oracle::SetOptions options;
    // A name that matches neither condition keeps the default options, which is how "f32" gets its
    // float32 logits and window of 8.
    if (name == "f16") options.halfLogits = true, options.batchWindow = 4;
    if (name == "flexible") options.batchWindow = -1;
    const fs::path folder = fs::path(dir.path()) / name;
    oracle::writeModelSet(folder, options);
    const auto load = [&](const char* bundle) { return std::shared_ptr<const MLModel>(MLModel::load(folder / bundle)); };
    ModelSet set;
    set.tokenizer = std::make_shared<NemotronMultilingualTokenizer>(folder / "tokenizer.json", oracle::geometry().langTagTokenIds);
    // The values are positional and all of one type, so a swapped pair would still compile. Keep
    // them in the member order of Models: decoder, joint, decoderJoint, decoderJointArgmax,
    // decoderJointNoEncProj, jointNoEncProjBatched.
    set.models = {load("decoder.mlmodelc"),
                  load("joint.mlmodelc"),
                  load("decoder_joint.mlmodelc"),
                  load("decoder_joint_argmax.mlmodelc"),
                  load("decoder_joint_noencproj.mlmodelc"),
                  load("joint_noencproj_batched.mlmodelc")};
    // The set is stored only once every model has loaded. If writing or loading throws, the map
    // stays without this name and the next call tries again.
    return sets.emplace(name, std::move(set)).first->second;
}

// Only the models of one deployment.
Access::Models deploymentModels(const Access::Models& all, Deployment deployment) {
    // Members that are not chosen stay null, so the manager cannot fall back to another path
    // unnoticed. The batched joint is never copied here; tests of the speculative decode add it,
    // and the decoder, themselves.
    Access::Models chosen;
    switch (deployment) {
    case Deployment::noEncProj: chosen.decoderJointNoEncProj = all.decoderJointNoEncProj; break;
    case Deployment::argmax: chosen.decoderJointArgmax = all.decoderJointArgmax; break;
    case Deployment::fused: chosen.decoderJoint = all.decoderJoint; break;
    case Deployment::pair: chosen.decoder = all.decoder, chosen.joint = all.joint; break;
    }
    return chosen;
}

// Sums the prediction counters of the models that are present and skips null ones, so an empty
// Models gives 0. The models are shared by all tests and their counters keep growing, so only the
// difference between two readings means anything.
std::uint64_t callsOf(const Access::Models& models) {
    std::uint64_t calls = 0;
    for (const auto& model : {models.decoder, models.joint, models.decoderJoint, models.decoderJointArgmax,
                              models.decoderJointNoEncProj, models.jointNoEncProjBatched})
        if (model) calls += model->predictionCount();
    return calls;
}

// Gives each decode a manager with no history. The oracle's geometry is set before the models, and
// the chosen models alone decide which decode paths are open.
std::unique_ptr<Manager> managerWith(const Access::Models& models) {
    auto manager = std::make_unique<Manager>();
    manager->setConfig(oracle::geometry());
    Access::setModels(*manager, models);
    return manager;
}

// One chunk's decode from a fresh state: blank token, zero state.
struct DecodeRun {
    // Filled by the decode through a reference, as are token, h and c below, so after a run they
    // hold the decoder's final state and not the starting one.
    std::vector<int> newTokens;
    std::int32_t token = oracle::blankToken;
    MLMultiArray h{std::vector<std::int64_t>{oracle::decoderLayers, 1, oracle::decoderHidden}, MLMultiArrayDataType::float32};
    MLMultiArray c{std::vector<std::int64_t>{oracle::decoderLayers, 1, oracle::decoderHidden}, MLMultiArrayDataType::float32};
    std::uint64_t calls = 0;
};

// Runs the per-frame loop over all frames of the chunk, taking the frame count from the third
// dimension of the encoded array. Calls are counted only on the models passed as counted; a test
// that does not check the count passes {} and gets 0.
DecodeRun perFrame(Manager& manager, const Access::Models& counted, const MLMultiArray& encoded, const MLMultiArray& projected,
                   const NemotronMultilingualTokenizer& tokenizer) {
    DecodeRun run;
    const std::uint64_t before = callsOf(counted);
    manager.runPerFrameDecode(encoded, projected, encoded.shape()[2], run.h, run.c, run.token, run.newTokens, tokenizer);
    run.calls = callsOf(counted) - before;
    return run;
}

// Same contract as perFrame, but counted also supplies the decoder and the batched joint. Both are
// dereferenced here, so they must not be null, while the model that drains a hit frame comes from
// the manager.
DecodeRun speculative(Manager& manager, const Access::Models& counted, const MLMultiArray& encoded, const MLMultiArray& projected,
                      const NemotronMultilingualTokenizer& tokenizer) {
    DecodeRun run;
    const std::uint64_t before = callsOf(counted);
    manager.runSpeculativeBlankDecodeV2(encoded, projected, encoded.shape()[2], *counted.decoder, *counted.jointNoEncProjBatched,
                                        run.h, run.c, run.token, run.newTokens, tokenizer);
    run.calls = callsOf(counted) - before;
    return run;
}

// Compares the three places a decode leaves its result: the returned ids, the manager's own ids,
// timings and language, and the carried state. The manager's ids must equal those of this run
// alone, so pass a manager that has decoded a single chunk.
void expectDecoded(const Manager& manager, const DecodeRun& run, const oracle::Expectation& expected) {
    EXPECT_EQ(run.newTokens, expected.ids);
    EXPECT_EQ(Access::tokenIds(manager), expected.ids);
    EXPECT_EQ(Access::timings(manager), expected.timings);
    EXPECT_EQ(Access::language(manager), expected.language);
    EXPECT_EQ(run.token, expected.lastToken);
    const std::vector<float> h = run.h.toFloats(), c = run.c.toFloats();
    // The oracle describes each state by one number because its models fill the whole array with
    // the same value. Comparing every element also catches a state that was copied only in part.
    EXPECT_EQ(h, std::vector<float>(h.size(), expected.h));
    EXPECT_EQ(c, std::vector<float>(c.size(), expected.c));
}

// Tags of three languages (the first wins), a tag without a piece, a frame that never
// gives a blank (the cap), eleven tokens in a row over two frames, silence between.
const std::vector<int> dense{1, 2, 3, 0, 4, 5, 7, 7, 2, 6, 3, 3, 0, 1, 4, 2};
// Code 6 emits token 9, a tag that sets no language, as the row {6, 2} below shows. The later
// frames check that such a tag does not use up the "first tag wins" slot.
const std::vector<int> startsWithUnnamedTag{6, 0, 5, 1};
// Only 5 of the 40 frames hold tokens. Frames 17 and 18 are neighbours, so a window that restarts
// after the hit at 17 hits again in its first row, and frame 39 puts a hit on the very last frame.
std::vector<int> blankHeavy() {
    std::vector<int> codes(40, 0);
    codes[3] = 2, codes[17] = 3, codes[18] = 1, codes[30] = 6, codes[39] = 5;
    return codes;
}

// --- The per-frame deployments ---

TEST(NemotronMultilingualDecode, EveryDeploymentDecodesTheScriptedSequence) {
    const std::vector<Deployment> deployments{Deployment::noEncProj, Deployment::argmax, Deployment::fused, Deployment::pair};
    for (const std::string setName : {"f32", "f16"}) {
        const ModelSet& set = modelSet(setName);
        for (const Deployment deployment : deployments) {
            for (const auto& codes : {dense, startsWithUnnamedTag, blankHeavy()}) {
                SCOPED_TRACE(setName + " " + oracle::deploymentName(deployment) + " " + ::testing::PrintToString(codes));
                const Access::Models models = deploymentModels(set.models, deployment);
                // A new manager for each sequence: ids, timings and the detected language are kept
                // in the manager, and leftovers would break the comparison with the oracle.
                auto manager = managerWith(models);
                const DecodeRun run =
                    perFrame(*manager, models, encodedOf(codes, oracle::encoderDim), projectionOf(codes), *set.tokenizer);
                expectDecoded(*manager, run, oracle::expect(codes));
                // One call per step (two for the pair): a token or the blank that ends its frame.
                const std::uint64_t steps = oracle::expect(codes).steps;
                // The pair runs decoder and joint as two models, so it needs twice the calls. For
                // the blank-heavy sequence that is 51 steps (11 tokens and 40 closing blanks),
                // hence 51 calls for a fused model and 102 for the pair.
                EXPECT_EQ(run.calls, deployment == Deployment::pair ? 2 * steps : steps);
            }
        }
    }
}

TEST(NemotronMultilingualDecode, TheCapTagsAndTheFrameBaseFollowTheJointTable) {
    const ModelSet& set = modelSet("f32");
    struct Row {
        std::vector<int> codes;
        std::vector<int> ids;
        std::optional<std::string> language;
    };
    // What a frame emits depends on the last token as well as on its code: in {1, 1, 0, 1} the
    // first frame gives 8, 20, 21, and the later frames of code 1 then give only blanks. {7, 7}
    // yields eleven ids, more than the ten one frame may emit, so its second frame has to finish
    // the run.
    const std::vector<Row> rows{
        // Ten tokens without a blank end the frame; the next frame goes on from the tenth.
        {{4}, {44, 48, 40, 44, 48, 40, 44, 48, 40, 44}, std::nullopt},
        {{7, 7}, {10, 38, 39, 41, 42, 43, 44, 45, 46, 47, 48}, "fr"},
        {{1, 1, 0, 1}, {8, 20, 21}, "en"},
        {{1, 5}, {8, 20, 21, 7, 36}, "en"},
        {{6, 2}, {9, 37, 30}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.codes));
        auto manager = managerWith(deploymentModels(set.models, Deployment::fused));
        // The base shifts the timings but not the ids. A decode that ignored it would still pass
        // where the base is left alone, so here the oracle is given the same 25.
        Access::setAbsoluteFrameBase(*manager, 25);
        // The fused model reads the encoded frames directly, so an empty projection is enough. The
        // calls are not checked here, hence the empty Models.
        const DecodeRun run = perFrame(*manager, {}, encodedOf(row.codes, oracle::encoderDim), MLMultiArray(), *set.tokenizer);
        EXPECT_EQ(run.newTokens, row.ids);
        EXPECT_EQ(Access::language(*manager), row.language);
        expectDecoded(*manager, run, oracle::expect(row.codes, 25));
        // Language tags have no timing.
        for (const TokenTiming& timing : Access::timings(*manager))
            EXPECT_FALSE(oracle::geometry().langTagTokenIds.count(timing.tokenId));
    }
}

TEST(NemotronMultilingualDecode, PathChoiceBuffersAndTheTokenArraySwitch) {
    const ModelSet& set = modelSet("f32");
    const auto& codes = dense;
    const auto expected = oracle::expect(codes);
    // Both inputs are float16 with padded rows, so a path that copied frames as tightly packed
    // float32 would decode other tokens.
    const MLMultiArray encoded = encodedOf(codes, oracle::encoderDim, MLMultiArrayDataType::float16, 3);
    const MLMultiArray projected = projectionOf(codes, 640, MLMultiArrayDataType::float16, 5);

    // B3+B1 without a projection falls through to the pair.
    {
        // Two deployments are present at once. The projection is left out of the call below, so
        // the model that needs one has to be passed over although it is loaded, and its unchanged
        // counter proves that it was.
        Access::Models models = deploymentModels(set.models, Deployment::pair);
        models.decoderJointNoEncProj = set.models.decoderJointNoEncProj;
        auto manager = managerWith(models);
        const std::uint64_t noEncProj = models.decoderJointNoEncProj->predictionCount();
        expectDecoded(*manager, perFrame(*manager, models, encoded, MLMultiArray(), *set.tokenizer), expected);
        EXPECT_EQ(models.decoderJointNoEncProj->predictionCount(), noEncProj);
    }
    // B2 wins over the pair and B1.
    {
        Access::Models models = set.models;
        // Taken out because a projection is passed below and this model could then serve the
        // frames itself, which would say nothing about the order of the remaining paths.
        models.decoderJointNoEncProj = nullptr;
        auto manager = managerWith(models);
        // The models are shared with other tests, so their counters are not zero here. The reading
        // is taken before the decode and must be the same after it.
        const std::uint64_t pairAndFused =
            callsOf(deploymentModels(set.models, Deployment::pair)) + set.models.decoderJoint->predictionCount();
        expectDecoded(*manager, perFrame(*manager, models, encoded, projected, *set.tokenizer), expected);
        EXPECT_EQ(callsOf(deploymentModels(set.models, Deployment::pair)) + set.models.decoderJoint->predictionCount(), pairAndFused);
    }
    // Without any reusable buffer, and with the token arrays switched off, the same tokens;
    // the switch leaves the token buffer alone.
    for (const bool dropBuffers : {true, false}) {
        auto manager = managerWith(deploymentModels(set.models, Deployment::noEncProj));
        if (dropBuffers) Access::dropTokenBuffers(*manager), Access::dropStepBuffers(*manager);
        // The setting has to be in place while the decode runs and is undone at the end of each
        // pass, so the manager after the loop decodes with the token buffer in use again.
        const EnvironmentScope preallocation("KELVANE_DISABLE_TOKEN_PREALLOC", dropBuffers ? nullptr : "");
        const DecodeRun run = perFrame(*manager, {}, encoded, projected, *set.tokenizer);
        expectDecoded(*manager, run, expected);
        if (!dropBuffers) {
            // The buffer still holds 0, so the decode never wrote a token into it. The manager
            // after the loop shows the opposite case, where the buffer ends up holding the last
            // token.
            EXPECT_EQ(Access::tokenInputBuffer(*manager).toInt32s(), std::vector<std::int32_t>{0});
        }
    }
    auto reusing = managerWith(deploymentModels(set.models, Deployment::noEncProj));
    const DecodeRun run = perFrame(*reusing, {}, encoded, projected, *set.tokenizer);
    // The last step feeds the most recent token back in and gets the blank that ends the frame, so
    // that token is what remains in the reused buffer.
    EXPECT_EQ(Access::tokenInputBuffer(*reusing).toInt32s(), std::vector<std::int32_t>{expected.lastToken});
}

// A model that answers as `model` does but leaves one output out.
std::shared_ptr<const MLModel> withoutOutput(std::shared_ptr<const MLModel> model, const std::string& left) {
    // The description is passed on unchanged, so the model still declares the output that its
    // predictions lack. The lambda holds the wrapped model by shared_ptr and keeps it alive as
    // long as the scripted one.
    return MLModel::scripted(model->modelDescription(),
                             [model, left](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) {
                                 const auto output = model->prediction(input);
                                 std::map<std::string, tolvek::ml::MLFeatureValue> kept;
                                 for (const std::string& name : output->featureNames())
                                     if (name != left) kept.emplace(name, *output->featureValue(name));
                                 return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(std::move(kept));
                             });
}

// A model that answers as `model` does with one output replaced by `change` of it.
std::shared_ptr<const MLModel> withOutput(std::shared_ptr<const MLModel> model, const std::string& name,
                                          std::function<MLMultiArray(const MLMultiArray&)> change) {
    return MLModel::scripted(model->modelDescription(),
                             [model, name, change](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) {
                                 const auto output = model->prediction(input);
                                 std::map<std::string, tolvek::ml::MLFeatureValue> values;
                                 for (const std::string& key : output->featureNames()) values.emplace(key, *output->featureValue(key));
                                 // The output must exist, since at() throws for an unknown name.
                                 // The new value is computed from the old one before it replaces
                                 // it in the map.
                                 values.insert_or_assign(name, tolvek::ml::MLFeatureValue(change(*values.at(name).multiArrayValue())));
                                 return std::make_shared<tolvek::ml::MLDictionaryFeatureProvider>(std::move(values));
                             });
}

TEST(NemotronMultilingualDecode, MissingOutputsAndModelsAreReportedByTheirPath) {
    const ModelSet& set = modelSet("f32");
    const auto& all = set.models;
    // The first frame already holds tokens, so in the speculative runs the first window hits and
    // the drain with the broken model is reached at once.
    const std::vector<int> codes{1, 2};
    const MLMultiArray encoded = encodedOf(codes, oracle::encoderDim), projected = projectionOf(codes);
    struct Row {
        Access::Models models;
        std::string frameMessage;
        std::string drainMessage;
    };
    const std::vector<Row> rows{
        {{.decoderJointNoEncProj = withoutOutput(all.decoderJointNoEncProj, "h_out")},
         "B3+B1 fused decoder_joint_noencproj failed",
         "Drain B3+B1 failed"},
        {{.decoderJointArgmax = withoutOutput(all.decoderJointArgmax, "c_out")},
         "Triple-fused decoder_joint_argmax failed",
         "Drain B2 failed"},
        {{.decoderJoint = withoutOutput(all.decoderJoint, "logits")}, "Fused decoder_joint failed", "Drain B1 failed"},
        {{.decoder = withoutOutput(all.decoder, "decoder_out"), .joint = all.joint}, "Decoder failed", ""},
        {{.decoder = all.decoder, .joint = withoutOutput(all.joint, "logits")}, "Joint failed", "Drain joint failed"},
        {{}, "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint", ""},
    };
    for (const Row& row : rows) {
        auto manager = managerWith(row.models);
        DecodeRun run;
        const std::string frame = failureText([&] {
            // Only the model that works on projected frames gets a projection. The other rows get
            // an empty array, so their failure comes from the path they name.
            manager->runPerFrameDecode(encoded, row.models.decoderJointNoEncProj ? projected : MLMultiArray(), 2, run.h, run.c,
                                       run.token, run.newTokens, *set.tokenizer);
        });
        if (!row.frameMessage.empty()) {
            EXPECT_EQ(frame, "ASR processing failed: " + row.frameMessage);
        }
        // An empty drain message marks a row with no drain case. The row with the broken decoder
        // could not have one, because the drain setup below replaces the decoder with a working
        // one.
        if (row.drainMessage.empty()) continue;
        // The drain, behind a working window.
        Access::Models drainModels = row.models;
        // The window's own two models must work here; otherwise the error would come from the
        // window and not from the drain.
        drainModels.decoder = all.decoder;
        drainModels.jointNoEncProjBatched = all.jointNoEncProjBatched;
        auto drainManager = managerWith(drainModels);
        EXPECT_EQ(failureText([&] { speculative(*drainManager, drainModels, encoded, projected, *set.tokenizer); }),
                  "ASR processing failed: " + row.drainMessage);
    }
    // The speculative decode's own calls.
    for (const auto& [models, message] : std::vector<std::pair<Access::Models, std::string>>{
             {{.decoder = withoutOutput(all.decoder, "c_out"), .jointNoEncProjBatched = all.jointNoEncProjBatched},
              "Speculative decoder failed"},
             {{.decoder = all.decoder, .jointNoEncProjBatched = withoutOutput(all.jointNoEncProjBatched, "logits")},
              "Speculative joint_noencproj_batched failed"}}) {
        // These managers have no model to drain with, so the expected message can only come from
        // the window's decoder or batched joint, which run before any drain.
        auto manager = managerWith(models);
        EXPECT_EQ(failureText([&] { speculative(*manager, models, encoded, projected, *set.tokenizer); }),
                  "ASR processing failed: " + message);
    }
}

TEST(NemotronMultilingualDecode, OutputsOfOtherElementTypesAndBackedOutputs) {
    const ModelSet& set = modelSet("f32");
    const auto& all = set.models;
    const auto expected = oracle::expect(dense);
    const MLMultiArray encoded = encodedOf(dense, oracle::encoderDim), projected = projectionOf(dense);

    // A float32 "token_id" holding 7.0 is token 7.
    {
        Access::Models models{.decoderJointArgmax = withOutput(all.decoderJointArgmax, "token_id", [](const MLMultiArray& id) {
                                  MLMultiArray asFloat({1}, MLMultiArrayDataType::float32);
                                  // The value is converted, not its bits. Reading the float 7.0 as
                                  // raw int32 would give 1088421888, far outside the vocabulary.
                                  asFloat.set(0, id[0]);
                                  return asFloat;
                              })};
        auto manager = managerWith(models);
        expectDecoded(*manager, perFrame(*manager, {}, encoded, projected, *set.tokenizer), expected);
    }
    // Logits written into the fused model's output backing, read before the next call.
    {
        auto manager = managerWith(deploymentModels(all, Deployment::fused));
        tolvek::ml::MLPredictionOptions options;
        const MLMultiArray backing({1, 1, 1, oracle::logitCount}, MLMultiArrayDataType::float32);
        // The copy in the options refers to the same storage as the local handle, which is why the
        // check after the decode can see what the model wrote.
        options.outputBackings.emplace("logits", backing);
        Access::setFusedOptions(*manager, options);
        expectDecoded(*manager, perFrame(*manager, {}, encoded, projected, *set.tokenizer), expected);
        EXPECT_EQ(Manager::findMaxIndex(backing), oracle::blankToken); // the last step's blank
    }
    // A batched joint whose float16 rows are all NaN scores only blanks.
    {
        Access::Models models{.decoder = all.decoder,
                              .decoderJoint = all.decoderJoint,
                              .jointNoEncProjBatched = withOutput(all.jointNoEncProjBatched, "logits", [](const MLMultiArray& logits) {
                                  MLMultiArray nan(logits.shape(), MLMultiArrayDataType::float16);
                                  // NaN compares false with everything, so no entry can win the
                                  // search for a maximum. The dense sequence holds many tokens, so
                                  // an empty result shows that the NaN rows decided it, and the
                                  // drain model stays unused.
                                  for (std::int64_t k = 0; k < nan.count(); ++k) nan.set(k, std::nan(""));
                                  return nan;
                              })};
        auto manager = managerWith(models);
        const DecodeRun run = speculative(*manager, models, encoded, projected, *set.tokenizer);
        EXPECT_TRUE(run.newTokens.empty());
        EXPECT_EQ(manager->specWindowsAllBlank(), 2); // 16 frames, K = 8
        EXPECT_EQ(manager->specWindowsHitNonBlank(), 0);
    }
}

// --- The speculative blank decode ---

TEST(NemotronMultilingualDecode, SpeculativeDecodeEqualsThePerFrameLoopInFewerCalls) {
    struct Case {
        std::string set;
        std::int64_t window;
    };
    // The windows of "f32" and "f16" must match the length those sets were written with, 8 and 4.
    // Only "flexible" accepts other lengths, and 3 makes hits and the chunk end fall at other
    // rows.
    for (const Case& c : std::vector<Case>{{"f32", 8}, {"f16", 4}, {"flexible", 8}, {"flexible", 3}}) {
        const ModelSet& set = modelSet(c.set);
        for (const Deployment drain : {Deployment::noEncProj, Deployment::pair, Deployment::argmax}) {
            for (const bool blanks : {true, false}) {
                const std::vector<int> codes = blanks ? blankHeavy() : dense;
                SCOPED_TRACE(c.set + " K=" + std::to_string(c.window) + " drain " + oracle::deploymentName(drain) +
                             (blanks ? " blank-heavy" : " dense"));
                // A float16 projection with padded rows is converted into the float32 window.
                const MLMultiArray encoded = encodedOf(codes, oracle::encoderDim, MLMultiArrayDataType::float32, 2);
                const MLMultiArray projected =
                    projectionOf(codes, 640, blanks ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32, 1);

                const Access::Models frameModels = deploymentModels(set.models, drain);
                auto frameManager = managerWith(frameModels);
                const DecodeRun frameRun = perFrame(*frameManager, frameModels, encoded, projected, *set.tokenizer);

                // The speculative manager keeps the same per-frame deployment for its drains and
                // gains the two models that score a window, so both runs differ only in how blanks
                // are skipped.
                Access::Models specModels = frameModels;
                specModels.decoder = set.models.decoder;
                specModels.jointNoEncProjBatched = set.models.jointNoEncProjBatched;
                auto specManager = managerWith(specModels);
                Access::setBatchWindow(*specManager, c.window);
                const DecodeRun specRun = speculative(*specManager, specModels, encoded, projected, *set.tokenizer);

                const oracle::Expectation expected = oracle::expect(codes);
                expectDecoded(*frameManager, frameRun, expected);
                expectDecoded(*specManager, specRun, expected);
                // Every window is counted as all blank or as a hit, never as both or neither.
                EXPECT_EQ(specManager->specWindowsTotal(), specManager->specWindowsAllBlank() + specManager->specWindowsHitNonBlank());
                // The buffer keeps K rows even when fewer frames are left, as in the blank-heavy
                // run, whose last window covers frame 39 alone.
                EXPECT_EQ(Access::windowBuffer(*specManager).shape(), (std::vector<std::int64_t>{1, c.window, 640}));
                if (blanks) {
                    // Asserted only for the blank-heavy input, since each window costs two calls
                    // and pays off only by skipping several blanks. Even K = 3 gains: 15 windows
                    // and 11 drain steps make 41 calls with a one-model drain, against 51.
                    EXPECT_LT(specRun.calls, frameRun.calls);
                }
                // 40 frames with 11 tokens: 51 single steps, or 8 windows of two calls and
                // 11 drain steps.
                if (blanks && c.set == "f32" && drain == Deployment::argmax) {
                    EXPECT_EQ(frameRun.calls, 51u);
                    // Each window starts after the last blank window or the last hit frame: 0 (hit
                    // at 3), 4, 12 (hit at 17), 18 (hit at 18), 19, 27 (hit at 30), 31 and 39 (hit
                    // at 39). That is 8 windows and 16 calls. The 11 drain steps equal the 11
                    // tokens, because the window has already found the first token of each hit
                    // frame.
                    EXPECT_EQ(specRun.calls, 27u);
                }
            }
        }
    }
}

TEST(NemotronMultilingualDecode, SpeculativeWindowsCountAndStopAtTheChunkEnd) {
    const ModelSet& set = modelSet("f32");
    Access::Models models = deploymentModels(set.models, Deployment::fused);
    models.decoder = set.models.decoder;
    models.jointNoEncProjBatched = set.models.jointNoEncProjBatched;
    const auto& tokenizer = *set.tokenizer;

    // 19 blank frames, K = 8: windows of 8, 8 and 3 rows, one pair of calls each.
    auto manager = managerWith(models);
    const std::vector<int> silence(19, 0);
    // Read per model, not as one sum, to show that each window costs exactly one decoder call and
    // one joint call.
    const std::uint64_t decoderCalls = models.decoder->predictionCount(), jointCalls = models.jointNoEncProjBatched->predictionCount();
    const DecodeRun quiet = speculative(*manager, models, encodedOf(silence, oracle::encoderDim), projectionOf(silence), tokenizer);
    EXPECT_EQ(models.decoder->predictionCount() - decoderCalls, 3u);
    EXPECT_EQ(models.jointNoEncProjBatched->predictionCount() - jointCalls, 3u);
    EXPECT_EQ(quiet.calls, 6u);
    EXPECT_EQ(manager->specWindowsTotal(), 3);
    EXPECT_EQ(manager->specWindowsAllBlank(), 3);
    EXPECT_EQ(manager->specWindowsHitNonBlank(), 0);
    EXPECT_EQ(quiet.token, oracle::blankToken);
    // Blanks leave the decoder state alone: after three decoder calls the cell state is still the
    // zeros it started with.
    EXPECT_EQ(quiet.c.toFloats(), std::vector<float>(quiet.c.count(), 0.0f));

    // A token in row 2 of the first window, one at the last frame: two hits, no window after
    // the last drain.
    const std::vector<int> codes{0, 0, 2, 0, 0, 0, 0, 0, 0, 3};
    // The same manager is used again, so its window counters go on from the three silent windows,
    // while the fresh DecodeRun starts from blank and zero state.
    const DecodeRun hits = speculative(*manager, models, encodedOf(codes, oracle::encoderDim), projectionOf(codes), tokenizer);
    EXPECT_EQ(hits.newTokens, (std::vector<int>{30, 31, 33, 35}));
    // Three windows from the silent run and two from this one. The first starts at frame 0 and
    // hits at 2; the second covers the seven frames 3 to 9 and hits at 9, which leaves no frame
    // for a third.
    EXPECT_EQ(manager->specWindowsTotal(), 5);
    EXPECT_EQ(manager->specWindowsHitNonBlank(), 2);
    EXPECT_EQ(hits.calls, 2u * 2 + 1 + 3); // two windows, one drain step at frame 2, three at frame 9

    // No frame: no call, but the window buffer exists; another K replaces it.
    const ModelSet& flexible = modelSet("flexible");
    // The "flexible" set is needed from here on, because its batched joint accepts the window
    // lengths 5 and 8 used below.
    models = deploymentModels(flexible.models, Deployment::fused);
    models.decoder = flexible.models.decoder;
    models.jointNoEncProjBatched = flexible.models.jointNoEncProjBatched;
    auto empty = managerWith(models);
    Access::setBatchWindow(*empty, 5);
    const DecodeRun none = speculative(*empty, models, encodedOf({}, oracle::encoderDim), projectionOf({}), tokenizer);
    EXPECT_EQ(none.calls, 0u);
    EXPECT_EQ(empty->specWindowsTotal(), 0);
    EXPECT_EQ(Access::windowBuffer(*empty).shape(), (std::vector<std::int64_t>{1, 5, 640}));
    // This handle keeps the first buffer alive, so the identity check below compares against an
    // object that still exists.
    const MLMultiArray kept = Access::windowBuffer(*empty);
    speculative(*empty, models, encodedOf({2}, oracle::encoderDim), projectionOf({2}), tokenizer);
    // With K unchanged the next decode reuses the buffer and does not allocate one per chunk. Only
    // a new K, as below, gives it another shape.
    EXPECT_TRUE(Access::windowBuffer(*empty).isSameObject(kept));
    Access::setBatchWindow(*empty, 8);
    speculative(*empty, models, encodedOf({2}, oracle::encoderDim), projectionOf({2}), tokenizer);
    EXPECT_EQ(Access::windowBuffer(*empty).shape(), (std::vector<std::int64_t>{1, 8, 640}));
}

TEST(NemotronMultilingualDecode, FramesOfTheWrongWidthAreAProcessingErrorNotAnOverflow) {
    const ModelSet& set = modelSet("f32");
    Access::Models models = deploymentModels(set.models, Deployment::argmax);
    models.decoder = set.models.decoder;
    models.jointNoEncProjBatched = set.models.jointNoEncProjBatched;
    // The token in the middle frame matters: a chunk of blanks alone would never start a drain,
    // and the encoded frames are read there.
    const std::vector<int> codes{0, 2, 0};
    auto manager = managerWith(models);
    DecodeRun run;
    // "encoded" wider than the step buffer, in the per-frame loop and in a drain.
    const MLMultiArray wide = encodedOf(codes, oracle::encoderDim + 48);
    EXPECT_EQ(failureText([&] {
                  manager->runPerFrameDecode(wide, MLMultiArray(), 3, run.h, run.c, run.token, run.newTokens, *set.tokenizer);
              }),
              "ASR processing failed: encoded width 64, expected 16");
    EXPECT_EQ(failureText([&] { speculative(*manager, models, wide, projectionOf(codes), *set.tokenizer); }),
              "ASR processing failed: encoded width 64, expected 16");
    // A projection of width 512, and one with fewer frames than the chunk.
    EXPECT_EQ(failureText([&] {
                  speculative(*manager, models, encodedOf(codes, oracle::encoderDim), projectionOf(codes, 512), *set.tokenizer);
              }),
              "ASR processing failed: encoder_proj width 512, expected 640");
    EXPECT_EQ(failureText([&] {
                  // The frame count passed is 3 while the projection holds 2 frames. The decode
                  // must compare the two before it fills a window, or it would read a third row
                  // that does not exist.
                  manager->runSpeculativeBlankDecodeV2(encodedOf(codes, oracle::encoderDim), projectionOf({0, 2}), 3, *models.decoder,
                                                       *models.jointNoEncProjBatched, run.h, run.c, run.token, run.newTokens,
                                                       *set.tokenizer);
              }),
              "ASR processing failed: encoder_proj holds 2 frames, expected 3");
    // The per-frame loop needs its own width check, since this deployment copies projected frames
    // without going through a window.
    auto b3 = managerWith(deploymentModels(set.models, Deployment::noEncProj));
    EXPECT_EQ(failureText([&] { perFrame(*b3, {}, encodedOf(codes, oracle::encoderDim), projectionOf(codes, 1024), *set.tokenizer); }),
              "ASR processing failed: encoder_proj width 1024, expected 640");
}

} // namespace
} // namespace kelvane
