/*
 * Turns ini text into sections of entries, stopping at the first fault. A file passes from
 * read_bounded_file to parse_ini, which feeds each line to parse_line; that has split_ini_line
 * sort it by shape, then applies the rules for names and duplicates. Line order matters, as an
 * entry joins the section opened last. Names and values are copied into strings, so the result
 * does not depend on the text it was parsed from.
 */
#include "ini.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "regular_file.h"

namespace nym::net {

// Folds only a to z, whatever the locale; other bytes must match exactly.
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

bool is_name_char(char c, bool section) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return true;
    // Section names may also hold dots and dashes, which keys may not.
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
    // Counts the line as it stands, with its blanks and comments: 1024 bytes pass, 1025 do not.
    if (line.size() > kMaxIniLineBytes) return "line too long";
    if (line.find('\0') != std::string_view::npos) return "NUL byte in line";
    const IniLine part = split_ini_line(line);
    switch (part.kind) {
        case IniLine::Kind::blank:
            return nullptr;
        case IniLine::Kind::other:
            return "expected KEY=value, [SECTION] or a comment";
        case IniLine::Kind::section:
            // Nothing may follow the bracket: "[A] ; note" does not end with ']' and fails here.
            if (!part.closed) return "section header without ']'";
            if (!is_name(part.name, true)) return "bad section name";
            // The lookup ignores case, so [net] after [NET] is a repeat.
            if (out.find(part.name) != nullptr) return "section given twice";
            out.sections.push_back({upper(part.name), number, {}});
            return nullptr;
        case IniLine::Kind::entry:
            break;
    }
    // "=x" ends here as well, its key being empty.
    if (!is_name(part.name, false)) return "bad key";
    if (out.sections.empty()) return "key outside a section";
    IniSection &section = out.sections.back();
    if (section.find(upper(part.name)) != nullptr) return "key given twice in this section";
    section.entries.push_back({upper(part.name), std::string(part.value), number});
    return nullptr;
}

}  // namespace

// The pointer leads into entries and is good only until that vector changes.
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
    // Starts afresh, so nothing from an earlier parse remains. After a fault, out holds the lines
    // before it.
    out = IniFile{std::string(file_name), {}};
    if (text.size() > kMaxIniFileBytes) {
        error = std::string(file_name) + ": file too large";
        return false;
    }
    error = for_each_line(text, file_name, [&](std::string_view line, int number) -> std::string {
        const char *fault = parse_line(line, number, out);
        // A std::string cannot be made from a null pointer, so no fault becomes the empty text
        // that lets for_each_line go on. With no fault at all, error ends up empty.
        return fault != nullptr ? fault : "";
    });
    return error.empty();
}

bool read_ini_file(const std::string &path, IniFile &out, std::string &error) {
    const FileText file = read_bounded_file(path, kMaxIniFileBytes);
    switch (file.fault) {
        case FileText::Fault::none:
        case FileText::Fault::too_large:  // parse_ini says so, as for a text
            break;
        case FileText::Fault::cannot_open:
            error = "cannot open " + path + ": " + std::strerror(file.error_number);
            return false;
        case FileText::Fault::not_regular:
            error = "cannot open " + path + ": " + kNotRegularFile;
            return false;
        case FileText::Fault::cannot_read:
            error = "cannot read " + path;
            return false;
    }
    // An oversized file arrives with its text still longer than kMaxIniFileBytes, which is what
    // makes parse_ini refuse it. The failures above return earlier and leave out untouched.
    return parse_ini(file.text, path, out, error);
}

FileText read_bounded_file(const std::string &path, std::size_t max_bytes) {
    FileText file;
    const RegularFile opened = open_regular_file(path);
    if (!opened.is_open()) {
        file.fault = opened.not_regular() ? FileText::Fault::not_regular : FileText::Fault::cannot_open;
        file.error_number = opened.error_number();
        return file;
    }
    char piece[4096];
    // Goes on at exactly max_bytes, since only another read tells whether the file ends there. The
    // text can thus pass the limit by at most one piece of 4096 bytes.
    while (file.text.size() <= max_bytes) {
        const ssize_t got = ::read(opened.fd(), piece, sizeof piece);
        // A signal interrupted the read before any byte came; try again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file.fault = FileText::Fault::cannot_read;
            file.error_number = errno;
            return file;
        }
        if (got == 0) break;
        file.text.append(piece, static_cast<std::size_t>(got));
    }
    if (file.text.size() > max_bytes) file.fault = FileText::Fault::too_large;
    return file;
}

// Returns a view into text, empty when it is all blanks. A CR is not a blank here.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

IniLine split_ini_line(std::string_view line) {
    IniLine part;
    part.text = trim(line);
    const std::string_view text = part.text;
    // Comments count only at the start of a line: in "KEY = a # b" the value is "a # b".
    if (text.empty() || text.front() == ';' || text.front() == '#') return part;
    if (text.front() == '[') {
        part.kind = IniLine::Kind::section;
        // The size check keeps size - 2 from wrapping. "[ A ]" gives the name "A"; "[]" is closed
        // with an empty name.
        part.closed = text.size() >= 2 && text.back() == ']';
        if (part.closed) part.name = trim(text.substr(1, text.size() - 2));
        return part;
    }
    // Splits at the first '=', so "A = b=c" gives "A" and "b=c". "A=" gives an empty value, which
    // is accepted.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        part.kind = IniLine::Kind::other;
        return part;
    }
    part.kind = IniLine::Kind::entry;
    part.name = trim(text.substr(0, eq));
    part.value = trim(text.substr(eq + 1));
    return part;
}

}  // namespace nym::net
