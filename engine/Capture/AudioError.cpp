/*
 * Builds the error text once, at construction, so what() can hand out a pointer without
 * allocating.
 */
#include "engine/Capture/AudioError.h"

#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"

namespace tolvek::engine {

// The text uses the members, since operation_ has already been moved from; description_ must stay
// declared after them.
AudioError::AudioError(std::string operation_, std::int32_t status_)
    : operation(std::move(operation_)), status(status_),
      description_(operation + " failed with OSStatus " + std::to_string(status) + " (" + statusCode(status) + ")") {
    // Without a sound system every operation fails alike; the status alone would hide why.
    if (status == audio::kAudioHardwareNotRunningError) {
        if (auto reason = audio::unavailableReason()) description_ += ": " + *reason;
    }
}

std::string AudioError::statusCode(std::int32_t status) {
    auto bits = static_cast<std::uint32_t>(status);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Highest byte first: 560227702 is 0x21646576, read as 21 '!', 64 'd', 65 'e', 76 'v'.
        auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
        if (byte < 32 || byte > 126) return "no fourcc";
        code.push_back(static_cast<char>(byte));
    }
    return "'" + code + "'";
}

} // namespace tolvek::engine
