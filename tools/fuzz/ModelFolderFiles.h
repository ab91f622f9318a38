#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvek::fuzz {

// The model parser fuzzer's selectors of the files of a model folder that the speech
// engines read themselves.
inline constexpr int metadataSelector = 3;             // a Nemotron streaming model's metadata.json
inline constexpr int multilingualMetadataSelector = 4; // the multilingual one's
inline constexpr int voicePackSelector = 5;            // a Kokoro voice pack: 8 bytes of length, then its first bytes
inline constexpr int selectorCount = 6;                // with the runtime's own three

// Reads one such file made of the input; any refusal is a correct one.
void fuzzModelFolderFile(int selector, const std::uint8_t* data, std::size_t size);

} // namespace tolvek::fuzz
