/*
 * Turns vocabulary pieces into readable text, working on UTF-8 bytes.
 */
#include "speech/ASR/Shared/PieceText.h"

#include "platform/text/AsciiText.h"

namespace kelvane {

std::string trimSpacesAndTabs(std::string_view text) { return std::string(tolvek::text::trimmed(text, " \t")); }

// The pieces "▁he", "llo" and "▁you" first give " hello you"; trimming then removes the space from
// the leading mark.
std::string joinPieces(const std::vector<std::string>& pieces) {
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
