// The entry points of the fuzz targets, shared by the libFuzzer programs and
// by the test that replays the corpus in every ordinary test run. Each one
// takes any bytes, returns 0, and aborts when a parser breaks a promise it
// makes about its result (checked after the parse), so that the fuzzer and
// the replay both report it.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the bytes as a preamble followed by frames, and reads every whole
// frame's payload with the reader of its type.
int nym_fuzz_frames(const std::uint8_t *data, std::size_t size);
// Parses the bytes as an ini file and every section as a destination.
int nym_fuzz_ini(const std::uint8_t *data, std::size_t size);
// Decodes the bytes as an argument file; a file that decodes must encode
// back to the very same bytes, since the format has one spelling per list.
int nym_fuzz_argv_file(const std::uint8_t *data, std::size_t size);

// The gateway's parsers (not in the 32-bit build, which has no gateway).
//
// Parses the bytes as the gateway's configuration file and checks the
// settings it gives, or that its error is one bounded line of visible text.
int nym_fuzz_gateway_config(const std::uint8_t *data, std::size_t size);
// Parses the bytes as a users file, with the same checks of the error.
int nym_fuzz_gateway_users(const std::uint8_t *data, std::size_t size);
// Parses the bytes as each of the small values of the gateway's settings
// (address, address rule, listen endpoint, number, list) and checks that
// what is accepted prints back to a text that parses to the same value.
int nym_fuzz_gateway_values(const std::uint8_t *data, std::size_t size);
// Parses the bytes as a PROXY protocol header and checks the verdict: a
// whole header lies within the bytes and its bound, reads the same alone
// and asks for more at every shorter part; more is asked for only below the
// bound; a fault is one line of visible text.
int nym_fuzz_gateway_proxy_header(const std::uint8_t *data, std::size_t size);
