#include "standin.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> journal_lines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    // A file that cannot be opened yields no lines; a last line without a break still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::pair<std::string, std::string>> standin_env(const std::string &script,
                                                             const std::string &journal) {
    return {{"NYM_STANDIN_SCRIPT", script}, {"NYM_STANDIN_JOURNAL", journal}};
}
