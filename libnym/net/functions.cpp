#include "functions.h"

#include <cstring>
#include <vector>

#include "errors.h"
#include "protocol.h"
#include "server.h"

namespace nym::net {
namespace {

std::vector<InstalledFunction> &installed() {
    static std::vector<InstalledFunction> all;
    return all;
}

std::vector<std::string_view> documentation_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (lines.empty()) lines.push_back({});
    return lines;
}

bool append_padded(Table &table, std::string_view name, std::string_view text) {
    char *line = table.append();
    if (line == nullptr) return false;
    const auto width = static_cast<std::size_t>(table.width());
    std::memset(line, ' ', width);
    std::memcpy(line, name.data(), name.size() < kDocsNameWidth ? name.size() : kDocsNameWidth);
    if (!text.empty()) std::memcpy(line + kDocsNameWidth, text.data(), text.size());
    return true;
}

// Every installed function, one line per line of its documentation.
bool fill_functions_table(Table &table) {
    for (const InstalledFunction &f : installed()) {
        for (std::string_view text : documentation_lines(f.documentation)) {
            if (!append_padded(table, f.name, text)) return false;
        }
    }
    return true;
}

std::size_t functions_table_width() {
    std::size_t longest = 1;
    for (const InstalledFunction &f : installed()) {
        for (std::string_view text : documentation_lines(f.documentation)) {
            longest = text.size() > longest ? text.size() : longest;
        }
    }
    return kDocsNameWidth + longest;
}

// The documentation of one function, a byte per line, so that it reads back
// exactly.
bool fill_documentation_table(Table &table, const InstalledFunction &f) {
    for (char c : f.documentation) {
        char *line = table.append();
        if (line == nullptr) return false;
        *line = c;
    }
    return true;
}

}  // namespace

Status install_function(const char *name, FunctionHandler handler, const char *documentation) {
    if (name == nullptr || *name == '\0') return Status::fail(key::argument, "no function name");
    if (handler == nullptr)
        return Status::fail(key::argument, std::string("no handler for function ") + name);
    const std::string_view n(name);
    if (n.size() > proto::kMaxNameBytes) return Status::fail(key::argument, "function name too long");
    if (n == proto::kDocsFunction)
        return Status::fail(key::argument, std::string(name) + " is answered by the library");
    const std::string_view doc = documentation != nullptr ? documentation : "";
    if (doc.size() > kMaxDocumentationBytes) {
        return Status::fail(key::argument, std::string("documentation of ") + name + " too long");
    }
    for (InstalledFunction &f : installed()) {
        if (f.name == n) {
            f.handler = handler;
            f.documentation = doc;
            return {};
        }
    }
    installed().push_back({std::string(n), handler, std::string(doc)});
    return {};
}

const InstalledFunction *find_function(std::string_view name) {
    for (const InstalledFunction &f : installed()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

Status answer_docs_call(ServerConnection &c) {
    const ReceivedParameter *wanted = nullptr;
    for (const ReceivedParameter &p : c.call.parameters) {
        if (p.name == proto::kDocsFunctionParameter && wanted == nullptr) wanted = &p;
    }
    const InstalledFunction *one = nullptr;
    if (wanted != nullptr) {
        std::string_view name = wanted->value;
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        one = find_function(name);
        if (one == nullptr) {
            return send_reply(c, {}, {},
                              {proto::Outcome::system_exception, proto::kFunctionNotFound,
                               "function " + std::string(name) + " is not installed"});
        }
    }
    Table functions(std::string(proto::kDocsFunctionsTable),
                    static_cast<std::int32_t>(functions_table_width()));
    Table documentation(std::string(proto::kDocsDocumentationTable), 1);
    if (!fill_functions_table(functions) ||
        (one != nullptr && !fill_documentation_table(documentation, *one))) {
        return send_reply(c, {}, {},
                          {proto::Outcome::failure, key::memory, "no memory for the documentation"});
    }
    proto::ReplyHead head;
    head.tables.push_back(
        {proto::kDocsFunctionsTable, 0, static_cast<std::uint32_t>(functions.width()), functions.size()});
    head.tables.push_back({proto::kDocsDocumentationTable, 0, 1, documentation.size()});
    return send_reply(c, head, {&functions, &documentation}, {});
}

}  // namespace nym::net
