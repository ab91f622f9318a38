/*
 * Turns a text table of characters and readings into a numbered label list and, per character, the
 * label numbers it may take. Parsing runs in two passes, because a label's number is its place in
 * the sorted set of all readings and is known only after the last line. Characters are composed
 * both when stored and when looked up, so either spelling finds the same entry. Label numbers
 * outside the list give nothing instead of an error.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"

#include "platform/io/FileInput.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    // A signature left in place would stick to the first line and hide a leading # or spoil column
    // 1.
    text = MandarinText::withoutSignature(text);
    std::map<std::string, std::vector<std::string>> readingsOf;
    std::set<std::string> readings;

    std::size_t start = 0;
    // A CR LF pair yields an extra empty line, which is skipped. When no break is left, start
    // becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\n\r", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = MandarinText::trimmed(text.substr(start, end - start), MandarinText::isBlank);
        start = end + 1;
        if (line.empty() || line.starts_with("#")) continue;

        // Column 1 ends at the first tab or blank; the rest, trimmed, is the reading.
        const auto separator = MandarinText::findScalar(line, MandarinText::isBlank);
        if (!separator) throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        const std::string column1 = line.substr(0, separator->offset);
        // Counts characters, not bytes, since one hanzi usually takes three bytes.
        if (MandarinText::characterCount(column1) != 1)
            throw LoadError::malformed("expected single hanzi in column 1, got '" + column1 + "'");
        // The separator's own length is added because it can be longer than one byte, as the
        // ideographic space is with three.
        const std::string reading =
            MandarinText::nfc(MandarinText::trimmed(line.substr(separator->offset + separator->length), MandarinText::isBlank));
        if (reading.empty()) throw LoadError::malformed("empty bopomofo for '" + column1 + "'");

        const std::string character = MandarinText::nfc(column1);
        if (!charIndex_.contains(character)) {
            // The size is taken before the push, so it is the position the new character is about
            // to get.
            charIndex_[character] = static_cast<int>(chars_.size());
            chars_.push_back(character);
        }
        readings.insert(reading);
        readingsOf[character].push_back(reading);
    }

    // UTF-8 byte order is the order of Unicode scalars.
    labels_.assign(readings.begin(), readings.end());
    std::map<std::string, int> labelIndex;
    for (std::size_t i = 0; i < labels_.size(); ++i) labelIndex[labels_[i]] = static_cast<int>(i);
    for (const auto& [character, list] : readingsOf) {
        std::vector<int>& indices = candidatesByChar_[character];
        for (const std::string& reading : list) {
            const int index = labelIndex.at(reading);
            // Repeated lines add nothing and the first position stays: labels 7, 2, 7 become 7, 2.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const fs::path& fileURL) {
    const std::string bytes = tolvek::io::readWholeFileOrThrow(fileURL, ModelFileLimits::table);
    if (!tolvek::text::isValidUtf8(bytes))
        throw fs::filesystem_error("file is not valid UTF-8", fileURL, std::make_error_code(std::errc::illegal_byte_sequence));
    return MandarinPolyphoneCatalog(bytes);
}

std::optional<std::vector<int>> MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(MandarinText::nfc(character));
    if (found == candidatesByChar_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int forLabel) const {
    // The negative test must precede the cast, which would turn -1 into a huge index.
    if (forLabel < 0 || static_cast<std::size_t>(forLabel) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<std::size_t>(forLabel)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int forLabel) const {
    const auto label = bopomofo(forLabel);
    if (!label) return std::nullopt;
    return toneDigitForm(*label);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view reading) {
    // Without this return, back() below would be called on an empty list.
    if (reading.empty()) return std::string(reading);
    static const std::map<std::string, char, std::less<>> marks = {{"ˊ", '2'}, {"ˇ", '3'}, {"ˋ", '4'}, {"˙", '5'}};
    const std::vector<std::string> characters = MandarinText::characters(reading);
    std::string out;
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) out += characters[i];
    const auto mark = marks.find(characters.back());
    // Only the last character is looked up: ㄓㄨㄥˋ becomes ㄓㄨㄥ4, while ㄓㄨㄥ falls through and becomes
    // ㄓㄨㄥ1.
    if (mark != marks.end()) return out + mark->second;
    return std::string(reading) + "1";
}

} // namespace kelvane
