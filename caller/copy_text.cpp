/*
 * Duplicates zero-terminated text into one exactly sized block.
 */
#include <cstdlib>
#include <cstring>

#include "caller.h"

char *copy_text(const char *text) {
    // Counts the ending zero, so "abc" takes 4 bytes.
    const std::size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, size);
    return copy;
}
