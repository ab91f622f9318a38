/*
 * Reads a speaker's style file and turns its two nested number arrays into flat tensors with
 * shapes. The load runs in a fixed order: read the text, decode the JSON into nested vectors,
 * compare the declared dims with the two accepted shapes, then flatten. Decoding checks types
 * level by level and reports plain runtime errors, which the load wraps with the file's path.
 * Encoding is the reverse of decoding and writes the same three keys per component.
 */
#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"

#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3FileReading.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kelvane {

namespace {

// Compared element by element, so order matters: [50, 1, 256] is refused although it also
// describes 12,800 values. The second shape describes 128.
const std::vector<std::int64_t> expectedTtlDims = {1, 50, 256};
const std::vector<std::int64_t> expectedDpDims = {1, 8, 16};

// Returns a reference into `object`, so the parsed document must outlive the result. `where` only
// names the enclosing part in error messages.
const nlohmann::json& styleMember(const nlohmann::json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw std::runtime_error(where + " is not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("key '" + std::string(key) + "' not found in " + where);
    return *it;
}

// Row lengths are neither compared with each other nor with "dims": ragged data decodes, and the
// nesting depth is the only shape rule kept here.
Supertonic3VoiceStyleData::Component decodeComponent(const nlohmann::json& document, const char* key) {
    const std::string where = "'" + std::string(key) + "'";
    const auto& object = styleMember(document, key, "the document");
    Supertonic3VoiceStyleData::Component component;
    const auto& data = styleMember(object, "data", where);
    if (!data.is_array()) throw std::runtime_error("'data' in " + where + " is not an array");
    component.data.reserve(data.size());
    for (const auto& plane : data) {
        if (!plane.is_array()) throw std::runtime_error("'data' in " + where + " is not an array of arrays");
        auto& rows = component.data.emplace_back();
        rows.reserve(plane.size());
        for (const auto& row : plane) {
            if (!row.is_array()) throw std::runtime_error("'data' in " + where + " is not three levels deep");
            auto& values = rows.emplace_back();
            values.reserve(row.size());
            for (const auto& value : row) {
                // This also refuses true and false, which get<float>() would accept as 1 and 0,
                // and null.
                if (!value.is_number()) throw std::runtime_error("'data' in " + where + " holds a value that is not a number");
                values.push_back(value.get<float>());
            }
        }
    }
    const auto& dims = styleMember(object, "dims", where);
    if (!dims.is_array()) throw std::runtime_error("'dims' in " + where + " is not an array");
    for (const auto& dim : dims) {
        const auto size = jsonInteger(dim);
        if (!size) throw std::runtime_error("'dims' in " + where + " holds a value that is not an integer");
        component.dims.push_back(*size);
    }
    const auto& type = styleMember(object, "type", where);
    if (!type.is_string()) throw std::runtime_error("'type' in " + where + " is not a string");
    component.type = type.get<std::string>();
    return component;
}

nlohmann::json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
    return {{"data", component.data}, {"dims", component.dims}, {"type", component.type}};
}

// Joins the rows in file order, the last dimension running fastest. The dims serve only to size
// the reservation; the data alone decides how many values come out.
std::vector<float> flatten(const Supertonic3VoiceStyleData::Component& component) {
    std::vector<float> values;
    std::int64_t product = 1;
    bool fits = true;
    for (const auto dim : component.dims) {
        // Dividing before multiplying keeps the product from overflowing. For [1, 50, 256] it goes
        // 1, 50, 12800, well below the 1,048,576 limit for reserving. A product that does not fit
        // just skips the reservation.
        if (dim < 0 || (dim > 0 && product > INT64_MAX / dim)) {
            fits = false;
            break;
        }
        product *= dim;
    }
    // The dims are checked against the fixed shapes before this, so the reservation is small.
    if (fits && product <= (1 << 20)) values.reserve(static_cast<std::size_t>(product));
    for (const auto& rows : component.data)
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    return values;
}

} // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view json) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        // The JSON library's exceptions do not derive from std::runtime_error, so they are
        // converted to keep the declared contract.
        throw std::runtime_error(std::string("malformed JSON: ") + error.what());
    }
    Supertonic3VoiceStyleData data;
    data.styleTtl = decodeComponent(document, "style_ttl");
    data.styleDp = decodeComponent(document, "style_dp");
    return data;
}

// Object keys come out sorted, so "style_dp" precedes "style_ttl" in the text. Floats are written
// as doubles and read back to the same float: 0.1f becomes 0.10000000149011612. A NaN or infinity
// is written as null, which decode refuses.
std::string Supertonic3VoiceStyleData::encode() const {
    return nlohmann::json{{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}}.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = Supertonic3FileReading::readWholeFile(file, ModelFileLimits::voice);
    } catch (const std::exception& failure) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), failure.what());
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(text);
    } catch (const std::exception& error) {
        // The "decode: " prefix tells a file that was read but not understood from one that could
        // not be read.
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + error.what());
    }
    if (data.styleTtl.dims != expectedTtlDims)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", expectedTtlDims, data.styleTtl.dims);
    if (data.styleDp.dims != expectedDpDims)
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", expectedDpDims, data.styleDp.dims);
    Supertonic3VoiceStyle style;
    style.name = file.stem().string();
    style.ttlValues = flatten(data.styleTtl);
    style.ttlDims = data.styleTtl.dims;
    style.dpValues = flatten(data.styleDp);
    style.dpDims = data.styleDp.dims;
    return style;
}

} // namespace kelvane
