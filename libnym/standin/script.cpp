/*
 * Turns the script's text into lists of steps, one list per operation. parse_script splits the
 * text into lines and goes by the indent: a line at the margin becomes a new step through
 * parse_step_line, and an indented one adds data to the latest step through parse_data_line. A
 * Cursor carries the position along the line. The parsers hand a reason string upwards, empty for
 * success, and the first one that is not empty stops the parse.
 */
#include "script.h"

#include <charconv>

#include "text.h"

namespace nym::standin {
namespace {

// The order must match enum Operation, since names and operations are turned into each other by
// index.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "NymOpen",     "NymCallReceive", "NymClose",    "NymAccept", "NymInstallFunction",
    "NymDispatch", "NymGetData",     "NymSendData", "NymAbort",
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A position in one line of the script, with the readers of its pieces.
// Every reader gives an empty string on success, otherwise the reason.
struct Cursor {
    std::string_view line;
    std::size_t pos = 0;

    void skip_blanks() {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
    }
    // Also moves pos to the next piece, which callers rely on before they read a word or a number.
    bool at_end() {
        skip_blanks();
        return pos >= line.size();
    }
    // With stop_at_equals, result=5 gives "result" and leaves pos on the equals sign; without it
    // the word runs to the next blank.
    std::string_view bare_word(bool stop_at_equals) {
        const std::size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos]) && !(stop_at_equals && line[pos] == '=')) ++pos;
        return line.substr(start, pos - start);
    }
    std::string text(std::string &out) {
        if (pos < line.size() && line[pos] == '"') return unquote(line, pos, out);
        return "a quoted text is missing";
    }
    // A bare name ends at the first blank, so a name that contains blanks has to be quoted.
    std::string name(std::string &out) {
        skip_blanks();
        if (pos < line.size() && line[pos] == '"') return unquote(line, pos, out);
        out = bare_word(false);
        return out.empty() ? "a name is missing" : std::string();
    }
    std::string number(std::int32_t &out) {
        const std::string_view digits = bare_word(false);
        const char *first = digits.data();
        const char *last = first + digits.size();
        const auto [end, ec] = std::from_chars(first, last, out);
        // The number must fill the whole word: 12x stops at the x and 2147483648 is out of range,
        // so both are refused. The word is empty when a blank follows the equals sign, which is
        // refused too.
        if (digits.empty() || ec != std::errc() || end != last)
            return "'" + std::string(digits) + "' is not a 32-bit number";
        return {};
    }
};

std::optional<Operation> find_operation(std::string_view name) {
    for (std::size_t i = 0; i < kOperationCount; ++i)
        if (kOperationNames[i] == name) return static_cast<Operation>(i);
    return std::nullopt;
}

// Stores one key=value word of a step line into step. Words given twice
// are refused by the caller.
std::string set_word(Operation op, std::string_view key, Cursor &cursor, Step &step) {
    const bool quoted = cursor.pos < cursor.line.size() && cursor.line[cursor.pos] == '"';
    auto text_into = [&](std::string &slot) -> std::string {
        if (!quoted) return std::string(key) + " needs a quoted text";
        return cursor.text(slot);
    };
    if (key == "result") {
        // Checked here and again under call, because the two words may come in either order.
        if (step.call) return "call and result exclude each other";
        if (quoted) return "result needs a number";
        return cursor.number(step.result.emplace());
    }
    if (key == "exception") {
        if (op != Operation::call_receive) return "exception is taken by NymCallReceive only";
        return text_into(step.exception.emplace());
    }
    if (key == "call") {
        if (op != Operation::dispatch) return "call is taken by NymDispatch only";
        if (step.result) return "call and result exclude each other";
        return text_into(step.call.emplace());
    }
    if (key == "handler") return text_into(step.error_handler.emplace());
    // The error words differ only in the member they fill, so a member pointer picks it and the
    // code below serves all four.
    std::string ErrorRecord::*field = key == "key"        ? &ErrorRecord::key
                                      : key == "status"   ? &ErrorRecord::status
                                      : key == "message"  ? &ErrorRecord::message
                                      : key == "internal" ? &ErrorRecord::internal
                                                          : nullptr;
    if (field == nullptr) return "unknown word '" + std::string(key) + "'";
    // The first error word creates the record and later ones fill the same record; fields that are
    // not named stay empty.
    if (!step.error) step.error.emplace();
    return text_into(*step.error.*field);
}

