// nymcall: the parts of the caller and the limits they share.
//
// The caller is one pass from start to exit. Everything it builds (lists,
// copied texts, tables, the output registry and its streams) is
// program-lifetime storage that starts all zero and is never freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "nym.h"
#include "table_records.h"

// At most this many -E options and this many -T options in one run.
constexpr int kMaxListEntries = 64;
// Room of each list: its entries and the end entry behind them.
constexpr int kListRoom = kMaxListEntries + 1;
// Function names reach the library cut to this many characters.
constexpr std::size_t kFunctionNameMax = 30;
// A -T value longer than this is a format error.
constexpr std::size_t kTableOptionMax = 255;
// Input lines are read in pieces of at most kLineBufferSize - 1 characters.
constexpr std::size_t kLineBufferSize = 4000;

// Exit statuses of the process.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Results of scan_function_options.
enum ScanResult {
    kScanDone,          // every option taken
    kScanMissingValue,  // an option stands last without its value
    kScanTooMany,       // one -E or -T option more than kMaxListEntries
};

// Results of read_table_file and write_table_file.
enum FileResult {
    kFileDone,      // every line read or written
    kFileError,     // the stream failed; errno tells why
    kFileNoMemory,  // no memory for a line or a reader
};

// One line of output_registry: where one table goes after a successful call.
struct OutputEntry {
    FILE *stream;
    TableHandle table;
};

// The internal table "OUT" whose lines are OutputEntry records, created by
// the driver before the option scan.
extern TableHandle output_registry;

// Each -T option has at most two specs, so the registry never has more
// lines than this.
constexpr int kMaxOutputEntries = 2 * kMaxListEntries;
// The file name of registry line n at index n - 1, for messages; null for
// standard output. Kept here rather than in the registry's lines, which
// hold only what the library's table is meant to carry.
extern const char *output_file_names[kMaxOutputEntries];

// copy_text.cpp: a copy in newly allocated storage, or null when storage is
// exhausted.
char *copy_text(const char *text);

// messages.cpp: every message the caller writes on standard error.
extern "C" void report_error(const char *text);
[[noreturn]] void exit_format_error(const char *value);
[[noreturn]] void exit_no_memory();
// "<name>: <system text>\n", or only the system text for an empty name.
void report_file_error(const char *file_name, int error_number);
[[noreturn]] void exit_file_error(const char *file_name, int error_number);

// function_options.cpp: the scan for -F, -E and -T. On a stop (any result
// but kScanDone) stopped_at is set to the offending argument.
ScanResult scan_function_options(char **argv, char *function_name, ParameterEntry *exports,
                                 TableEntry *tables, const char **stopped_at);
void parse_export_option(const char *text, ParameterEntry *entry);

// table_option.cpp: one -T option; every failure ends the process.
void parse_table_option(const char *value, TableEntry *entry);

// table_files.cpp. Each gives a FileResult as an int, the shape in which
// the table-files benchmark takes a reader. A stream read only in part
// (kFileNoMemory) must stay open: its next read continues from there.
int read_table_file(TableHandle table, FILE *stream);
int write_table_file(FILE *stream, TableHandle table);
// output_tables.cpp
// Writes every registry entry, then flushes and closes the output streams.
// kExitSuccess when all of it succeeded, otherwise kExitFailure.
int write_output_tables();

// usage.cpp
void print_caller_usage();
void print_connection_help(FILE *stream);
