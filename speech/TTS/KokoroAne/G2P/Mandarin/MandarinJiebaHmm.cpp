/*
 * Cuts a run of characters into words by giving each character one of four states and closing a
 * word after each end or single state. The tables hold log probabilities, so the score of a path
 * is a sum and the highest sum wins. segment fills the scores from left to right, remembering the
 * best predecessor of each state, then walks those links back from the last character to recover
 * the states. The parsing constructor and encoded share one byte layout, so a change to one needs
 * the same change in the other.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"

#include "platform/io/FileInput.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <sstream>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// Takes the highest byte first, so the result does not depend on the host's byte order: bytes 2D
// 4E 00 00 give 0x4E2D. The unsigned cast keeps a byte of 0x80 or more from being sign-extended
// over the bits already shifted in. The caller must make sure four bytes exist at this offset.
std::uint32_t readU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(k)]);
    return value;
}

double readFloat(std::string_view bytes, std::size_t at) { return static_cast<double>(std::bit_cast<float>(readU32(bytes, at))); }

void appendU32(std::string& out, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

// Narrowing gives back a number that was read from a file, but rounds a double that was passed in
// directly and has no exact 32-bit form.
void appendFloat(std::string& out, double value) { appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value))); }

std::string lowerHex(std::uint32_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Plain integers, because a scoped enum does not convert to an array index by itself.
constexpr int B = static_cast<int>(JiebaHmmState::begin), M = static_cast<int>(JiebaHmmState::middle),
              E = static_cast<int>(JiebaHmmState::end), S = static_cast<int>(JiebaHmmState::single);

// The states each state may follow; on equal scores the earlier one wins.
constexpr std::array<std::array<int, 2>, 4> predecessors = {{{E, S}, {M, B}, {B, M}, {S, E}}};

} // namespace

std::optional<JiebaHmmState> jiebaHmmState(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData) {
    // The sizes are settled before any read, as readU32 does not check bounds.
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, startData.size());
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, transData.size());
    // An empty emit file passes, 0 being a multiple of 20; each character then gets the unknown
    // emission.
    if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    for (std::size_t s = 0; s < 4; ++s) start_[s] = readFloat(startData, 4 * s);
    // The row is the state left and the column the state entered: from end (2) to single (3) lies
    // at byte 16 * 2 + 4 * 3 = 44.
    for (std::size_t from = 0; from < 4; ++from)
        for (std::size_t to = 0; to < 4; ++to) trans_[from][to] = readFloat(transData, 16 * from + 4 * to);
    for (std::size_t at = 0; at < emitData.size(); at += 20) {
        const std::uint32_t codePoint = readU32(emitData, at);
        // Surrogates and values above 0x10FFFF are not Unicode scalars and have no valid UTF-8
        // form to serve as a key.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            throw LoadError::truncated("emit codepoint U+" + lowerHex(codePoint));
        Vector values{};
        for (std::size_t s = 0; s < 4; ++s) values[s] = readFloat(emitData, at + 4 + 4 * s);
        // If a code point occurs twice, the later record replaces the earlier one.
        emit_[MandarinText::utf8(codePoint)] = values;
    }
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Vector start, std::array<Vector, 4> trans, std::map<std::string, Vector> emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const fs::path& directory) {
    const std::string start = tolvek::io::readWholeFileOrThrow(directory / "jieba_hmm_start.bin", ModelFileLimits::table);
    const std::string trans = tolvek::io::readWholeFileOrThrow(directory / "jieba_hmm_trans.bin", ModelFileLimits::table);
    const std::string emit = tolvek::io::readWholeFileOrThrow(directory / "jieba_hmm_emit.bin", ModelFileLimits::table);
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::EncodedFiles MandarinJiebaHmmTables::encoded() const {
    EncodedFiles files;
    for (const double value : start_) appendFloat(files.start, value);
    for (const Vector& row : trans_)
        for (const double value : row) appendFloat(files.trans, value);
    // The pointers refer into emit_, which does not change while the records are sorted and
    // written.
    std::vector<std::pair<std::uint32_t, const Vector*>> records;
    for (const auto& [key, values] : emit_)
        if (const auto scalar = MandarinText::firstScalar(key)) records.emplace_back(static_cast<std::uint32_t>(*scalar), &values);
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, values] : records) {
        appendU32(files.emit, codePoint);
        for (const double value : *values) appendFloat(files.emit, value);
    }
    return files;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string> characters = MandarinText::characters(text);
    // The steps below read characters[0] and index n - 1, so they need at least one character, and
    // a lone one cannot be split.
    if (characters.size() <= 1) return characters;

    constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();
    const MandarinJiebaHmmTables::Vector unknown = {
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
        MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};
    // Returns a reference, so the fallback vector is declared outside the lambda and outlives each
    // use.
    const auto emission = [&](const std::string& character) -> const MandarinJiebaHmmTables::Vector& {
        const auto found = tables_.emit().find(character);
        return found == tables_.emit().end() ? unknown : found->second;
    };

    const std::size_t n = characters.size();
    // score[t][s] is the best sum of a path that puts character t in state s, and back[t][s] is
    // the state of character t - 1 on that path. The row back[0] is not read.
    std::vector<std::array<double, 4>> score(n);
    std::vector<std::array<int, 4>> back(n, {0, 0, 0, 0});
    const auto& first = emission(characters[0]);
    // Text cannot open in the middle or at the end of a word, so those two states start at minus
    // infinity whatever the start table holds for them.
    score[0] = {tables_.start()[B] + first[B], negativeInfinity, negativeInfinity, tables_.start()[S] + first[S]};
    for (std::size_t t = 1; t < n; ++t) {
        const auto& emitted = emission(characters[t]);
        for (int s = 0; s < 4; ++s) {
            double best = negativeInfinity;
            // Preset so that back holds a permitted state even if both candidates are minus
            // infinity.
            int from = predecessors[static_cast<std::size_t>(s)][0];
            for (const int p : predecessors[static_cast<std::size_t>(s)]) {
                const double candidate =
                    emitted[static_cast<std::size_t>(s)] + (score[t - 1][static_cast<std::size_t>(p)] +
                                                            tables_.trans()[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)]);
                // Near -3.14e38 neighbouring doubles are about 4e22 apart, so ordinary log
                // probabilities vanish in the sum: for an unknown character, predecessors at -5
                // and -7 give equal candidates and the first listed is kept.
                if (candidate > best) {
                    best = candidate;
                    from = p;
                }
            }
            score[t][static_cast<std::size_t>(s)] = best;
            back[t][static_cast<std::size_t>(s)] = from;
        }
    }

    std::vector<int> path(n);
    // The last character must close a word, so only end and single compete, and end wins a tie.
    path[n - 1] = score[n - 1][E] >= score[n - 1][S] ? E : S;
    for (std::size_t t = n - 1; t > 0; --t) path[t - 1] = back[t][static_cast<std::size_t>(path[t])];

    std::vector<std::string> words;
    std::string word;
    for (std::size_t t = 0; t < n; ++t) {
        word += characters[t];
        // States begin, end, single give two words, the first of two characters and the second of
        // one.
        if (path[t] == E || path[t] == S) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is gathered.
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

} // namespace kelvane
