// A password on its way from its frame to its check. Its bytes live in one
// block of the heap that only this object points to: a move hands the
// block on and copies no byte, and the block is wiped before it is freed.
// (A std::string keeps a short text inside the object itself, and one
// moved from keeps those bytes where nothing wipes them.)
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace nym::gw {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    SecretText(SecretText &&other) noexcept;
    SecretText &operator=(SecretText &&other) noexcept;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() { wipe(); }

    // Valid until the text is wiped, moved or assigned to. Never null, even
    // when empty: the functions it goes to take no null pointer.
    std::string_view view() const {
        return bytes_ ? std::string_view(bytes_.get(), size_) : std::string_view("");
    }
    std::size_t size() const { return size_; }
    // Wipes and frees the bytes now; the text is empty from then on.
    void wipe() noexcept;

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

}  // namespace nym::gw
