// The records of a received table into the open file, through the record
// writer that nymcall uses too.
#include "table_records.h"
#include "write_file.h"

int error_line = 0;

int write_table_lines(std::FILE *stream, TableHandle table) {
    if (write_table_records(stream, table)) return 0;
    error_line = kWriteFailureLine;
    return 1;
}
