#pragma once

#include <string_view>

namespace kelvane::TtsConstants {

// A Kokoro voice that suits most English text.
inline constexpr std::string_view recommendedVoice = "af_heart";

} // namespace kelvane::TtsConstants
