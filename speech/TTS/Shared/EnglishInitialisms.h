#pragma once

#include <set>
#include <string>

namespace kelvane::EnglishInitialisms {

// Tokens always spelled letter by letter, checked before any lexicon lookup: exactly "AI"
// and "US" (case matters).
const std::set<std::string>& letterNameOverrides();

// Whether a token has the shape of an initialism: two to five characters, each one of the
// letters A to Z.
bool isCandidate(const std::string& token);

} // namespace kelvane::EnglishInitialisms
