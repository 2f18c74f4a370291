#include "ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nym::net {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

namespace {

std::string upper(std::string_view s) {
    std::string u(s);
    for (char &c : u) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_name_char(char c, bool section) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return true;
    return section && (c == '.' || c == '-');
}

bool is_name(std::string_view s, bool section) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_name_char(c, section)) return false;
    }
    return true;
}

// Parses one line (without its line end) into out. Gives the fault, or null.
const char *parse_line(std::string_view line, int number, IniFile &out) {
    if (line.size() > kMaxIniLineBytes) return "line too long";
    if (line.find('\0') != std::string_view::npos) return "NUL byte in line";
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return nullptr;
    if (line.front() == '[') {
        if (line.back() != ']') return "section header without ']'";
        const std::string_view name = trim(line.substr(1, line.size() - 2));
        if (!is_name(name, true)) return "bad section name";
        if (out.find(name) != nullptr) return "section given twice";
        out.sections.push_back({upper(name), number, {}});
        return nullptr;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "expected KEY=value, [SECTION] or a comment";
    const std::string_view key = trim(line.substr(0, eq));
    if (!is_name(key, false)) return "bad key";
    if (out.sections.empty()) return "key outside a section";
    IniSection &section = out.sections.back();
    if (section.find(upper(key)) != nullptr) return "key given twice in this section";
    section.entries.push_back({upper(key), std::string(trim(line.substr(eq + 1))), number});
    return nullptr;
}

}  // namespace

const IniEntry *IniSection::find(std::string_view key) const {
    for (const IniEntry &e : entries) {
        if (same_name(e.key, key)) return &e;
    }
    return nullptr;
}

const IniSection *IniFile::find(std::string_view name) const {
    for (const IniSection &s : sections) {
        if (same_name(s.name, name)) return &s;
    }
    return nullptr;
}

bool parse_ini(std::string_view text, std::string_view file_name, IniFile &out, std::string &error) {
    out = IniFile{std::string(file_name), {}};
    if (text.size() > kMaxIniFileBytes) {
        error = std::string(file_name) + ": file too large";
        return false;
    }
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const char *fault = parse_line(line, number, out)) {
            error = std::string(file_name) + ":" + std::to_string(number) + ": " + fault;
            return false;
        }
    }
    return true;
}

bool read_ini_file(const std::string &path, IniFile &out, std::string &error) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Read in pieces up to one byte past the limit, so a huge file costs no
    // more than the limit.
    std::string text;
    char piece[4096];
    std::size_t got = 0;
    while (text.size() <= kMaxIniFileBytes && (got = std::fread(piece, 1, sizeof piece, f)) > 0) {
        text.append(piece, got);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    return parse_ini(text, path, out, error);
}

}  // namespace nym::net
