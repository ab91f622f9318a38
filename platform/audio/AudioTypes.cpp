/*
 * Converts between 32-bit codes and their four characters, and allocates zeroed buffer lists.
 */
#include "platform/audio/AudioTypes.h"

#include <algorithm>

namespace tolvek::audio {

bool parseFourCC(std::string_view text, std::uint32_t& code) {
    if (text.size() != 4) return false;
    code = 0;
    // Without the unsigned cast a byte above 0x7F could sign-extend and overwrite the characters
    // already packed.
    for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
    return true;
}

std::string fourCCText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

// For 0 buffers size_ is 8, yet room for a whole 24-byte AudioBufferList is allocated.
AudioBufferListStorage::AudioBufferListStorage(std::uint32_t buffers)
    : size_(audioBufferListByteSize(buffers)),
      bytes_(new std::max_align_t[(std::max(size_, sizeof(AudioBufferList)) + sizeof(std::max_align_t) - 1) /
                                  sizeof(std::max_align_t)]()) {
    get()->mNumberBuffers = buffers;
}

} // namespace tolvek::audio
