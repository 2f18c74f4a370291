// Puts a script's parameter values and table lines into a receiver's lists,
// the way a real receive fills them.
#pragma once

#include <vector>

#include "nym.h"
#include "script.h"

namespace nym::standin {

// Each listed parameter that the script names gets its value left-aligned in
// its buffer of value_length bytes, blank-filled or cut. The buffers of
// parameters the script does not name are left untouched.
void fill_parameters(ParameterEntry *list, const std::vector<ParameterData> &values);

// Each listed table gets a handle: a new table of the script's width (or the
// entry's declared width) holding the script's lines, or 0 when the script
// does not name it (no table arrived).
void deliver_tables(TableEntry *list, const std::vector<TableData> &tables);

// Each listed table that the script names is emptied and given the script's
// lines; the others keep theirs.
void replace_tables(TableEntry *list, const std::vector<TableData> &tables);

}  // namespace nym::standin
