// Reads the files of one fuzz corpus for the replay tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace nym::fuzz {

inline std::vector<std::vector<std::uint8_t>> corpus(const char *name) {
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(NYM_FUZZ_CORPUS) / name)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

}  // namespace nym::fuzz
