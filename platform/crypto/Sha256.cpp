/*
 * Wraps an OpenSSL digest context as an incremental SHA-256 hash, and prints digests as
 * hexadecimal.
 */
#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tolvek::crypto {

// Defined here so that the header needs no OpenSSL types.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(new State) {
    state_->context = EVP_MD_CTX_new();
    if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so both allocations are released
        // here; EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(state_->context);
        delete state_;
        throw std::runtime_error("SHA-256 could not be started");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->context);
    delete state_;
}

void Sha256::update(const void* data, std::size_t size) {
    if (finalized_) throw std::logic_error("SHA-256 fed after it was finalised");
    // An empty string_view may carry a null pointer, which therefore never reaches OpenSSL.
    if (size == 0) return;
    if (EVP_DigestUpdate(state_->context, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

Sha256Digest Sha256::finalize() {
    if (finalized_) throw std::logic_error("SHA-256 finalised twice");
    // Set before the library call, so a failed attempt cannot be repeated on a half-finished
    // context.
    finalized_ = true;
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 could not be finalised");
    return digest;
}

Sha256Digest Sha256::hash(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finalize();
}

std::string toHex(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // High four bits first: 0x3a gives "3a".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

} // namespace tolvek::crypto
