// Output names of the transformer step models and the Mimi decoder, found from a model's
// description by shape and by the numbers in the names.
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvane {
namespace {

using namespace tolvek::ml;
using Shape = std::vector<std::int64_t>;
using Features = std::vector<std::pair<std::string, Shape>>;
using Strings = std::vector<std::string>;
using Kind = PocketTtsLayerKeys::ModelKind;

// Discovery recognises a cache output by this exact shape, so the fixtures share one constant. A
// list with 256 in place of 512 yields no cache outputs at all, as the refusal test shows.
const Shape kCache{2, 1, 512, 16, 64};

// Shape and default shape are set to the same value, so the result does not depend on which of the
// two discovery reads.
MLFeatureDescription feature(const std::string& name, const Shape& shape) {
    MLFeatureDescription f;
    f.name = name;
    MLMultiArrayConstraint constraint;
    constraint.shape = constraint.defaultShape = shape;
    f.multiArrayConstraint = constraint;
    return f;
}

// A model that only describes itself: discovery reads nothing else.
std::shared_ptr<MLModel> described(const Features& inputs, const Features& outputs) {
    // The maps hold each feature under its name while the order vectors keep the sequence given by
    // the test. A name listed twice would keep its last shape in the map but appear twice in the
    // order, so the lists here use distinct names.
    MLModelDescription description;
    for (const auto& [name, shape] : inputs) {
        description.inputDescriptionsByName[name] = feature(name, shape);
        description.inputOrder.push_back(name);
    }
    for (const auto& [name, shape] : outputs) {
        description.outputDescriptionsByName[name] = feature(name, shape);
        description.outputOrder.push_back(name);
    }
    // The prediction callback returns null, so a discovery that tried to run the model would get
    // no outputs to look at.
    return MLModel::scripted(description,
                             [](const MLFeatureProvider&, MLState*) -> std::shared_ptr<MLFeatureProvider> { return nullptr; });
}

// Builds six cache outputs and a chosen number of position outputs, all declared out of order so
// that copying the declaration order cannot pass. Caches carry the odd numbers 1 to 11 with 11
// first; positions count down, so 5 gives new_position_4 to new_position_0.
Features condOutputs(const Shape& cacheShape = kCache, int positions = 6) {
    Features outputs;
    for (int n : {11, 1, 3, 5, 7, 9}) outputs.emplace_back("new_cache_" + std::to_string(n), cacheShape);
    for (int i = positions - 1; i >= 0; --i) outputs.emplace_back("new_position_" + std::to_string(i), Shape{1});
    return outputs;
}

// Returns the discovery error's text, or an empty string when discovery succeeds, which then
// differs from the expected message and fails the comparison. Other exception types are not caught
// and reach GoogleTest as a failure.
std::string discoveryFailure(const std::shared_ptr<MLModel>& model, Kind kind, int layers, const std::string& name) {
    try {
        PocketTtsLayerKeys::discover(*model, kind, layers, name);
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        return error.what();
    }
    return "";
}

TEST(PocketTtsLayerKeys, DiscoversLayersByShapeInNumberOrder) {
    Features outputs = condOutputs();
    // One output list serves both kinds below. [1, 1, 1024] is taken as the transformer output,
    // [1, 1, 1] as the end-of-speech logit, and [3] fits no role and must be passed over.
    outputs.emplace_back("var_77", Shape{1, 1, 1024});
    outputs.emplace_back("var_80", Shape{1, 1, 1});
    outputs.emplace_back("other", Shape{3});
    const auto cond = PocketTtsLayerKeys::discover(*described({}, outputs), Kind::cond, 6, "cond_prefill");
    // Sorting goes by numeric value: new_cache_11 comes after new_cache_9, where a plain text sort
    // would put it right after new_cache_1.
    EXPECT_EQ(cond.cacheKeys, (Strings{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7", "new_cache_9", "new_cache_11"}));
    EXPECT_EQ(cond.positionKeys,
              (Strings{"new_position_0", "new_position_1", "new_position_2", "new_position_3", "new_position_4", "new_position_5"}));
    // The cond kind leaves these fields unset even though the model does have outputs of the
    // fitting shapes.
    EXPECT_FALSE(cond.vCacheKeys);
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
    const auto flow = PocketTtsLayerKeys::discover(*described({}, outputs), Kind::flowlm, 6, "flowlm_step");
    EXPECT_EQ(flow.cacheKeys, cond.cacheKeys);
    EXPECT_EQ(flow.transformerOut, "var_77");
    EXPECT_EQ(flow.eosLogit, "var_80");

    // Names without a number sort last, ties by name; new_cache_0 counts as layer 0.
    const auto odd = PocketTtsLayerKeys::discover(*described({}, {{"zeta", kCache},
                                                                  {"new_cache_3_x", kCache},
                                                                  {"alpha", kCache},
                                                                  {"new_cache_0", kCache},
                                                                  {"p_12", {1}},
                                                                  {"p_2", {1}},
                                                                  {"q", {1}},
                                                                  {"p\xD9\xA3", {1}}}),
                                                  Kind::cond, 4, "m");
    // The 3 in new_cache_3_x counts although text follows it. The names alpha and zeta are
    // accepted as caches purely for their shape.
    EXPECT_EQ(odd.cacheKeys, (Strings{"new_cache_0", "new_cache_3_x", "alpha", "zeta"}));
    EXPECT_EQ(odd.positionKeys, (Strings{"p_2", "p_12", "p\xD9\xA3", "q"})); // an Arabic-Indic digit is no number
}

TEST(PocketTtsLayerKeys, RefusesIncompleteModels) {
    // The layer count passed by the caller must be met exactly by the caches found; six complete
    // layers are not enough when 24 are asked for.
    EXPECT_EQ(discoveryFailure(described({}, condOutputs()), Kind::cond, 24, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6");
    // The names are still new_cache_N, but the third dimension differs, so none is counted: shape
    // decides, not name.
    EXPECT_EQ(discoveryFailure(described({}, condOutputs({2, 1, 256, 16, 64})), Kind::cond, 6, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 0");
    // Here the cache count is right, so the next check speaks: there must be one position output
    // per cache output.
    EXPECT_EQ(discoveryFailure(described({}, condOutputs(kCache, 5)), Kind::cond, 6, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs");
    // The flowlm kind needs both extra outputs. The message reports them separately, so with only
    // var_77 added it reads true for the transformer and false for eos.
    Features noEos = condOutputs();
    noEos.emplace_back("var_77", Shape{1, 1, 1024});
    EXPECT_EQ(discoveryFailure(described({}, noEos), Kind::flowlm, 6, "flowlm_step"),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    EXPECT_EQ(discoveryFailure(described({}, condOutputs()), Kind::flowlm, 6, "flowlm_step"),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=false, eos=false)");
}

// These names are built from a layer count and a kind without any model to inspect. They are
// numbered from 0, and keys and values get separate lists, so vCacheKeys is set here while
// discover left it unset for a cond model.
TEST(PocketTtsLayerKeys, FixedNeuralEngineNames) {
    const auto flow = PocketTtsLayerKeys::ane(2, Kind::flowlm);
    EXPECT_EQ(flow.cacheKeys, (Strings{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(flow.vCacheKeys, (Strings{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(flow.positionKeys, (Strings{"new_position0", "new_position1"}));
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
    const auto none = PocketTtsLayerKeys::ane(0, Kind::cond);
    // With zero layers the value list is present but empty, which is not the same as absent. The
    // test checks has-value first, then emptiness.
    EXPECT_TRUE(none.cacheKeys.empty() && none.positionKeys.empty() && none.vCacheKeys && none.vCacheKeys->empty());
    EXPECT_FALSE(none.transformerOut || none.eosLogit);
}

TEST(PocketTtsMimiKeys, CanonicalOrderHasTheDecodersStateNames) {
    const auto& order = PocketTtsMimiKeys::canonicalStateOrder();
    // A fatal assertion, because the fixed indices 7 and 17 below would read past the end of a
    // shorter list.
    ASSERT_EQ(order.size(), 24u);
    EXPECT_EQ(order.front(), "upsample_partial");
    EXPECT_EQ(order[7], "convtr0_partial");
    EXPECT_EQ(order[17], "convtr2_partial");
    EXPECT_EQ(order.back(), "conv_final_first");
}

// Every canonical name as an input, the outputs named var_N and declared in a shuffled order:
// each state takes the output of its shape with the lowest number still free, in canonical
// order.
TEST(PocketTtsMimiKeys, MatchesStatesByNameOrByShapeAndNumber) {
    const auto& order = PocketTtsMimiKeys::canonicalStateOrder();
    Features inputs{{"latent", {1, 32}}};
    // The shapes cycle through [1, 1, 7], [1, 2, 7] and [1, 3, 7], so the 24 states fall into
    // three groups of eight that shape alone cannot tell apart.
    for (std::size_t i = 0; i < order.size(); ++i) inputs.emplace_back(order[i], Shape{1, static_cast<std::int64_t>(i % 3) + 1, 7});
    // Everything after latent is reversed, so a mapping that followed the input order would not
    // come out canonical.
    std::reverse(inputs.begin() + 1, inputs.end());
    Features outputs{{"var_9999", {1, 1, 1920}}, {"var_1", {1, 1, 1920}}}; // var_9999 is left over
    for (std::size_t i = 0; i < order.size(); ++i)
        outputs.emplace_back("var_" + std::to_string(1000 - 10 * i), Shape{1, static_cast<std::int64_t>(i % 3) + 1, 7});
    // The two audio outputs stay in front and the 24 state outputs are rotated by seven, so the
    // first of them is now var_930, made for index 7.
    std::rotate(outputs.begin() + 2, outputs.begin() + 9, outputs.end());
    outputs.emplace_back("extra", Shape{1, 1, 7});
    // The number 5 is lower than that of any state output, yet no state has the shape [9], so it
    // must not be picked.
    outputs.emplace_back("var_5", Shape{9});
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*described(inputs, outputs));
    EXPECT_EQ(keys.audioOutput, "var_1"); // the first audio output in the description's (name) order
    EXPECT_EQ(keys.stateShapes.size(), 24u);
    // The latent is the decoder's data input, not a state, so it is kept out of the state shapes.
    EXPECT_FALSE(keys.stateShapes.count("latent"));
    ASSERT_EQ(keys.stateMapping.size(), 24u);
    // Shape group g holds canonical indices g, g + 3, ...; its outputs are var_(1000 - 10i) for
    // the same indices, so the lowest number goes to the earliest canonical name of the group
    // the other way round.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The pairs come in canonical order whatever the order of the inputs.
        EXPECT_EQ(keys.stateMapping[i].input, order[i]);
        // Numbers fall as the index rises, so partners are mirrored inside a group. For i = 0 the
        // group is 0, 3, ..., 21, the rank is 0 and the partner is 21, giving var_790; for i = 3
        // the partner is 18, giving var_820.
        std::vector<std::size_t> group;
        for (std::size_t j = i % 3; j < order.size(); j += 3) group.push_back(j);
        const std::size_t rank = static_cast<std::size_t>(std::find(group.begin(), group.end(), i) - group.begin());
        const std::size_t partner = group[group.size() - 1 - rank];
        // "extra" (no number) sorts after every var_N of shape [1, 1, 7] and stays unused.
        EXPECT_EQ(keys.stateMapping[i].output, "var_" + std::to_string(1000 - 10 * partner)) << order[i];
    }
}

TEST(PocketTtsMimiKeys, TwoStatesOfOneShapeAndSameNamedOutputs) {
    // attn0_offset has the shape [1] as input and [7] as output: a shared name wins without
    // comparing shapes. The model has just three canonical states, and the absent ones are no
    // error.
    const auto keys = PocketTtsMimiKeys::discover(*described(
        {{"latent", {1, 32}}, {"conv0_prev", {1, 32, 2}}, {"upsample_partial", {1, 32, 2}}, {"attn0_offset", {1}}, {"custom", {4}}},
        {{"var_20", {1, 32, 2}}, {"audio", {1, 1, 1920}}, {"var_3", {1, 32, 2}}, {"attn0_offset", {7}}, {"var_4", {4}}}));
    EXPECT_EQ(keys.audioOutput, "audio");
    // upsample_partial comes first in canonical order and so takes var_3, the lower number,
    // although conv0_prev and var_20 are declared first. Comparing the names as text would have
    // put var_20 ahead.
    EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{
                                     {"upsample_partial", "var_3"}, {"attn0_offset", "attn0_offset"}, {"conv0_prev", "var_20"}}));
    EXPECT_EQ(keys.stateShapes.at("custom"), (Shape{4})); // described, never mapped
}

TEST(PocketTtsMimiKeys, RefusesMissingAudioOrUnmatchedState) {
    // Works like discoveryFailure above: an empty string means that discovery accepted the model.
    auto failure = [](const Features& inputs, const Features& outputs) -> std::string {
        try {
            PocketTtsMimiKeys::discover(*described(inputs, outputs));
        } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
            return error.what();
        }
        return "";
    };
    // The last dimension is one short of 1920, so a near miss is not accepted as audio.
    EXPECT_EQ(failure({{"latent", {1, 32}}}, {{"audio", {1, 1, 1919}}}),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    EXPECT_EQ(failure({{"latent", {1, 32}}, {"attn0_cache", {2, 1, 8}}}, {{"audio", {1, 1, 1920}}, {"var_1", {2, 1, 9}}}),
              "PocketTTS Mimi decoder: no output of shape [2, 1, 8] for state input 'attn0_cache'");
    // The only output fits the state's shape, but it is already claimed as audio and is not handed
    // out a second time.
    EXPECT_EQ(failure({{"latent", {1, 32}}, {"attn0_cache", {1, 1, 1920}}}, {{"audio", {1, 1, 1920}}}),
              "PocketTTS Mimi decoder: no output of shape [1, 1, 1920] for state input 'attn0_cache'");
}

} // namespace
} // namespace kelvane
