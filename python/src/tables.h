// Tables for Python: Table owns an internal table of the library (freed
// when the object goes), CallTable reads a table that a served call brought
// (the library's, valid until the handler returns).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "nym.h"

namespace nym::python {

namespace py = pybind11;

// Copies text into a line of width bytes: cut at the width, blank-filled
// after a shorter text. text is bytes, str (as UTF-8, cut at a character
// boundary) or any contiguous buffer of bytes.
void fill_line(char *line, std::int32_t width, const py::handle &text);

class Table {
public:
    Table(std::int32_t width, const std::string &name);
    ~Table();
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    TableHandle handle() const { return handle_; }
    std::int32_t width() const { return width_; }
    const std::string &name() const { return name_; }
    std::int32_t size() const;

    void append(const py::handle &line);
    // lines: any iterable of lines, but not one str or bytes-like object.
    void extend(const py::handle &lines);
    // Appends data cut into lines of the width; a last piece shorter than
    // the width is blank-filled.
    void append_bytes(const py::buffer &data);
    // Line index (0-based, negative from the end) as a memoryview of the
    // library's storage. The view keeps the table alive; while any view of a
    // table lives, a call may not replace its lines.
    py::memoryview line(const std::shared_ptr<Table> &self, std::int64_t index);
    // Fills line index with text as append() fills a new line.
    void set_line(std::int64_t index, const py::handle &text);
    // All lines in one bytes object.
    py::bytes to_bytes() const;

    // A call uses the table: no other thread may change it meanwhile, and a
    // table with live line views may not receive lines (they would be freed).
    void begin_use(bool receives);
    void end_use() { busy_ = false; }
    void view_made() { ++views_; }
    void view_gone() { --views_; }

private:
    void check_free() const;
    char *line_at(std::int64_t index) const;

    TableHandle handle_ = 0;
    std::int32_t width_ = 0;
    std::string name_;
    bool busy_ = false;
    std::int64_t views_ = 0;
};

// One line of a Table, exported to memoryview.
struct LineView {
    LineView(std::shared_ptr<Table> owner, char *data);
    ~LineView();
    LineView(const LineView &) = delete;
    LineView &operator=(const LineView &) = delete;

    std::shared_ptr<Table> table;
    char *data;
};

// Whether the handler of a served call is still running.
struct CallScope {
    bool open = true;
};

class CallTable {
public:
    CallTable(TableHandle handle, std::string name, std::shared_ptr<CallScope> scope);

    TableHandle handle() const;
    const std::string &name() const { return name_; }
    std::int32_t width() const;
    std::int32_t size() const;
    py::bytes line(std::int64_t index) const;
    py::bytes to_bytes() const;
    // A Table of its own with the same lines.
    std::shared_ptr<Table> copy() const;

private:
    void check_open() const;

    TableHandle handle_;
    std::string name_;
    std::shared_ptr<CallScope> scope_;
};

void bind_tables(py::module_ &module);

}  // namespace nym::python
