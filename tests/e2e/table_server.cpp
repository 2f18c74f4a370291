// The server of table_calls_test.cpp: offers Z_TABLES (table_calls.h),
// which checks every byte of the tables of the call and answers with
// tables of its own of the same names and shapes. Serves one session after
// another, as nymfiler does, until registering fails.
//
//   nym-test-table-server -D DESTINATION
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nym.h"
#include "table_calls.h"

namespace {

// Line numbers start at 1 and the loop ends at the first null line. Lines are joined without
// separators, each at the table's full width, so three lines of width 8 give 24 bytes.
std::string table_bytes(TableHandle table) {
    std::string bytes;
    for (int32_t line = 1; const void *text = ItGetLine(table, line); ++line)
        bytes.append(static_cast<const char *>(text), static_cast<std::size_t>(ItLeng(table)));
    return bytes;
}

// Receives in two steps: the parameters first, because COUNT decides how many table entries the
// second NymGetData must offer. Nothing is sent until every table has passed its check.
int32_t serve_tables(ConnectionHandle handle) {
    // The offered length is one less than the buffer, so a zero byte always remains for strtoul to
    // stop at.
    char count_text[16] = "";
    char empty_text[2] = "0";
    ParameterEntry importing[] = {{"COUNT", 5, NYM_TYPE_CHAR, sizeof count_text - 1, count_text},
                                  {"EMPTY", 5, NYM_TYPE_CHAR, 1, empty_text},
                                  {nullptr, 0, 0, 0, nullptr}};
    if (NymGetData(handle, importing, nullptr) != 0) return 1;
    const std::size_t count = std::strtoul(count_text, nullptr, 10);
    // Checked before anything is sized by it: 4096 passes, 4097 is refused. Text without digits
    // reads as 0 and leaves only the closing entry.
    if (count > 4096) return NymRaise(handle, table_calls::kBadTable, "COUNT is over 4096");
    std::vector<std::string> names;
    // All names are in place before the entries below take their c_str(), since a growing vector
    // may move its strings and leave those pointers dangling.
    for (std::size_t i = 0; i < count; ++i) names.push_back(table_calls::name(i));
    std::vector<TableEntry> tables;
    for (std::size_t i = 0; i < count; ++i) {
        tables.push_back({names[i].c_str(), static_cast<int32_t>(names[i].size()), NYM_TYPE_CHAR,
                          static_cast<int32_t>(table_calls::shape(i).width), 0, 0, nullptr});
    }
    tables.push_back({nullptr, 0, 0, 0, 0, 0, nullptr});
    if (NymGetData(handle, nullptr, tables.data()) != 0) return 1;

    for (std::size_t i = 0; i < count; ++i) {
        const auto shape = table_calls::shape(i);
        std::string fault;
        // Entries start with handle 0, so a handle still 0 here marks a table that was not
        // delivered. This test must come before those that use the handle.
        if (tables[i].handle == 0) {
            fault = names[i] + " did not come";
        } else if (ItLeng(tables[i].handle) != static_cast<int32_t>(shape.width)) {
            fault = names[i] + " has width " + std::to_string(ItLeng(tables[i].handle));
        } else if (empty_text[0] == '1') {
            if (ItCount(tables[i].handle) != 0) fault = names[i] + " is not empty";
        } else {
            fault = table_pattern::first_difference(table_bytes(tables[i].handle), i, shape,
                                                    table_calls::kCallSalt);
        }
        if (!fault.empty()) return NymRaise(handle, table_calls::kBadTable, fault.c_str());
    }

    // The copy keeps names, widths and the closing entry; each handle is then replaced by a new
    // table's. Lines are filled in even when EMPTY is 1.
    std::vector<TableEntry> reply(tables);
    for (std::size_t i = 0; i < count; ++i) {
        const auto shape = table_calls::shape(i);
        reply[i].handle = ItCreate(names[i].c_str(), static_cast<int32_t>(shape.width), 0, 0);
        if (reply[i].handle == 0) return 1;
        for (std::uint32_t line = 0; line < shape.lines; ++line) {
            char *out = static_cast<char *>(ItAppLine(reply[i].handle));
            if (out == nullptr) return 1;
            table_pattern::fill_line(out, i, shape.width, line, table_calls::kReplySalt);
        }
    }
    // The result is kept so that the reply tables can be destroyed after the send has used them.
    const int32_t sent = NymSendData(handle, nullptr, reply.data());
    for (std::size_t i = 0; i < count; ++i) ItDestroy(reply[i].handle);
    return sent;
}

void report(const char *what) {
    ErrorInfo info;
    NymLastError(&info);
    std::fprintf(stderr, "%s failed: %s (%s)\n", what, info.message, info.key);
}

}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    if (NymInstallFunction(table_calls::kFunction, serve_tables, "Checks and answers tables") != 0) {
        report("NymInstallFunction");
        return 1;
    }
    for (;;) {
        const ConnectionHandle handle = NymAccept(argv);
        if (handle == 0) {
            report("NymAccept");
            return 1;
        }
        // A nonzero result, whatever its cause, ends only this session; the outer loop then
        // accepts the next one.
        while (NymDispatch(handle) == 0) {
        }
        NymClose(handle);
    }
}
