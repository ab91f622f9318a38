#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Which characters have several readings and what the readings are, in the label space of
// the g2pW model: a label is one bopomofo reading with its tone mark, and its index in the
// sorted `labels` is the model's class index. Read from "POLYPHONIC_CHARS.txt" (one
// "<hanzi> <reading>" per line). Characters and labels are kept in composed form (NFC).
class MandarinPolyphoneCatalog {
public:
    class LoadError : public std::runtime_error {
    public:
        static LoadError malformed(const std::string& message) { return LoadError(message); }

    private:
        explicit LoadError(const std::string& message) : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + message) {}
    };

    // Throws LoadError at the first malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file as UTF-8 (read and decoding errors throw
    // std::filesystem::filesystem_error) and parses it.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // The label indices of a character's readings in file order, or nothing when the
    // character is not polyphonic.
    std::optional<std::vector<int>> candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(int forLabel) const;
    std::optional<std::string> bopomofoDigitForm(int forLabel) const;

    // A trailing tone mark ˊ ˇ ˋ ˙ becomes the digit 2, 3, 4 or 5; a reading without one (the
    // first tone) gets 1 appended; an empty reading stays empty.
    static std::string toneDigitForm(std::string_view reading);

    // Each polyphonic character once, in order of first appearance.
    const std::vector<std::string>& chars() const { return chars_; }
    // Every distinct reading once, in ascending order of Unicode scalars.
    const std::vector<std::string>& labels() const { return labels_; }
    const std::map<std::string, std::vector<int>>& candidatesByChar() const { return candidatesByChar_; }
    const std::map<std::string, int>& charIndex() const { return charIndex_; }

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::map<std::string, std::vector<int>> candidatesByChar_;
    std::map<std::string, int> charIndex_;
};

} // namespace kelvane
