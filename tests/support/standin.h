// Small file helpers for tests that drive a program through the stand-in
// library: write its script, read its journal back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string &path);
// Creates or replaces the file with bytes; throws when it cannot.
void write_file(const std::string &path, std::string_view bytes);
// The journal's lines without their line breaks; empty when the file does
// not exist (the program made no scripted call).
std::vector<std::string> journal_lines(const std::string &path);
// The environment entries that point the stand-in at script and journal.
std::vector<std::pair<std::string, std::string>> standin_env(const std::string &script,
                                                             const std::string &journal);
