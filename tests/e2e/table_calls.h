// What the calls of table_calls_test.cpp carry, and what its server
// (table_server.cpp) checks and answers: table i of a call is named "Ti",
// has shape(i) and the bytes of table_pattern under kCallSalt; the server
// answers with tables of the same names and shapes under kReplySalt.
#pragma once

#include <cstddef>
#include <string>

#include "support/table_pattern.h"

namespace table_calls {

// Parameters COUNT, the number of tables, and EMPTY: "1" when the call's
// tables are sent without lines. Raises kBadTable (the message says where)
// when a table is missing or differs in a byte.
inline constexpr const char *kFunction = "Z_TABLES";
inline constexpr const char *kBadTable = "Z_BAD_TABLE";
inline constexpr unsigned kCallSalt = 1;
inline constexpr unsigned kReplySalt = 2;
// The gateway's frame limit for these calls: a table of a few dozen KiB
// spans several chunks.
inline constexpr unsigned kFrameLimit = 16384;

inline std::string name(std::size_t table) {
    return "T" + std::to_string(table);
}

// Small tables, and a few that span several chunks or whose lines are
// wider than a chunk.
inline table_pattern::Shape shape(std::size_t table) {
    if (table == 4 || table == 5 || table == 250) return {80, 600};
    if (table == 10 || table == 11 || table == 43) return {kFrameLimit + 3000, 2};
    return table_pattern::small_shape(table);
}

}  // namespace table_calls
