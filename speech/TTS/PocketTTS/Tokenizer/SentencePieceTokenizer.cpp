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
    // Scalars below U+0300 are unchanged by either form and never combine with a neighbour.
    if (std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0x300; })) return scalars;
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

} // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::u32string scalars = scalarsOf(pieces_[i].piece);
        pieceToId_[normalized(scalars, nfc())] = static_cast<int>(i);
        // The decomposed form is the longest spelling a canonically equivalent input can have.
        const std::size_t longest = std::max(scalars.size(), normalized(scalars, nfd()).size());
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(longest));
    }
}

int SentencePieceTokenizer::lookup(const std::u32string& scalars) const {
    const auto it = pieceToId_.find(normalized(scalars, nfc()));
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
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    struct Back {
        int pieceId = 0;
        std::size_t start = 0;
    };
    std::vector<float> best(n + 1, kNone);
    std::vector<Back> back(n + 1);
    best[0] = 0;
    const auto reachable = [](float score) { return score != kNone && score == score; };
    std::u32string candidate;
    for (std::size_t k = 0; k < n; ++k) {
        if (!reachable(best[k])) continue;
        const std::size_t longest = std::min(static_cast<std::size_t>(maxPieceLength_), n - k);
        for (std::size_t len = 1; len <= longest; ++len) {
            candidate.assign(text, k, len);
            const int id = lookup(candidate);
            if (id < 0) continue;
            const float score = pieces_[static_cast<std::size_t>(id)].score + best[k];
            if (best[k + len] < score) {
                best[k + len] = score;
                back[k + len] = {id, k};
            }
        }
    }
    if (!reachable(best[n])) return fallbackEncode(text);
    std::vector<int> ids;
    for (std::size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].pieceId);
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
