// Texts the programs must give byte for byte, written out here once so that
// every test that checks one compares with the same expectation (and not
// with the program's own constant, which would check nothing).
#pragma once

#include <string_view>

// The documentation text that nymfiler installs with ZQEL_WRITE_FILE.
inline constexpr std::string_view kExpectedWriteFileDocumentation =
    "allows binary files to be written or appended.\n"
    "\n"
    "IMPORTING\n"
    "  FILE           C(256)\n"
    "    file name\n"
    "  APPEND         C(1)                 (Default SPACE)\n"
    "    if APPEND is 'X' the internal table is appended to the file,\n"
    "    else it is written to the file.\n"
    "TABLES\n"
    "  FILEDATA       C(80)\n"
    "    internal table serves as input to the file\n";
