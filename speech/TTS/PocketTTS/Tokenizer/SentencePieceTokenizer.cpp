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

// A hash of a scalar string that grows one scalar at a time (FNV-1a over the scalars), so a
// candidate one scalar longer than the last costs one step instead of a pass over it.
constexpr std::uint64_t kEmptyHash = 0xcbf29ce484222325ULL;
std::uint64_t extendedHash(std::uint64_t hash, char32_t c) { return (hash ^ c) * 0x100000001b3ULL; }
std::uint64_t hashOf(const std::u32string& scalars) {
    std::uint64_t hash = kEmptyHash;
    for (char32_t c : scalars) hash = extendedHash(hash, c);
    return hash;
}

} // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (!spelledByText(pieces_[i].type)) continue;
        const std::u32string scalars = scalarsOf(pieces_[i].piece);
        const std::u32string key = composed(scalars);
        pieceToId_[key] = static_cast<int>(i);
        std::uint64_t hash = kEmptyHash;
        for (char32_t c : key) prefixHashes_.insert(hash = extendedHash(hash, c));
        keyHashes_.insert(hash);
        // The decomposed form is the longest spelling a canonically equivalent input can have
        // (decomposing never shortens a text).
        const std::size_t longest = normalized(scalars, nfd()).size();
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(std::min<std::size_t>(longest, std::numeric_limits<int>::max())));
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
    std::u32string candidate, key;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t longest = std::min(static_cast<std::size_t>(maxPieceLength_), n - k);
        // Scalars below U+0300 are their own composed form, so while the candidate holds only
        // those its key's hash grows with it; past them the key is composed and hashed anew.
        bool plain = true;
        std::uint64_t hash = kEmptyHash;
        for (std::size_t len = 1; len <= longest; ++len) {
            const char32_t last = text[k + len - 1];
            plain = plain && last < 0x300;
            std::uint64_t keyHash;
            if (plain) {
                keyHash = hash = extendedHash(hash, last);
            } else {
                candidate.assign(text, k, len);
                key = composed(candidate);
                keyHash = hashOf(key);
            }
            if (keyHashes_.contains(keyHash)) {
                if (plain) key.assign(text, k, len);
                const auto found = pieceToId_.find(key);
                if (found != pieceToId_.end()) {
                    matches.push_back({k, len, found->second});
                    ++coverage[k];
                    --coverage[k + len];
                }
            }
            // A longer candidate composes to this one's key followed by the composed rest when
            // the next scalar starts afresh under composition; if no piece begins with this key,
            // none can match then, and the search from k ends here instead of running on to the
            // longest piece's length.
            if (!prefixHashes_.contains(keyHash) && (k + len == n || nfc().hasBoundaryBefore(static_cast<UChar32>(text[k + len]))))
                break;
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
