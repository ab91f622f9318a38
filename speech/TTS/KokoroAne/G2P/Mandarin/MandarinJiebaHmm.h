#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The four states of the segmenter; the raw value indexes every probability vector.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

// Every state in raw-value order.
inline constexpr std::array<JiebaHmmState, 4> jiebaHmmStateAllCases = {JiebaHmmState::begin, JiebaHmmState::middle, JiebaHmmState::end,
                                                                       JiebaHmmState::single};
// The state of a raw value, or nothing outside 0...3.
std::optional<JiebaHmmState> jiebaHmmState(int rawValue);

// Log probabilities of the jieba word-segmentation HMM, held as 64-bit floats: the files
// store 32-bit floats, but path scores through unknown characters (-3.14e38 each) would
// overflow to -inf in single precision and let ties pick the path.
class MandarinJiebaHmmTables {
public:
    using Vector = std::array<double, 4>;

    class LoadError : public std::runtime_error {
    public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(const std::string& name) {
            return LoadError(Kind::truncated, "Jieba HMM table " + name + " is truncated");
        }
        static LoadError wrongSize(const std::string& name, std::size_t expected, std::size_t actual) {
            return LoadError(Kind::wrongSize, "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                                                  std::to_string(expected));
        }
        Kind kind() const { return kind_; }

    private:
        LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // The emission log probability, in all four states, of a character without an entry.
    static constexpr double unknownCharLogProb = -3.14e38;

    // Parses the three headerless little-endian files: start (16 bytes), trans (64 bytes, row
    // by row) and emit (records of a u32 code point and 4 floats). Throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    MandarinJiebaHmmTables(Vector start, std::array<Vector, 4> trans, std::map<std::string, Vector> emit);

    // Reads "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" from the
    // folder; file-system errors pass through.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct EncodedFiles {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three files again, emit records in ascending order of each key's first scalar.
    EncodedFiles encoded() const;

    const Vector& start() const { return start_; }
    const std::array<Vector, 4>& trans() const { return trans_; }
    // Character (one Unicode scalar, as UTF-8) -> emission log probabilities per state.
    const std::map<std::string, Vector>& emit() const { return emit_; }

private:
    Vector start_{};
    std::array<Vector, 4> trans_{};
    std::map<std::string, Vector> emit_;
};

// Splits a run of Han characters into words with the HMM (Viterbi over the characters).
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    // The words, in order; joined they give the text back character for character.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const { return tables_; }

private:
    MandarinJiebaHmmTables tables_;
};

} // namespace kelvane
