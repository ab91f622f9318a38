/*
 * Draws 32 bytes from getrandom and writes them as lowercase hex.
 */
#include "app/bridge/LaunchKey.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace tolvek::app {

std::string newLaunchKey() {
    std::array<unsigned char, 32> bytes{};
    size_t filled = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so each round
    // continues after the bytes already filled.
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("no random source for the launch key");
        filled += static_cast<size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        // High half first: 0x3f becomes "3f".
        key += digits[byte >> 4];
        key += digits[byte & 0xf];
    }
    return key;
}

} // namespace tolvek::app
