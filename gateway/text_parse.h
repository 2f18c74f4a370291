// Strict parsing of the small texts found in the gateway's configuration,
// users file and command line. Nothing here accepts a value with trailing
// garbage, a sign where none belongs, or a number out of range. Numbers,
// files, lines and trimming are the library's (strict_number.h, ini.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ini.h"
#include "strict_number.h"

namespace nym::gw {

// The shared strict readers, under the gateway's names as well.
using net::for_each_line;
using net::trim;
using nym::parse_number;

// Splits a list at commas and blanks; empty items are dropped.
std::vector<std::string> split_list(std::string_view text);

// Reads a whole file of at most max_bytes into text, a regular file only,
// without ever waiting on it. On failure gives "<path>: cannot open the
// <what>" (or read, or "the <what> is not a regular file", or "<what>
// larger than N bytes"); empty on success.
std::string read_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                            std::string &text);

// Reads the file at path as read_small_file does and gives parse(text,
// path), a variant of the result and an error text; or the reading's error.
template <class Result, class Parse>
Result parse_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                        Parse &&parse) {
    std::string text;
    std::string error = read_small_file(path, max_bytes, what, text);
    if (!error.empty()) return error;
    return parse(text, path);
}

// What a reader found in a file: the value of the lines without a fault,
// and every fault ("<file>:<line>: <fault>", or "<file>: <fault>" for the
// file as a whole). The value counts only when there is no fault.
template <class Value>
struct Checked {
    Value value{};
    std::vector<std::string> errors;
    bool ok() const { return errors.empty(); }
};

// The faults one file reports at most; a file with more gets one last
// line that counts the rest, so that a wrong file cannot flood the output.
inline constexpr std::size_t kMaxFaultsPerFile = 100;

// Like for_each_line, but goes on past a fault: each comes back as
// "<file_name>:<number>: <fault>", at most kMaxFaultsPerFile of them.
template <class Apply>
std::vector<std::string> faults_of_each_line(std::string_view text, std::string_view file_name,
                                             Apply &&apply) {
    std::vector<std::string> faults;
    std::size_t more = 0;
    for_each_line(text, file_name, [&](std::string_view line, int number) -> std::string {
        const std::string fault = apply(line, number);
        if (fault.empty()) return {};
        if (faults.size() < kMaxFaultsPerFile)
            faults.push_back(std::string(file_name) + ":" + std::to_string(number) + ": " + fault);
        else
            ++more;
        return {};
    });
    if (more > 0)
        faults.push_back(std::string(file_name) + ": " + std::to_string(more) + " more faults not shown");
    return faults;
}

// Reads the file at path as read_small_file does and gives check(text,
// path); a file that cannot be read gives that one fault.
template <class Value, class Check>
Checked<Value> check_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                                Check &&check) {
    std::string text;
    std::string error = read_small_file(path, max_bytes, what, text);
    if (!error.empty()) return {Value{}, {std::move(error)}};
    return check(text, path);
}

// The first fault of a check, or its value: what a reader that stops at the
// first fault gives.
template <class Result, class Value>
Result first_fault_or_value(Checked<Value> checked) {
    if (!checked.ok()) return std::move(checked.errors.front());
    return std::move(checked.value);
}

// Makes an outside text safe for one log line: bytes outside printable
// ASCII become \xNN, and the result is cut at max_bytes of input.
std::string printable(std::string_view text, std::size_t max_bytes = 300);

}  // namespace nym::gw
