/*
 * Builds ARPA read errors, pairing each failure's case with a readable message.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"

namespace kelvane {

ARPAError ARPAError::cannotOpen(const std::string& path) { return {Case::cannotOpen, "Cannot open ARPA file: " + path}; }

// Path and line number are kept only inside the message.
ARPAError ARPAError::invalidUTF8(const std::string& path, std::int64_t line) {
    return {Case::invalidUTF8, "Invalid UTF-8 in ARPA file " + path + " at line " + std::to_string(line)};
}

} // namespace kelvane
