// Feeds every file of the fuzz corpora through the fuzz entry points, so the
// inputs that once found a fault stay tested in every ordinary run (under
// the sanitizers in the sanitizer build).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_targets.h"

namespace {

std::vector<std::vector<std::uint8_t>> corpus(const char *name) {
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(NYM_FUZZ_CORPUS) / name)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

TEST(FuzzCorpus, FramesReplay) {
    const auto files = corpus("frames");
    EXPECT_FALSE(files.empty());
    for (const auto &f : files) EXPECT_EQ(nym_fuzz_frames(f.data(), f.size()), 0);
}

TEST(FuzzCorpus, IniReplay) {
    const auto files = corpus("ini");
    EXPECT_FALSE(files.empty());
    for (const auto &f : files) EXPECT_EQ(nym_fuzz_ini(f.data(), f.size()), 0);
}

}  // namespace
