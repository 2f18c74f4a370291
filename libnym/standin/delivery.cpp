/*
 * Copies scripted parameter values and table lines into lists that the receiver owns. The
 * functions walk a list up to its first entry with a null name, look that entry's name up in the
 * script's data and write fixed-width bytes with no terminating NUL. A null list is taken as
 * empty.
 */
#include "delivery.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tables.h"

namespace nym::standin {
namespace {

template <class Item>
const Item *find_by_name(const std::vector<Item> &items, const char *name) {
    for (const Item &item : items)
        if (item.name == name) return &item;
    return nullptr;
}

// Copies bytes into a field of size bytes, cut or blank-filled.
void put_blank_filled(char *field, std::size_t size, std::string_view bytes) {
    // With a size of 5, "abc" copies 3 bytes and leaves 2 blanks, while "abcdefg" copies 5 and
    // leaves none.
    const std::size_t n = std::min(size, bytes.size());
    if (n > 0) std::memcpy(field, bytes.data(), n);
    std::memset(field + n, ' ', size - n);
}

void append_lines(Table &table, const std::vector<std::string> &lines) {
    for (const std::string &bytes : lines) {
        char *line = table.append();
        if (line == nullptr) return;  // out of memory: the table stays short, as a real one would
        put_blank_filled(line, static_cast<std::size_t>(table.width()), bytes);
    }
}

}  // namespace

void fill_parameters(ParameterEntry *list, const std::vector<ParameterData> &values) {
    for (ParameterEntry *e = list; e != nullptr && e->name != nullptr; ++e) {
        const ParameterData *data = find_by_name(values, e->name);
        // A negative value_length would turn into a huge size in the cast below, so such an entry
        // is skipped.
        if (data == nullptr || e->value == nullptr || e->value_length < 1) continue;
        put_blank_filled(e->value, static_cast<std::size_t>(e->value_length), data->value);
    }
}

void deliver_tables(TableEntry *list, const std::vector<TableData> &tables) {
    for (TableEntry *e = list; e != nullptr && e->name != nullptr; ++e) {
        // Cleared before the lookup, so a handle left from an earlier call cannot pass for a table
        // that arrived.
        e->handle = 0;
        const TableData *data = find_by_name(tables, e->name);
        if (data == nullptr) continue;
        e->handle = table_create(e->name, data->width > 0 ? data->width : e->width);
        if (Table *table = table_find(e->handle)) append_lines(*table, data->lines);
    }
}

void replace_tables(TableEntry *list, const std::vector<TableData> &tables) {
    for (TableEntry *e = list; e != nullptr && e->name != nullptr; ++e) {
        const TableData *data = find_by_name(tables, e->name);
        Table *table = table_find(e->handle);
        if (data == nullptr || table == nullptr) continue;
        // Emptied in place, so the handle the receiver holds stays the same.
        table->clear();
        append_lines(*table, data->lines);
    }
}

}  // namespace nym::standin
