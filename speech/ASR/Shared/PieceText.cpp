#include "speech/ASR/Shared/PieceText.h"

namespace kelvane {

std::string trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string joinPieces(const std::vector<std::string>& pieces) {
    static constexpr std::string_view wordMark = "\u2581";
    std::string text;
    for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at < piece.size();) {
            if (piece.compare(at, wordMark.size(), wordMark) == 0) {
                text += ' ';
                at += wordMark.size();
            } else {
                text += piece[at++];
            }
        }
    }
    return trimSpacesAndTabs(text);
}

} // namespace kelvane
