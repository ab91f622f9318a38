#pragma once

#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceProto.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvane {

// Text to token ids with a SentencePiece unigram vocabulary: the best-scoring segmentation
// (Viterbi) over Unicode scalars. No normalisation rule of the model is applied and no
// special ids are added. Piece texts compare by canonical equivalence: keys and looked-up
// strings are both taken in composed form (NFC), and candidates are tried up to the length
// of the longest piece's decomposed form, so a piece matches every spelling of its text;
// the search from a position ends early once no piece can begin with what it has read, so
// a long piece (the tools train pieces of up to 512 scalars and take user-defined symbols of
// any length) costs only where a text follows it.
// Only normal and user-defined pieces are matched: the unknown, control, unused and byte
// pieces keep their ids but no text gives them. Immutable once built.
class SentencePieceTokenizer {
public:
    SentencePieceTokenizer() = default;
    // Throws SentencePieceProto::ParseError.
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
    // Hashes of the keys of pieceToId_ and of every non-empty beginning of them, so a search
    // along a text stops as soon as no piece can follow and tries a key only on a likely hit.
    std::unordered_set<std::uint64_t> keyHashes_, prefixHashes_;
    int maxPieceLength_ = 0;
};

} // namespace kelvane
