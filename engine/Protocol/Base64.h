#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvek::protocol {

// Standard Base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

} // namespace tolvek::protocol
