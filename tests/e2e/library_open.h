// Opening a connection through the real library, as a program given
// "-d DESTINATION" does, for tests that are callers themselves.
#pragma once

#include <string>

#include "nym.h"

// Reads the destination from the ini file at ini_path (NYM_INI is set for
// the open only). 0 when the library refuses; its last error says why.
ConnectionHandle open_destination(const std::string &ini_path, const std::string &destination);
