/*
 * Gives tests their build-tree locations, which are fixed at compile time, and empties a scratch
 * directory before handing it out.
 */
#include "paths.h"

#include <unistd.h>

#include <filesystem>

std::string nym_bin_dir() {
    return NYM_BIN_DIR;
}

std::string scratch_dir(const std::string &name) {
    std::string safe;
    for (char c : name) {
        // Other characters become '_', so "a/b" in process 42 ends as the single component
        // "a_b-42".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        safe += plain ? c : '_';
    }
    const std::filesystem::path dir =
        std::filesystem::path(NYM_SCRATCH_ROOT) / (safe + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}
