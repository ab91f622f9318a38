// libFuzzer entry: the first byte picks the parser, the rest is its input.
//   even: model.mil text, parsed and, when it parses, every function built (no weights)
//   odd:  weights/weight.bin bytes, header and every record walked
// Any MLModelError is a correct refusal; a crash, leak or sanitizer report is a fault.
#include "platform/ml/MLModelError.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Program.h"
#include "platform/ml/WeightFile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvek::ml;
    if (size < 1) return 0;
    const bool weights = data[0] & 1;
    ++data;
    --size;
    try {
        if (weights) {
            validateWeightData(data, size);
        } else {
            mil::ParseLimits limits;
            limits.maxLiteralElements = 1u << 16;
            const mil::Program program = mil::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size), limits);
            WeightFile none;
            for (const auto& function : program.functions) Program::build(function, none);
        }
    } catch (const MLModelError&) {
    }
    return 0;
}
