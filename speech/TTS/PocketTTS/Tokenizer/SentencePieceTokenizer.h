#pragma once

#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceProto.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

// Text to token ids with a SentencePiece unigram vocabulary: the best-scoring segmentation
// (Viterbi) over Unicode scalars. No normalisation rule of the model is applied and no
// special ids are added. Piece texts compare by canonical equivalence: keys and looked-up
// strings are both taken in composed form (NFC), and candidates are tried up to the length
// of the longest piece's decomposed form, so a piece matches every spelling of its text.
// Only normal and user-defined pieces are matched: the unknown, control, unused and byte
// pieces keep their ids but no text gives them. Immutable once built.
class SentencePieceTokenizer {
public:
    // The longest piece a model may hold, in scalars of its decomposed form: encoding tries
    // every length up to the longest piece at every position of a text.
    static constexpr int longestPieceAllowed = 128;

    SentencePieceTokenizer() = default;
    // Throws SentencePieceProto::ParseError; invalidData naming the piece and its length for
    // a piece text can match that is longer than longestPieceAllowed.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);

    // Token ids of `text` (UTF-8): none for an empty text, otherwise the segmentation of "▁"
    // followed by the text with every space (U+0020) replaced by "▁". A scalar that no
    // piece covers is dropped and the text around it segmented as usual; only a text with
    // no segmentation even then falls back to its single-scalar pieces.
    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // Id of a piece text that text can match (canonically equivalent texts give the same
    // id; the last of duplicate pieces wins), or -1.
    int pieceToId(std::string_view piece) const;
    // Unicode scalars of the longest piece text can match, once decomposed (0 when none).
    int maxPieceLength() const { return maxPieceLength_; }

private:
    int lookup(const std::u32string& scalars) const;
    std::vector<int> viterbiDecode(const std::u32string& text) const;
    std::vector<int> fallbackEncode(const std::u32string& text) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::u32string, int> pieceToId_;
    int maxPieceLength_ = 0;
};

} // namespace kelvane
