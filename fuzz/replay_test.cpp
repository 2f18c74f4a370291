// Feeds every file of the fuzz corpora through the fuzz entry points, so the
// inputs that once found a fault stay tested in every ordinary run (under
// the sanitizers in the sanitizer build).
#include <gtest/gtest.h>

#include "corpus_files.h"
#include "fuzz_targets.h"

namespace {

using nym::fuzz::corpus;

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

TEST(FuzzCorpus, ArgvFileReplay) {
    const auto files = corpus("argv_file");
    EXPECT_FALSE(files.empty());
    for (const auto &f : files) EXPECT_EQ(nym_fuzz_argv_file(f.data(), f.size()), 0);
}

}  // namespace
