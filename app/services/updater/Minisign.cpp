/*
 * Reads minisign public keys and checks minisign signatures with libsodium. Both paths break the
 * text into non-empty lines, decode the base64 ones and cut the bytes at fixed offsets: two for
 * the algorithm, eight for the key id, then the key or signature itself. verify takes the key that
 * parsePublicKey produced, and returns the trusted comment only after both signatures hold. Every
 * failure there is an exception, so a normal return means success.
 */
#include "app/services/updater/Minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvek::app::Minisign {

namespace {

// Blanks and line ends inside are skipped: `base64` wraps its output at 76 characters, and
// a signature or key pasted from it keeps the line ends.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Decoded bytes are fewer than the characters they come from, so the text's own length is room
    // enough. It is cut to the real length below.
    std::string out(text.size(), '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Drops empty lines and a trailing carriage return, so "a\r\n\r\nb" gives "a" and "b". The fixed
// positions verify reads therefore hold for files with Windows line ends or blank lines.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// The file's own text: given as it is when it has a comment line, else decoded first.
std::string fileText(std::string_view given) {
    // A colon is no base64 character, so encoded text cannot match here. Text that does not decode
    // becomes empty and fails verify's line count.
    if (given.find("untrusted comment:") != std::string_view::npos) return std::string(given);
    return decodeBase64(given).value_or("");
}

void ensureSodium() {
    // A repeated call returns 1, which is no failure, so each verify may call this.
    if (sodium_init() < 0) throw std::runtime_error("the signature library could not start");
}

} // namespace

PublicKey parsePublicKey(std::string_view text) {
    // The key line is looked for in the text as given and in its base64 decoding: the file
    // with or without its comment line, and base64 of either.
    std::vector<std::string> keyLines = lines(text);
    if (std::optional<std::string> decoded = decodeBase64(text)) {
        std::vector<std::string> more = lines(*decoded);
        keyLines.insert(keyLines.end(), more.begin(), more.end());
    }
    for (const std::string& line : keyLines) {
        if (line.rfind("untrusted comment:", 0) == 0) continue;
        std::optional<std::string> bytes = decodeBase64(line);
        // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. Lines of another shape are
        // passed over, and the first that fits wins.
        if (bytes && bytes->size() == 42 && bytes->compare(0, 2, "Ed") == 0) {
            PublicKey key;
            std::memcpy(key.keyId.data(), bytes->data() + 2, 8);
            std::memcpy(key.key.data(), bytes->data() + 10, 32);
            return key;
        }
    }
    throw std::runtime_error("the update key is not a minisign public key");
}

std::string verify(const PublicKey& key, std::string_view data, std::string_view signature) {
    ensureSodium();
    std::vector<std::string> parts = lines(fileText(signature));
    // The order is fixed: untrusted comment, signature, trusted comment, signature over that
    // comment. Further lines are ignored.
    if (parts.size() < 4 || parts[0].rfind("untrusted comment:", 0) != 0 || parts[2].rfind("trusted comment: ", 0) != 0)
        throw std::runtime_error("the update's signature is malformed");
    std::optional<std::string> signed_ = decodeBase64(parts[1]);
    std::optional<std::string> global = decodeBase64(parts[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, which is why sig starts at
    // offset 10 below.
    if (!signed_ || signed_->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        throw std::runtime_error("the update's signature is malformed");
    std::string algorithm = signed_->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") throw std::runtime_error("the update's signature uses an unknown algorithm");
    // Comparing ids first lets a wrong key be told apart from changed data.
    if (std::memcmp(signed_->data() + 2, key.keyId.data(), 8) != 0) throw std::runtime_error("the update was signed with another key");
    const auto* sig = reinterpret_cast<const unsigned char*>(signed_->data() + 10);

    std::string message(data);
    // In this form the signature covers the 64-byte hash, so the hash takes the data's place as
    // the message.
    if (algorithm == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.key.data()) != 0)
        throw std::runtime_error("the update's signature does not match the package");

    std::string comment = parts[2].substr(std::strlen("trusted comment: "));
    // The second signature covers the first one's 64 bytes followed by the comment without its
    // prefix. This ties the comment to this signature, so one taken from another signature file
    // does not pass.
    std::string trusted = std::string(reinterpret_cast<const char*>(sig), crypto_sign_BYTES) + comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(), key.key.data()) != 0)
        throw std::runtime_error("the update's trusted comment is not signed");
    return comment;
}

} // namespace tolvek::app::Minisign
