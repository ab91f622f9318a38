#pragma once

#include "speech/ASR/Parakeet/TokenVocabulary.h"

#include <filesystem>

namespace kelvane {

// A vocabulary file that is either an array of pieces (position = token id) or an object
// from decimal token ids to pieces; keys that are not signed decimal integers are skipped.
// A file that cannot be read throws std::filesystem::filesystem_error; any other content
// throws ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)").
TokenVocabulary loadArrayOrObjectVocabulary(const std::filesystem::path& file);

} // namespace kelvane
