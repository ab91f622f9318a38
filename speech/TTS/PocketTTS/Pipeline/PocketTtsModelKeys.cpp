/*
 * Works out which model outputs carry the caches, positions, audio and streaming state, so that
 * callers can feed them back by name. For the transformer models, outputs are picked by exact
 * shape and sorted by the numbers in their names, which makes the index in each key list the layer
 * number; the fixed-name variant builds its lists without consulting a model. For the Mimi
 * decoder, each known state input is paired with the output of the same name, or else with an
 * unused output of the same shape. Discovery throws when counts or pairs do not work out, so a
 * mismatch shows up before any prediction.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"

#include "speech/TTS/Shared/TtsText.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <tuple>

#include <unicode/unistr.h>

namespace kelvane {

using Shape = std::vector<std::int64_t>;

namespace {

// Shapes are compared whole, so an output with the same number of elements but other dimensions is
// not recognised.
const Shape kCacheShape{2, 1, 512, 16, 64};
const Shape kPositionShape{1};
const Shape kTransformerShape{1, 1, 1024};
const Shape kEosShape{1, 1, 1};
const Shape kAudioShape{1, 1, 1920};

// None for a feature without a multi-array constraint; the callers pass over such features.
std::optional<Shape> shapeOf(const tolvek::ml::MLFeatureDescription& feature) {
    if (!feature.multiArrayConstraint) return std::nullopt;
    return feature.multiArrayConstraint->shape;
}

std::optional<int> parseDecimal(std::string_view digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be digits up to its end: "12" gives 12, while "12a", an empty text or a
    // value beyond int gives none.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// new_cache_<n>[_...] gives layer (n - 1) / 2: the exports number their cache outputs 1, 3, 5, ...
std::optional<int> cacheLayerIndex(const std::string& name) {
    static const std::string prefix = "new_cache_";
    if (name.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string rest = name.substr(prefix.size());
    // Without a second underscore, find gives npos and substr takes all the rest. For
    // new_cache_3_x the rest is "3_x", the number is 3 and the layer is (3 - 1) / 2 = 1.
    const auto n = parseDecimal(std::string_view(rest).substr(0, rest.find('_')));
    if (!n) return std::nullopt;
    return (*n - 1) / 2;
}

// The longest run of numeric characters ending the name, as a decimal number; a run with a
// digit outside ASCII, or too large for an int, gives none.
std::optional<int> trailingNumber(const std::string& name) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    std::int32_t start = u.length();
    while (start > 0) {
        // Steps back by whole code points, as a character outside the BMP takes two UTF-16 units
        // and must not be split.
        const std::int32_t before = u.moveIndex32(start, -1);
        if (!TtsText::isNumber(static_cast<char32_t>(u.char32At(before)))) break;
        start = before;
    }
    // Nothing was stepped over, so the name does not end in a number.
    if (start == u.length()) return std::nullopt;
    std::string run;
    u.tempSubString(start).toUTF8String(run);
    return parseDecimal(run);
}

// Orders by number and not by text, so "p_2" comes before "p_10". Names without a number count as
// INT_MAX and go last; equal numbers fall back to the name, which keeps the result the same on
// every run.
void sortByNumber(std::vector<std::string>& names, std::optional<int> (*number)(const std::string&)) {
    std::stable_sort(names.begin(), names.end(), [number](const std::string& a, const std::string& b) {
        return std::make_tuple(number(a).value_or(INT_MAX), a) < std::make_tuple(number(b).value_or(INT_MAX), b);
    });
}

std::string boolText(bool value) { return value ? "true" : "false"; }

// Counts from 0: stem "new_position" with count 2 gives new_position0 and new_position1.
std::vector<std::string> numbered(const std::string& stem, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
    return names;
}

} // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName, int expectedLayers,
                                                                                     int actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " + std::to_string(expectedLayers) +
                                     " cache outputs, found " + std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName, int cacheCount,
                                                                                        int positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                                        " cache outputs but " + std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(const std::string& modelName,
                                                                                            bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + boolText(hasTransformer) +
                                            ", eos=" + boolText(hasEos) + ")"};
}

// Sorts the outputs into four groups by shape, puts caches and positions in layer order, then
// checks the counts. Outputs of any other shape are ignored.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const tolvek::ml::MLModel& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
    std::vector<std::string> caches, positions;
    std::optional<std::string> transformer, eos;
    for (const auto& [name, feature] : model.modelDescription().outputDescriptionsByName) {
        const auto shape = shapeOf(feature);
        if (!shape) continue;
        if (*shape == kCacheShape) caches.push_back(name);
        else if (*shape == kPositionShape) positions.push_back(name);
        else if (*shape == kTransformerShape) transformer = name;
        else if (*shape == kEosShape) eos = name;
    }
    // Caches take the number right after their prefix, since more text may follow it; positions
    // take the number at the end of the name. Both lists must come out in the same layer order,
    // because they are matched by index.
    sortByNumber(caches, cacheLayerIndex);
    sortByNumber(positions, trailingNumber);
    if (static_cast<int>(caches.size()) != expectedLayers)
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, static_cast<int>(caches.size()));
    // The cache count equals expectedLayers by now, so that value can stand for it in the message.
    if (static_cast<int>(positions.size()) != expectedLayers)
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, static_cast<int>(positions.size()));
    PocketTtsLayerKeys keys;
    keys.cacheKeys = std::move(caches);
    keys.positionKeys = std::move(positions);
    // For a conditioning model both names stay unset, even if an output happened to have one of
    // these shapes.
    if (kind == ModelKind::flowlm) {
        if (!transformer || !eos) throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        keys.transformerOut = transformer;
        keys.eosLogit = eos;
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::ane(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    keys.cacheKeys = numbered("new_k_cache", layers);
    // Set here and left unset by discover, so its presence tells the split key and value layout
    // from the joined one.
    keys.vCacheKeys = numbered("new_v_cache", layers);
    keys.positionKeys = numbered("new_position", layers);
    if (kind == ModelKind::flowlm) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(const std::string& name, const Shape& shape) {
    return {Kind::unmatchedStateInput,
            "PocketTTS Mimi decoder: no output of shape " + tolvek::ml::shapeText(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order decides the pairing: states of equal shape take the remaining outputs one after
// another, so moving a name here can give two states each other's outputs.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
    static const std::vector<std::string> order{
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",     "conv0_prev",
        "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev",  "res0_conv1_first",
        "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",
        "res2_conv0_prev",  "res2_conv0_first", "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const tolvek::ml::MLModel& model) {
    const auto& description = model.modelDescription();
    PocketTtsMimiKeys keys;
    // The description's order (by name), as for every other rule here.
    std::optional<std::string> audio;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        // A feature without a shape compares unequal. The first match by name is taken.
        if (shapeOf(feature) == kAudioShape) {
            audio = name;
            break;
        }
    }
    if (!audio) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = *audio;
    // "latent" is left out because it is fresh input for each call, not state carried over.
    for (const auto& [name, feature] : description.inputDescriptionsByName)
        if (name != "latent")
            if (const auto shape = shapeOf(feature)) keys.stateShapes[name] = *shape;

    // Pools of outputs by shape, for states whose output has another name. The audio output and
    // outputs named like a shaped input are kept out, so they cannot be handed to a different
    // state.
    std::map<Shape, std::vector<std::string>> byShape;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (name == keys.audioOutput || keys.stateShapes.count(name)) continue;
        if (const auto shape = shapeOf(feature)) byShape[*shape].push_back(name);
    }
    for (auto& [shape, names] : byShape) sortByNumber(names, trailingNumber);

    for (const std::string& input : canonicalStateOrder()) {
        const auto state = keys.stateShapes.find(input);
        // A model need not have all the listed states; absent ones are skipped.
        if (state == keys.stateShapes.end()) continue;
        // An output with the input's own name wins, without a look at its shape.
        if (description.outputDescriptionsByName.count(input)) {
            keys.stateMapping.push_back({input, input});
            continue;
        }
        auto candidates = byShape.find(state->second);
        if (candidates == byShape.end() || candidates->second.empty()) throw DiscoveryError::unmatchedStateInput(input, state->second);
        // The lowest-numbered output left goes to the earliest state. If conv0_first and
        // res0_conv0_first are both [1] and the pool holds out_7 and out_12, the first gets out_7
        // and the second out_12.
        keys.stateMapping.push_back({input, candidates->second.front()});
        // Taken out of the pool so that no output feeds two states; a later state finding the pool
        // empty throws above.
        candidates->second.erase(candidates->second.begin());
    }
    return keys;
}

} // namespace kelvane