std::string parse_step_line(Cursor &cursor, Operation &op, Step &step) {
    const std::string_view name = cursor.bare_word(false);
    const std::optional<Operation> found = find_operation(name);
    if (!found) return "unknown operation '" + std::string(name) + "'";
    // Set before the words are read, since set_word accepts exception and call for one operation
    // each. The caller also keeps it for the data lines below the step.
    op = *found;
    std::vector<std::string_view> seen;
    while (!cursor.at_end()) {
        const std::string_view key = cursor.bare_word(true);
        if (cursor.pos >= cursor.line.size() || cursor.line[cursor.pos] != '=')
            return "'" + std::string(key) + "' is not a key=value word";
        for (std::string_view earlier : seen)
            if (earlier == key) return std::string(key) + " given twice";
        seen.push_back(key);
        ++cursor.pos;
        if (std::string reason = set_word(op, key, cursor, step); !reason.empty()) return reason;
        // Refuses key="A"status="B", where two words run together.
        if (cursor.pos < cursor.line.size() && !is_blank(cursor.line[cursor.pos]))
            return "a blank must follow the value of " + std::string(key);
    }
    return {};
}

// The pointer holds only until step.tables grows.
TableData *find_table(Step &step, std::string_view name) {
    for (TableData &table : step.tables)
        if (table.name == name) return &table;
    return nullptr;
}

// A `param`, `table` or `line` line below a step.
std::string parse_data_line(Cursor &cursor, Operation op, Step &step) {
    // A dispatch step takes data only when it names a call, since otherwise no handler runs that
    // could fetch it.
    const bool delivers = op == Operation::call_receive || (op == Operation::dispatch && step.call);
    const std::string_view kind = cursor.bare_word(false);
    if (kind != "param" && kind != "table" && kind != "line")
        return "unknown line '" + std::string(kind) + "' (param, table or line)";
    if (!delivers) return std::string(kind) + " lines belong under NymCallReceive or NymDispatch call=";
    std::string name;
    if (std::string reason = cursor.name(name); !reason.empty()) return reason;
    if (kind == "table") {
        if (find_table(step, name) != nullptr) return "table '" + name + "' given twice in one step";
        TableData &table = step.tables.emplace_back();
        table.name = std::move(name);
        if (cursor.at_end()) return {};
        if (op != Operation::dispatch) return "a table width is taken under NymDispatch only";
        if (std::string reason = cursor.number(table.width); !reason.empty()) return reason;
        // 0 is refused, so a width of 0 in TableData can only mean that none was given.
        if (table.width < 1 || table.width > kMaxTableWidth)
            return "table width must be from 1 to " + std::to_string(kMaxTableWidth);
    } else {
        std::string value;
        cursor.skip_blanks();
        if (std::string reason = cursor.text(value); !reason.empty()) return reason;
        if (kind == "param") {
            for (const ParameterData &earlier : step.parameters)
                if (earlier.name == name) return "param '" + name + "' given twice in one step";
            step.parameters.push_back({std::move(name), std::move(value)});
        } else {
            // A line may go to any table announced earlier in the step, not just the latest one.
            TableData *table = find_table(step, name);
            if (table == nullptr) return "line for table '" + name + "' that is not announced above";
            table->lines.push_back(std::move(value));
        }
    }
    return cursor.at_end() ? std::string() : "unexpected text after " + std::string(kind);
}

}  // namespace

std::string_view operation_name(Operation op) {
    return kOperationNames[static_cast<std::size_t>(op)];
}

bool parse_script(std::string_view text, Script &script, ScriptError &error) {
    script = Script{};
    Step *current = nullptr;
    Operation current_op = Operation::open;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // On a last line without a line break, end is npos: substr then takes all that is left,
        // and text becomes empty and ends the loop.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_number;
        // Lets files with CRLF line ends parse the same way.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Cursor cursor{line};
        // at_end has skipped the blanks, so pos is now the width of the indent. Blank lines and
        // comments are dropped here, but line_number has counted them.
        if (cursor.at_end() || line[cursor.pos] == '#') continue;
        std::string reason;
        if (cursor.pos > 0) {
            reason = current != nullptr ? parse_data_line(cursor, current_op, *current)
                                        : "an indented line needs a step above it";
        } else {
            Step step;
            step.line_number = line_number;
            reason = parse_step_line(cursor, current_op, step);
            if (reason.empty()) {
                auto &steps = script.steps[static_cast<std::size_t>(current_op)];
                steps.push_back(std::move(step));
                // Only a push_back to the same list can move this step, and current is set anew
                // right after each one.
                current = &steps.back();
            }
        }
        if (!reason.empty()) {
            error = {line_number, std::move(reason)};
            return false;
        }
    }
    return true;
}

}  // namespace nym::standin
