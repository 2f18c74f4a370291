// The entry points of the fuzz targets, shared by the libFuzzer programs and
// by the test that replays the corpus in every ordinary test run.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the bytes as a preamble followed by frames, and reads every whole
// frame's payload with the reader of its type.
int nym_fuzz_frames(const std::uint8_t *data, std::size_t size);
// Parses the bytes as an ini file and every section as a destination.
int nym_fuzz_ini(const std::uint8_t *data, std::size_t size);
