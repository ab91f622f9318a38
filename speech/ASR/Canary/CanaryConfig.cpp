/*
 * Maps a precision to its file suffix; a value outside the three cases gets the empty suffix of
 * fp16.
 */
#include "speech/ASR/Canary/CanaryConfig.h"

namespace kelvane {

std::string CanaryConfig::fileSuffix(CanaryPrecision precision) {
    switch (precision) {
    case CanaryPrecision::int4: return "Int4";
    case CanaryPrecision::fp16: return "";
    case CanaryPrecision::int8: return "Int8";
    }
    return "";
}

} // namespace kelvane
