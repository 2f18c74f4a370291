// The parameter and table lists of the C interface, turned into what the
// protocol sends, and received values put into the callers' buffers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nym.h"
#include "protocol.h"
#include "status.h"
#include "tables.h"

namespace nym::net {

// A parameter as received, owned (the frame it came in is gone by the time
// the values are handed out).
struct ReceivedParameter {
    std::string name;
    std::string value;
};

// The name of an entry: name_length bytes, but never past its terminator.
std::string_view entry_name(const char *name, std::int32_t name_length);

// The entries of a parameter list up to its end entry, as views into the
// caller's storage. A null list is empty.
Status parameters_to_send(const ParameterEntry *list, std::vector<proto::Parameter> &out);

// What an entry whose handle is 0 means in a table list being sent.
enum class NoTable {
    refuse,  // a call: every listed table goes out, so 0 is a bad handle
    skip,    // a reply: "no table" (NymGetData gave 0 for one that did not arrive)
};

// The entries of a table list with their internal tables. A null list is empty.
Status tables_to_send(const TableEntry *list, std::vector<proto::TableHeader> &headers,
                      std::vector<const Table *> &tables, NoTable no_table = NoTable::refuse);

// Checks a list of parameters to receive before anything is sent: at most
// kMaxListEntries entries before its end entry, each with a name the
// protocol can carry and a buffer of value_length bytes (0 or more, and an
// address when more than 0). A null list is empty.
Status check_receive_list(const ParameterEntry *list);

// Copies received parameters into the buffers of list, matched by name
// (the first received one of that name): left-aligned, cut to value_length,
// blank-filled, no terminator. A parameter that did not arrive leaves its
// buffer unchanged.
Status fill_parameters(ParameterEntry *list, const std::vector<ReceivedParameter> &received);

// Copies the lines of from into to, each cut or blank-filled to to's width.
Status copy_lines_fitted(const Table &from, Table &to);

// "NAME(80x3) OTHER(8x0)" for trace lines.
std::string describe_tables(const std::vector<proto::TableHeader> &headers);

}  // namespace nym::net
