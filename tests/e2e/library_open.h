// Opening a connection through the real library, as a program given
// "-d DESTINATION" does, and calling nymfiler's ZQEL_WRITE_FILE on it, for
// tests that are callers themselves.
#pragma once

#include <string>
#include <vector>

#include "nym.h"

// Reads the destination from the ini file at ini_path (NYM_INI is set for
// the open only). 0 when the library refuses; its last error says why.
ConnectionHandle open_destination(const std::string &ini_path, const std::string &destination);
// The same with the connection options given ("-3", "-d", NAME, "-u", ...).
ConnectionHandle open_with_options(const std::string &ini_path, std::vector<std::string> args);

// Calls ZQEL_WRITE_FILE with FILE = file (every byte of it, NUL bytes
// included) and table as FILEDATA of width; gives NymCallReceive's result.
// table is then the handle that the FILEDATA entry holds after the call.
int32_t call_write_file(ConnectionHandle connection, std::string file, TableHandle &table, int32_t width);
