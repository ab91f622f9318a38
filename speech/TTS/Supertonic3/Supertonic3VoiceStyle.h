#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// A voice-style file as written: {"style_ttl": component, "style_dp": component}, each
// component {"data": [[[numbers]]], "dims": [integers], "type": string}. Other keys are
// ignored; "type" is kept and never interpreted.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;
        bool operator==(const Component&) const = default;
    };

    Component styleTtl;
    Component styleDp;

    // Throws std::runtime_error with the decoder's reason.
    static Supertonic3VoiceStyleData decode(std::string_view json);
    std::string encode() const;

    bool operator==(const Supertonic3VoiceStyleData&) const = default;
};

// A loaded speaker: both style tensors flattened row-major with their shapes
// ("style_ttl" [1, 50, 256], "style_dp" [1, 8, 16] after a successful load). Whether the
// value counts match the shapes is checked where the tensors are built.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads a voice-style file; the name is its file name without the last extension.
    // Throws Supertonic3Error voiceStyleLoadFailed or voiceStyleShapeMismatch.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

} // namespace kelvane
