/*
 * Keeps a secret in its own heap buffer, which moves hand over without leaving a second copy.
 */
#include "secret_text.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace nym::gw {

SecretText::SecretText(std::string_view text) {
    if (text.empty()) return;
    bytes_ = std::make_unique<char[]>(text.size());
    std::memcpy(bytes_.get(), text.data(), text.size());
    size_ = text.size();
}

SecretText::SecretText(SecretText &&other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretText &SecretText::operator=(SecretText &&other) noexcept {
    if (this != &other) {
        // The old secret must be overwritten first, since assigning bytes_ frees its buffer as it
        // is.
        wipe();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretText::wipe() noexcept {
    // Unlike a plain memset before a free, sodium_memzero is not optimised away.
    if (bytes_) sodium_memzero(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
}

}  // namespace nym::gw
