#pragma once

#include "speech/Shared/Language.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

// Keeps a recognizer from emitting a token written in the wrong script.
namespace TokenLanguageFilter {

// True when every Unicode scalar of `text` lies in the ranges allowed for `script`
// (digits, space and ASCII punctuation pass for every script; an empty text passes).
// Text that is not valid UTF-8 does not pass.
bool matches(std::string_view text, Script script);

struct Selection {
    int tokenId;
    float probability; // softmax share of the chosen logit among all K logits
};

// The best of the top-K candidates whose text (word marks removed) is empty or in
// `preferredScript`; nothing when none is. Ties go to the earlier candidate.
std::optional<Selection> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript);

} // namespace TokenLanguageFilter

} // namespace kelvane
