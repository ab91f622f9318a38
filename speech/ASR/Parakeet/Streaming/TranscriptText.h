#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// The display text of a token sequence, built one piece at a time: the pieces joined, every
// word mark "▁" (U+2581) turned into a space, and white space (space separators and the tab,
// not line breaks) trimmed at both ends. Appending costs the length of the piece, not of the
// text, so a recognizer can hand the whole transcript to a callback after every chunk.
class TranscriptText {
public:
    void append(std::string_view piece);
    void clear();

    // The text of every piece appended so far, trimmed.
    const std::string& text() const { return text_; }

    // The same rule over a whole sequence at once.
    template <class Pieces>
    static std::string render(const Pieces& pieces) {
        TranscriptText text;
        for (const auto& piece : pieces) text.append(piece);
        return text.text_;
    }

private:
    std::string text_;    // trimmed at both ends
    std::string pending_; // white space at the end, kept back until more text follows it
};

} // namespace kelvane
