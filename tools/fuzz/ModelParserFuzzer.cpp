// libFuzzer entry: the first byte picks the parser, the rest is its input.
//   0: model.mil text, parsed and, when it parses, every function built (no weights)
//   1: weights/weight.bin bytes, header and every record walked
//   2: metadata.json text, described for its default function and then for every function
//      it names (shapes, constraints, layouts, states, creator-defined strings)
//   3-5: files of a model folder the speech engines read themselves (ModelFolderFiles.h)
// Any MLModelError is a correct refusal; a crash, leak or sanitizer report is a fault, and
// so is an allocation past the fuzzer's memory limit.
#include "platform/ml/BundleDescription.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Program.h"
#include "platform/ml/WeightFile.h"
#include "tools/fuzz/ModelFolderFiles.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvek::ml;
    if (size < 1) return 0;
    const int selector = data[0] % tolvek::fuzz::selectorCount;
    ++data;
    --size;
    if (selector >= tolvek::fuzz::metadataSelector) {
        tolvek::fuzz::fuzzModelFolderFile(selector, data, size);
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        if (selector == 1) {
            validateWeightData(data, size);
        } else if (selector == 2) {
            const BundleDescription first = parseBundleDescription(text, "");
            for (const auto& name : first.description.functionNames) parseBundleDescription(text, name);
        } else {
            mil::ParseLimits limits;
            limits.maxLiteralElements = 1u << 16;
            const mil::Program program = mil::parseProgram(text, limits);
            WeightFile none;
            for (const auto& function : program.functions) Program::build(function, none);
        }
    } catch (const MLModelError&) {
    }
    return 0;
}
