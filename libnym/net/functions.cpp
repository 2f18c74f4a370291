/*
 * Keeps the process-wide list of callable entries and builds the two-table reply that documents
 * them. Both install_function overloads fill an entry and hand it to install, which checks it,
 * freezes it in a shared object and, under one mutex, replaces or appends it. Readers copy shared
 * pointers under that mutex and use them after releasing it, so a replaced entry lives on while a
 * reader holds it. answer_docs_call looks up the requested name, sizes and fills its tables from a
 * snapshot of the list, then sends them.
 */
#include "functions.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "errors.h"
#include "protocol.h"
#include "server.h"

namespace nym::net {
namespace {

using FunctionList = std::vector<std::shared_ptr<const InstalledFunction>>;

// Guards the list; the entries themselves are immutable.
std::mutex g_functions_mutex;

// Never destroyed, as a thread may dispatch while the process exits.
FunctionList &installed() {
    // Hands out the shared list itself, so callers hold g_functions_mutex for as long as they use
    // the reference.
    static auto *all = new FunctionList;
    return *all;
}

// A copy of the list, for walking it without holding the lock.
FunctionList installed_now() {
    const std::lock_guard lock(g_functions_mutex);
    return installed();
}

// Gives views into text, which must outlive them. "a\n\nb" yields "a", "" and "b"; a final line
// break adds no empty line, so "a\n" yields only "a".
std::vector<std::string_view> documentation_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    // One empty line at least, so that a function without documentation still gets its row.
    if (lines.empty()) lines.push_back({});
    return lines;
}

// Cuts the name at kDocsNameWidth but does not check text: it must fit in the table width less
// that field, which functions_table_width ensures when given the same list.
bool append_padded(Table &table, std::string_view name, std::string_view text) {
    char *line = table.append();
    if (line == nullptr) return false;
    const auto width = static_cast<std::size_t>(table.width());
    std::memset(line, ' ', width);
    std::memcpy(line, name.data(), name.size() < kDocsNameWidth ? name.size() : kDocsNameWidth);
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(line + kDocsNameWidth, text.data(), text.size());
    return true;
}

// Every installed function, one line per line of its documentation.
bool fill_functions_table(Table &table, const FunctionList &all) {
    for (const auto &f : all) {
        for (std::string_view text : documentation_lines(f->documentation)) {
            if (!append_padded(table, f->name, text)) return false;
        }
    }
    return true;
}

// Starts from 1, so the text field is never of zero width. A longest line of 12 bytes gives 30 +
// 12 = 42.
std::size_t functions_table_width(const FunctionList &all) {
    std::size_t longest = 1;
    for (const auto &f : all) {
        for (std::string_view text : documentation_lines(f->documentation)) {
            longest = text.size() > longest ? text.size() : longest;
        }
    }
    return kDocsNameWidth + longest;
}

// The documentation of one function, a byte per line, so that it reads back
// exactly.
bool fill_documentation_table(Table &table, const InstalledFunction &f) {
    // Line breaks become rows too: "ab\n" makes three rows, and an empty text makes none.
    for (char c : f.documentation) {
        char *line = table.append();
        if (line == nullptr) return false;
        *line = c;
    }
    return true;
}

Status install(InstalledFunction entry, const char *name, bool has_handler, const char *documentation) {
    if (name == nullptr || *name == '\0') return Status::fail(key::argument, "no function name");
    if (!has_handler) return Status::fail(key::argument, std::string("no handler for function ") + name);
    const std::string_view n(name);
    if (n.size() > proto::kMaxNameBytes) return Status::fail(key::argument, "function name too long");
    if (n == proto::kDocsFunction)
        return Status::fail(key::argument, std::string(name) + " is answered by the library");
    // Null counts as no documentation; a string_view cannot be built from a null pointer.
    const std::string_view doc = documentation != nullptr ? documentation : "";
    if (doc.size() > kMaxDocumentationBytes) {
        return Status::fail(key::argument, std::string("documentation of ") + name + " too long");
    }
    entry.name = n;
    entry.documentation = doc;
    // Built before the lock is taken, to keep the locked part short. n views the caller's name, so
    // it survives the move of entry.
    auto made = std::make_shared<const InstalledFunction>(std::move(entry));
    const std::lock_guard lock(g_functions_mutex);
    for (auto &f : installed()) {
        // The match is exact, case included. Replacing in place keeps the function's position in
        // the list.
        if (f->name == n) {
            f = std::move(made);
            return {};
        }
    }
    installed().push_back(std::move(made));
    return {};
}

}  // namespace

Status install_function(const char *name, FunctionHandler handler, const char *documentation) {
    InstalledFunction entry;
    entry.handler = handler;
    return install(std::move(entry), name, handler != nullptr, documentation);
}

// handler stays null in the entry, which is how InstalledFunction::call knows to use
// context_handler. Only the context pointer is stored, so its target must outlive every call,
// including one by a thread that found the entry before it was replaced.
Status install_function(const char *name, FunctionHandlerContext handler, void *context,
                        const char *documentation) {
    InstalledFunction entry;
    entry.context_handler = handler;
    entry.context = context;
    return install(std::move(entry), name, handler != nullptr, documentation);
}

std::shared_ptr<const InstalledFunction> find_function(std::string_view name) {
    const std::lock_guard lock(g_functions_mutex);
    for (const auto &f : installed()) {
        if (f->name == name) return f;
    }
    return nullptr;
}

Status answer_docs_call(ServerConnection &c) {
    const ReceivedParameter *wanted = nullptr;
    for (const ReceivedParameter &p : c.call.parameters) {
        // The first parameter of that name wins; repeats are ignored.
        if (p.name == proto::kDocsFunctionParameter && wanted == nullptr) wanted = &p;
    }
    std::shared_ptr<const InstalledFunction> one;
    if (wanted != nullptr) {
        std::string_view name = wanted->value;
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        // A value of blanks only is empty by now and finds nothing, since install refuses empty
        // names.
        one = find_function(name);
        if (one == nullptr) {
            return send_reply(c, {}, {},
                              {proto::Outcome::system_exception, proto::kFunctionNotFound,
                               "function " + std::string(name) + " is not installed"});
        }
    }
    // The same snapshot gives the width and the rows; a longer text installed in between could
    // otherwise overrun a line.
    const FunctionList all = installed_now();
    Table functions(std::string(proto::kDocsFunctionsTable),
                    static_cast<std::int32_t>(functions_table_width(all)));
    Table documentation(std::string(proto::kDocsDocumentationTable), 1);
    if (!fill_functions_table(functions, all) ||
        (one != nullptr && !fill_documentation_table(documentation, *one))) {
        return send_reply(c, {}, {},
                          {proto::Outcome::failure, key::memory, "no memory for the documentation"});
    }
    proto::ReplyHead head;
    // The heads follow the order of the table pointers passed to send_reply, and are made after
    // filling so that the line counts are final. With no function named, the second table goes out
    // with no lines.
    head.tables.push_back(
        {proto::kDocsFunctionsTable, 0, static_cast<std::uint32_t>(functions.width()), functions.size()});
    head.tables.push_back({proto::kDocsDocumentationTable, 0, 1, documentation.size()});
    return send_reply(c, head, {&functions, &documentation}, {});
}

}  // namespace nym::net
