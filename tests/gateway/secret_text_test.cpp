// SecretText, the carrier of a password: no byte of the text is ever
// inside the object itself, so that one moved from (or copied as a whole,
// e.g. left on a stack) holds none; what it holds is wiped with it.
#include "secret_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace nym::gw {
namespace {

// Whether any two bytes in a row of text are in the object's own bytes.
bool object_holds_part_of(const SecretText &object, const std::string &text) {
    const std::string_view own(reinterpret_cast<const char *>(&object), sizeof object);
    for (std::size_t at = 0; at + 2 <= text.size(); ++at)
        if (own.find(text.substr(at, 2)) != std::string_view::npos) return true;
    return false;
}

TEST(SecretText, NoByteOfTheTextIsInTheObjectItself) {
    // Letters no pointer or length is made of.
    for (const std::size_t length : {1u, 2u, 14u, 15u, 16u, 255u}) {
        SCOPED_TRACE(length);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        SecretText first(text);
        EXPECT_EQ(first.view(), text);
        EXPECT_FALSE(object_holds_part_of(first, text));
        SecretText moved(std::move(first));
        EXPECT_EQ(moved.view(), text);
        EXPECT_TRUE(first.view().empty());
        EXPECT_FALSE(object_holds_part_of(first, text));
        SecretText assigned(std::string_view("old"));
        assigned = std::move(moved);
        EXPECT_EQ(assigned.view(), text);
        EXPECT_TRUE(moved.view().empty());
        assigned.wipe();
        EXPECT_TRUE(assigned.view().empty());
        EXPECT_EQ(assigned.size(), 0u);
    }
    // An empty text is still somewhere: libsodium takes no null pointer.
    const SecretText empty{std::string_view()};
    EXPECT_TRUE(empty.view().empty());
    EXPECT_NE(empty.view().data(), nullptr);
}

}  // namespace
}  // namespace nym::gw
