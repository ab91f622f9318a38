#pragma once

#include "platform/ml/MLModel.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// Output names of a PocketTTS transformer step model (conditioning or flow LM), found from
// the model's description: the exports name their key/value-cache outputs freely, so they
// are recognised by shape and put in layer order by the numbers in their names.
struct PocketTtsLayerKeys {
    enum class ModelKind { cond, flowlm };

    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return what(); }

    private:
        DiscoveryError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    std::vector<std::string> cacheKeys;                 // one per layer: [2, 1, 512, 16, 64] (keys and values)
    std::optional<std::vector<std::string>> vCacheKeys; // value caches of the fixed-name exports only
    std::vector<std::string> positionKeys;              // one per layer: [1]
    std::optional<std::string> transformerOut;          // [1, 1, 1024], flow LM only
    std::optional<std::string> eosLogit;                // [1, 1, 1], flow LM only

    // Throws DiscoveryError. `modelName` serves the messages only.
    static PocketTtsLayerKeys discover(const tolvek::ml::MLModel& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    // The fixed names of the Neural Engine exports: new_k_cache<i>, new_v_cache<i>,
    // new_position<i>, and for the flow LM transformer_out and is_eos.
    static PocketTtsLayerKeys ane(int layers, ModelKind kind);
};

// Names of the Mimi decoder's audio output and of the state outputs fed back into its state
// inputs on the next call.
struct PocketTtsMimiKeys {
    class DiscoveryError : public std::runtime_error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return what(); }

    private:
        DiscoveryError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;                                      // [1, 1, 1920]
    std::vector<StatePair> stateMapping;                          // in canonical state order
    std::map<std::string, std::vector<std::int64_t>> stateShapes; // every shaped input but "latent"

    // The 24 state names of the decoder in the order their mapping is made.
    static const std::vector<std::string>& canonicalStateOrder();

    // Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const tolvek::ml::MLModel& model);
};

} // namespace kelvane
