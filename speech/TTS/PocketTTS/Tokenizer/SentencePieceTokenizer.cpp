#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

namespace kelvane {

namespace {

constexpr char32_t kWordBoundary = U'\u2581'; // ▁

// UTF-8 to scalars; a malformed sequence becomes U+FFFD.
std::u32string scalarsOf(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    for (std::int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

const icu::Normalizer2& nfc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        return icu::Normalizer2::getNFCInstance(status);
    }();
    return *instance;
}

const icu::Normalizer2& nfd() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        return icu::Normalizer2::getNFDInstance(status);
    }();
    return *instance;
}

std::u32string normalized(const std::u32string& scalars, const icu::Normalizer2& form) {
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()), static_cast<std::int32_t>(scalars.size()));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString n = form.normalize(u, status);
    if (U_FAILURE(status)) return scalars;
    std::u32string out;
    for (std::int32_t i = 0; i < n.length();) {
        const UChar32 c = n.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

// The composed form. Scalars below U+0300 are composed already and never combine with a
// neighbour, so such a text is its own composed form (not its decomposed one: "é" is U+00E9).
std::u32string composed(const std::u32string& scalars) {
    if (std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0x300; })) return scalars;
    return normalized(scalars, nfc());
}

// Whether text spells the piece. The unknown, control, unused and byte pieces name an id,
// not a text: "<s>", "</s>", "<unk>" or "<0x41>" typed in a sentence are its characters, and
// the begin or end id read in the middle of it would be garbage to the model. A type value
// the format does not list reads as normal, as it does for the format's own readers.
bool spelledByText(SentencePieceProto::Piece::Type type) {
    using Type = SentencePieceProto::Piece::Type;
    return type != Type::unknown && type != Type::control && type != Type::unused && type != Type::byte;
}

} // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (!spelledByText(pieces_[i].type)) continue;
        const std::u32string scalars = scalarsOf(pieces_[i].piece);
        pieceToId_[composed(scalars)] = static_cast<int>(i);
        // The decomposed form is the longest spelling a canonically equivalent input can have
        // (decomposing never shortens a text).
        const std::size_t longest = normalized(scalars, nfd()).size();
        // Encoding tries every length up to the longest piece at every position: one piece
        // of thousands of scalars makes every text's encoding cost grow with its square.
        if (longest > static_cast<std::size_t>(longestPieceAllowed))
            throw SentencePieceProto::ParseError(SentencePieceProto::ParseError::Kind::invalidData,
                                                 "piece " + std::to_string(i) + " is " + std::to_string(longest) +
                                                     " scalars long once decomposed; at most " + std::to_string(longestPieceAllowed) +
                                                     " are supported");
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(longest));
    }
}

int SentencePieceTokenizer::lookup(const std::u32string& scalars) const {
    const auto it = pieceToId_.find(composed(scalars));
    return it == pieceToId_.end() ? -1 : it->second;
}

int SentencePieceTokenizer::pieceToId(std::string_view piece) const { return lookup(scalarsOf(piece)); }

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::u32string prepared(1, kWordBoundary);
    for (char32_t c : scalarsOf(text)) prepared.push_back(c == U' ' ? kWordBoundary : c);
    return viterbiDecode(prepared);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(const std::u32string& text) const {
    const std::size_t n = text.size();
    if (n == 0) return {};
    // Every piece that matches somewhere, by start and then length.
    struct Match {
        std::size_t start = 0, length = 0;
        int pieceId = 0;
    };
    std::vector<Match> matches;
    std::vector<int> coverage(n + 1, 0); // running sum: > 0 where some match covers the scalar
    std::u32string candidate;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t longest = std::min(static_cast<std::size_t>(maxPieceLength_), n - k);
        for (std::size_t len = 1; len <= longest; ++len) {
            candidate.assign(text, k, len);
            const int id = lookup(candidate);
            if (id < 0) continue;
            matches.push_back({k, len, id});
            ++coverage[k];
            --coverage[k + len];
        }
    }
    for (std::size_t k = 1; k <= n; ++k) coverage[k] += coverage[k - 1];

    constexpr float kNone = -std::numeric_limits<float>::infinity();
    constexpr int kSkipped = -1; // a scalar no piece covers, dropped
    struct Back {
        int pieceId = 0;
        std::size_t start = 0;
    };
    std::vector<float> best(n + 1, kNone);
    std::vector<Back> back(n + 1);
    best[0] = 0;
    const auto reachable = [](float score) { return score != kNone && score == score; };
    std::size_t next = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t first = next;
        while (next < matches.size() && matches[next].start == k) ++next;
        if (!reachable(best[k])) continue;
        for (std::size_t m = first; m < next; ++m) {
            const Match& match = matches[m];
            const float score = pieces_[static_cast<std::size_t>(match.pieceId)].score + best[k];
            if (best[k + match.length] < score) {
                best[k + match.length] = score;
                back[k + match.length] = {match.pieceId, k};
            }
        }
        // A scalar no piece covers is passed over at no cost, so one unknown character does
        // not change how the text around it is segmented.
        if (coverage[k] == 0) {
            best[k + 1] = best[k];
            back[k + 1] = {kSkipped, k};
        }
    }
    if (!reachable(best[n])) return fallbackEncode(text);
    std::vector<int> ids;
    for (std::size_t position = n; position > 0; position = back[position].start)
        if (back[position].pieceId != kSkipped) ids.push_back(back[position].pieceId);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int> SentencePieceTokenizer::fallbackEncode(const std::u32string& text) const {
    std::vector<int> ids;
    for (char32_t c : text) {
        const int id = lookup(std::u32string(1, c));
        if (id >= 0) ids.push_back(id);
    }
    return ids;
}

} // namespace kelvane
