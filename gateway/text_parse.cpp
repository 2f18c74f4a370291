/*
 * Turns small outside texts into usable values: a bounded file read whole, a list split into
 * items, bytes made printable for a log line. The functions share no state. A read reports failure
 * only through its returned text, so parse_small_file and check_small_file take an empty string as
 * success.
 */
#include "text_parse.h"

#include <utility>

#include "regular_file.h"

namespace nym::gw {

std::string read_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                            std::string &text) {
    net::FileText file = net::read_bounded_file(path, max_bytes);
    switch (file.fault) {
        case net::FileText::Fault::none:
            // Only success touches text; after a failure the caller's string keeps what it had.
            text = std::move(file.text);
            return {};
        case net::FileText::Fault::cannot_open:
            return path + ": cannot open the " + std::string(what);
        case net::FileText::Fault::not_regular:
            return path + ": the " + std::string(what) + " is " + net::kNotRegularFile;
        case net::FileText::Fault::cannot_read:
            return path + ": cannot read the " + std::string(what);
        case net::FileText::Fault::too_large:
            break;
    }
    return path + ": " + std::string(what) + " larger than " + std::to_string(max_bytes) + " bytes";
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    std::string current;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!current.empty()) items.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is emptied before reuse. In "a,
            // b" the comma stores a, and the blank then finds nothing to store.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) items.push_back(std::move(current));
    return items;
}

std::string printable(std::string_view text, std::size_t max_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    const bool cut = text.size() > max_bytes;
    if (cut) text = text.substr(0, max_bytes);
    for (unsigned char c : text) {
        // The backslash is escaped too, so a literal \x1b in the input cannot pass for the byte
        // 0x1b.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    if (cut) out += "...";
    return out;
}

}  // namespace nym::gw
