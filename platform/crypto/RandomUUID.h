#pragma once

#include <string>

namespace tolvek::crypto {

// A random (version 4) UUID in upper-case hexadecimal, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
// from the kernel's random source. Throws std::system_error when no random bytes are to be had.
std::string randomUUID();

} // namespace tolvek::crypto
