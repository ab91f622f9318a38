/*
 * Turns a JSON model description into a filled ModelBuilder, and a fault name into its enum value.
 * A description either names a preset, which goes with its config to buildConformerEncoder, or
 * lists the parts of a graph. In the second case the parts are read in a fixed order (inputs,
 * states, constants, ops, outputs), and a map from described names to the builder's Vars links
 * them. A part can therefore refer to names bound before it, and looking up an unbound name
 * throws.
 */
#include "tools/modelgen/Description.h"

#include "tools/modelgen/ConformerEncoder.h"

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

namespace tolvek::modelgen {

using nlohmann::json;

namespace {

// Element types for inputs and states, matched exactly and with case, so "Float32" is refused. The
// set differs from scalarType(): names are spelled in full and there is no bool.
MLMultiArrayDataType dataType(const std::string& text) {
    if (text == "float32") return MLMultiArrayDataType::float32;
    if (text == "float16") return MLMultiArrayDataType::float16;
    if (text == "float64") return MLMultiArrayDataType::float64;
    if (text == "int32") return MLMultiArrayDataType::int32;
    throw std::runtime_error("unknown dataType '" + text + "'");
}

// Element types an op output may declare. The map is a function-local static, built on the first
// call and shared by later ones.
ScalarType scalarType(const std::string& text) {
    static const std::map<std::string, ScalarType> types{{"fp32", ScalarType::fp32},
                                                         {"fp16", ScalarType::fp16},
                                                         {"fp64", ScalarType::fp64},
                                                         {"int32", ScalarType::int32},
                                                         {"bool", ScalarType::bool_}};
    auto it = types.find(text);
    if (it == types.end()) throw std::runtime_error("unknown type '" + text + "'");
    return it->second;
}

// The choice decides how ModelBuilder::constant() encodes the values: literal goes into the
// program text, the others into the weight data.
WeightStorage storage(const std::string& text) {
    if (text == "fp32") return WeightStorage::fp32;
    if (text == "fp16") return WeightStorage::fp16;
    if (text == "int8") return WeightStorage::int8;
    if (text == "palettized4") return WeightStorage::palettized4;
    if (text == "literal") return WeightStorage::literal;
    throw std::runtime_error("unknown storage '" + text + "'");
}

} // namespace

// An unknown name throws instead of falling back to none, so a misspelt fault cannot quietly yield
// an intact bundle.
BundleFault faultFromName(const std::string& name) {
    static const std::map<std::string, BundleFault> faults{
        {"none", BundleFault::none},
        {"missingOutput", BundleFault::missingOutput},
        {"wrongShape", BundleFault::wrongShape},
        {"truncatedWeights", BundleFault::truncatedWeights},
        {"corruptBlobRecord", BundleFault::corruptBlobRecord},
        {"missingCoreData", BundleFault::missingCoreData},
        {"missingMetadata", BundleFault::missingMetadata},
        {"truncatedProgram", BundleFault::truncatedProgram},
        {"unknownOperation", BundleFault::unknownOperation},
        {"wrongOutputType", BundleFault::wrongOutputType},
        {"shortOutput", BundleFault::shortOutput},
        {"wrongStateType", BundleFault::wrongStateType},
    };
    auto it = faults.find(name);
    if (it == faults.end()) throw std::runtime_error("unknown fault '" + name + "'");
    return it->second;
}

ModelBuilder buildFromDescription(const std::string& text) {
    const json d = json::parse(text);
    ModelBuilder b(d.value("function", std::string("main")));
    // A preset returns early: beside it, the function name and the config count, while inputs, ops
    // or metadata in the same description are not read.
    if (d.contains("preset")) {
        if (d["preset"] != "conformer-encoder") throw std::runtime_error("unknown preset");
        ConformerEncoderConfig c;
        const json cfg = d.value("config", json::object());
        // Each value falls back to the default already in c, so a config may set a few keys or be
        // absent altogether.
        c.layers = cfg.value("layers", c.layers);
        c.dModel = cfg.value("dModel", c.dModel);
        c.heads = cfg.value("heads", c.heads);
        c.ffDim = cfg.value("ffDim", c.ffDim);
        c.convKernel = cfg.value("convKernel", c.convKernel);
        c.melBins = cfg.value("melBins", c.melBins);
        c.frames = cfg.value("frames", c.frames);
        c.subsamplingChannels = cfg.value("subsamplingChannels", c.subsamplingChannels);
        c.seed = cfg.value("seed", c.seed);
        if (cfg.contains("storage")) c.storage = storage(cfg["storage"].get<std::string>());
        buildConformerEncoder(b, c);
        return b;
    }
    std::map<std::string, Var> vars;
    // Returns a copy of the Var and throws for a name not yet bound. operator[] would instead
    // insert an empty entry for a misspelt name.
    auto var = [&](const std::string& name) {
        auto it = vars.find(name);
        if (it == vars.end()) throw std::runtime_error("unknown value '" + name + "'");
        return it->second;
    };
    for (const auto& in : d.value("inputs", json::array())) {
        // With neither key the flex stays empty and the input has a fixed shape. Ranges hold one
        // low/high pair per dimension, so [[1, 8], [4, 4]] lets the first vary and pins the second
        // to 4.
        ShapeFlex flex;
        if (in.contains("enumeratedShapes")) flex.enumerated = in["enumeratedShapes"].get<std::vector<std::vector<std::int64_t>>>();
        if (in.contains("shapeRanges"))
            for (const auto& r : in["shapeRanges"]) flex.ranges.emplace_back(r.at(0).get<std::int64_t>(), r.at(1).get<std::int64_t>());
        const std::string name = in.at("name");
        vars[name] = b.input(name, dataType(in.at("dataType")), in.at("shape").get<std::vector<std::int64_t>>(), flex);
    }
    for (const auto& st : d.value("states", json::array())) {
        const std::string name = st.at("name");
        vars[name] = b.state(name, dataType(st.at("dataType")), st.at("shape").get<std::vector<std::int64_t>>());
    }
    for (const auto& c : d.value("constants", json::array())) {
        const std::string name = c.at("name");
        auto shape = c.at("shape").get<std::vector<std::int64_t>>();
        // Integer constants become literal program text, so a storage key on them is not read.
        // Other type values go on to the float path.
        if (c.value("type", std::string("fp32")) == "int32") {
            vars[name] = b.constantInts(c.at("values").get<std::vector<std::int32_t>>(), shape, name);
            continue;
        }
        std::vector<float> values;
        if (c.contains("values")) {
            values = c["values"].get<std::vector<float>>();
        } else {
            const json r = c.value("random", json::object());
            // Element count as the product of the dimensions: [4, 4] gives 16, and an empty shape
            // gives 1, the single value constant() expects for a scalar.
            std::int64_t n = 1;
            for (auto s : shape) n *= s;
            // The seed fixes the sequence, so a description gives the same random weights on each
            // run.
            Random random(r.value("seed", std::uint64_t{1}));
            values = random.uniform(static_cast<std::size_t>(n), r.value("low", -1.0f), r.value("high", 1.0f));
        }
        vars[name] = b.constant(values, shape, storage(c.value("storage", std::string("fp32"))), name);
    }
    for (const auto& op : d.value("ops", json::array())) {
        std::vector<Arg> args;
        // These must be named objects: items() refers to its json, and the loops would otherwise
        // walk a destroyed temporary. json objects iterate in key order, so arguments come out
        // sorted by name rather than as written, with params after args.
        const json opArgs = op.value("args", json::object()), opParams = op.value("params", json::object());
        for (const auto& [name, value] : opArgs.items()) {
            // An array passes a list of values, even with one element, while a bare string passes
            // a single value.
            if (value.is_array()) {
                std::vector<Var> items;
                for (const auto& v : value) items.push_back(var(v.get<std::string>()));
                args.emplace_back(name, items);
            } else {
                args.emplace_back(name, var(value.get<std::string>()));
            }
        }
        for (const auto& [name, value] : opParams.items()) {
            // Each param becomes a constant that the builder emits here, ahead of the op line that
            // names it. The kinds are tried in this order and the first one present wins.
            if (value.contains("int")) args.emplace_back(name, b.integer(value["int"].get<std::int32_t>()));
            else if (value.contains("ints")) args.emplace_back(name, b.ints(value["ints"].get<std::vector<std::int32_t>>()));
            else if (value.contains("float")) args.emplace_back(name, b.scalar(value["float"].get<float>()));
            else if (value.contains("bool")) args.emplace_back(name, b.boolean(value["bool"].get<bool>()));
            else if (value.contains("bools")) args.emplace_back(name, b.bools(value["bools"].get<std::vector<bool>>()));
            else if (value.contains("string")) args.emplace_back(name, b.string(value["string"].get<std::string>()));
            else throw std::runtime_error("parameter '" + name + "' has no known kind");
        }
        std::vector<OutType> outs;
        std::vector<std::string> names;
        for (const auto& o : op.at("outputs")) {
            outs.push_back({scalarType(o.value("type", std::string("fp32"))), o.at("shape").get<std::vector<std::int64_t>>()});
            names.push_back(o.at("name"));
        }
        // A single output keeps its described name. With several, the empty name makes the builder
        // generate one per output, such as split_3 and split_4, and the loop below binds the
        // described names to those Vars by position.
        auto results = b.op(op.at("op").get<std::string>(), args, outs, outs.size() == 1 ? names[0] : std::string{});
        for (std::size_t i = 0; i < results.size(); ++i) {
            vars[names[i]] = results[i];
        }
    }
    for (const auto& o : d.value("outputs", json::array()))
        b.output(var(o.at("name")), ml::OutputLayout{o.value("paddedRows", false), o.value("transposed", false)});
    // A missing creatorDefined becomes an empty object and is still written, while an explicit
    // null comes through value() as null and leaves the section out.
    const json metadata = d.value("metadata", json::object()), creator = d.value("creatorDefined", json::object());
    for (const auto& [k, v] : metadata.items()) b.setMetadata(k, v.get<std::string>());
    if (creator.is_null()) b.omitCreatorDefined();
    else
        for (const auto& [k, v] : creator.items()) b.setCreatorDefined(k, v.get<std::string>());
    b.setFlexibleShapeMarker(d.value("flexibleShapeMarker", true));
    return b;
}

} // namespace tolvek::modelgen
