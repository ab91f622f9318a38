#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::testing {

// Every scalar a LuxTTS pronunciation may use (the converter's IPA set, the consonants of
// broad US English, length and stress marks), clause punctuation and the blank.
extern const char* const luxTtsPhonemeInventory;

// "tokens.txt" with "_" as id 0 and one line per scalar of the inventory.
std::string luxTtsTokensText();

// Raw DEFLATE of `text`, as the resource bundle carries the lexicon.
std::string rawDeflate(const std::string& text);

enum class TokenEmbedsLayout { contiguous, paddedRows, transposed };

// "<root>/luxtts" with the six files of `variant`: a text encoder that looks token ids up
// in a table (row r, column c: r × 0.01 + c × 0.001), a decoder whose velocity is
// text_condition + speech_condition − x + t, vocoders that turn each mel column into 512
// samples (tanh of the column's mean), tokens.txt and config.json.
std::filesystem::path writeLuxTtsRepository(const std::filesystem::path& root, const std::string& variant,
                                            TokenEmbedsLayout layout = TokenEmbedsLayout::contiguous);

// A mono 16-bit WAV at 24 kHz: a 220 Hz tone at amplitude `amplitude`.
void writePromptWav(const std::filesystem::path& file, double seconds, double amplitude = 0.3);

} // namespace kelvane::testing
