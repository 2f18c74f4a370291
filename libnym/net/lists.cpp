/*
 * Walks the caller's arrays up to the first entry with a null name, and copies lines between
 * tables. On the way out, names and values become views into the caller's storage and tables
 * become borrowed pointers, so the list and its tables must stay in place until the frames are
 * written. On the way back, received values are copied into the buffers the entries point to. An
 * output vector or buffer may be partly filled when a Status reports failure.
 */
#include "lists.h"

#include <cstring>

#include "errors.h"

namespace nym::net {
namespace {

// The loops look for the end entry before they test the index, so 4096 named entries followed by
// an end entry pass, while a named entry at index 4096 fails.
Status list_too_long() {
    return Status::fail(key::argument, "a list has more than " + std::to_string(proto::kMaxListEntries) +
                                           " entries or no end entry");
}

}  // namespace

// A negative length means the whole string: "ABC" gives "AB" for 2, and "ABC" for 9 or -1. The
// terminator is searched for first, so name must be non-null and terminated even when a length is
// given.
std::string_view entry_name(const char *name, std::int32_t name_length) {
    const std::size_t terminated = std::strlen(name);
    if (name_length < 0 || static_cast<std::size_t>(name_length) > terminated) return {name, terminated};
    return {name, static_cast<std::size_t>(name_length)};
}

Status parameters_to_send(const ParameterEntry *list, std::vector<proto::Parameter> &out) {
    out.clear();
    for (std::size_t i = 0; list != nullptr && list[i].name != nullptr; ++i) {
        if (i == proto::kMaxListEntries) return list_too_long();
        const ParameterEntry &e = list[i];
        const std::string_view name = entry_name(e.name, e.name_length);
        // A null value with length 0 passes and is sent as an empty value. Refusing negative
        // lengths here keeps the cast to size_t below from turning -1 into a huge size.
        if (e.value_length < 0 || (e.value == nullptr && e.value_length > 0)) {
            return Status::fail(key::argument, "parameter " + std::string(name) + " has no value of length " +
                                                   std::to_string(e.value_length));
        }
        out.push_back({name, static_cast<std::uint32_t>(e.type),
                       std::string_view(e.value, static_cast<std::size_t>(e.value_length))});
    }
    return {};
}

// headers[k] and tables[k] describe the same table, so both must grow together. The line count is
// taken now; lines added to a table before its data goes out would no longer match its header.
Status tables_to_send(const TableEntry *list, std::vector<proto::TableHeader> &headers,
                      std::vector<const Table *> &tables, NoTable no_table) {
    headers.clear();
    tables.clear();
    for (std::size_t i = 0; list != nullptr && list[i].name != nullptr; ++i) {
        if (i == proto::kMaxListEntries) return list_too_long();
        const TableEntry &e = list[i];
        // A skipped entry takes no place in the output: handles 7, 0, 9 give two headers, and the
        // third entry gets index 1. It still counts towards the list limit.
        if (e.handle == 0 && no_table == NoTable::skip) continue;
        const std::string_view name = entry_name(e.name, e.name_length);
        const Table *table = table_find(e.handle);
        if (table == nullptr) {
            return Status::fail(
                key::argument,
                "table " + std::string(name) + ": no internal table with handle " + std::to_string(e.handle));
        }
        // The top bit of the type is the protocol's, never the user's.
        headers.push_back({name, static_cast<std::uint32_t>(e.type) & proto::kTableTypeMask,
                           static_cast<std::uint32_t>(table->width()), table->size()});
        tables.push_back(table);
    }
    return {};
}

Status check_receive_list(const ParameterEntry *list) {
    for (std::size_t i = 0; list != nullptr && list[i].name != nullptr; ++i) {
        if (i == proto::kMaxListEntries) return list_too_long();
        const ParameterEntry &e = list[i];
        const std::string_view name = entry_name(e.name, e.name_length);
        if (name.size() > proto::kMaxNameBytes) {
            return Status::fail(key::argument, "parameter to receive " + std::string(name.substr(0, 32)) +
                                                   "... has a name longer than " +
                                                   std::to_string(proto::kMaxNameBytes) + " bytes");
        }
        if (e.value_length < 0 || (e.value == nullptr && e.value_length > 0)) {
            return Status::fail(key::argument, "parameter to receive " + std::string(name) +
                                                   " has no buffer of length " +
                                                   std::to_string(e.value_length));
        }
    }
    return {};
}

// Entries are handled one at a time, so buffers before a faulty entry are already overwritten when
// this fails. Two entries with the same name both get the value.
Status fill_parameters(ParameterEntry *list, const std::vector<ReceivedParameter> &received) {
    for (std::size_t i = 0; list != nullptr && list[i].name != nullptr; ++i) {
        if (i == proto::kMaxListEntries) return list_too_long();
        ParameterEntry &e = list[i];
        const std::string_view name = entry_name(e.name, e.name_length);
        if (e.value_length < 0 || (e.value == nullptr && e.value_length > 0)) {
            return Status::fail(key::argument, "parameter " + std::string(name) +
                                                   " has no buffer of length " +
                                                   std::to_string(e.value_length));
        }
        for (const ReceivedParameter &r : received) {
            if (r.name != name) continue;
            const auto size = static_cast<std::size_t>(e.value_length);
            // With a value_length of 8, "ABC" gives 3 bytes and 5 blanks, and a 10-byte value
            // gives its first 8 bytes.
            const std::size_t n = r.value.size() < size ? r.value.size() : size;
            // The buffer may be null when its length is 0, and memcpy must not be given a null
            // pointer even for 0 bytes.
            if (n > 0) std::memcpy(e.value, r.value.data(), n);
            if (size > n) std::memset(e.value + n, ' ', size - n);
            break;
        }
    }
    return {};
}

// Lines are appended after those already in to, and the ones copied before a failure stay there.
Status copy_lines_fitted(const Table &from, Table &to) {
    const auto from_width = static_cast<std::size_t>(from.width());
    const auto to_width = static_cast<std::size_t>(to.width());
    const std::size_t n = from_width < to_width ? from_width : to_width;
    bool ok = true;
    from.for_each_run([&](const char *data, std::size_t lines) {
        // The return below leaves only the lambda, so ok makes any later run copy nothing after a
        // failed append.
        for (std::size_t i = 0; ok && i < lines; ++i) {
            char *line = to.append();
            if (line == nullptr) {
                ok = false;
                return;
            }
            std::memcpy(line, data + i * from_width, n);
            if (to_width > n) std::memset(line + n, ' ', to_width - n);
        }
    });
    if (ok) return {};
    return Status::fail(key::memory, "no memory for the lines of table " + to.name());
}

std::string describe_tables(const std::vector<proto::TableHeader> &headers) {
    std::string text;
    for (const proto::TableHeader &h : headers) {
        if (!text.empty()) text += ' ';
        text += std::string(h.name) + "(" + std::to_string(h.width) + "x" + std::to_string(h.lines) + ")";
    }
    // Each header adds at least its parentheses and numbers, so the text is empty only when there
    // are no headers.
    return text.empty() ? "none" : text;
}

}  // namespace nym::net
