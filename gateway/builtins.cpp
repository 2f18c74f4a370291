/*
 * Answers calls that name one of the gateway's own functions. run_builtin picks a handler by exact
 * name, and the handler turns the collected call into a BuiltinReply. A refusal or an unknown name
 * is a reply as well, with an outcome, a key and a message, so each path gives the caller
 * something to send. Echo moves the call's data into its reply, while the other handlers only read
 * the call.
 */
#include "builtins.h"

#include <cstdio>

#include "refusal.h"

namespace nym::gw {
namespace {

// The result is a view into text and must not outlive it; text of blanks alone gives an empty
// view.
std::string_view without_trailing_blanks(std::string_view text) {
    const auto end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

BuiltinReply failure(std::string_view key, std::string message) {
    BuiltinReply reply;
    reply.outcome = proto::Outcome::failure;
    reply.key = key;
    reply.message = std::move(message);
    return reply;
}

BuiltinReply echo(BuiltinCall call) {
    // Tested before tables_dropped because the collector sets both flags when the pool is full; in
    // the other order this message, which says a later try may succeed, would never be given.
    if (call.dropped_for_total)
        return failure(key::limit,
                       "the gateway's own functions hold as many table bytes as they may at once "
                       "(max_builtin_total_bytes): call " +
                           std::string(proto::kEchoFunction) + " again later");
    if (call.tables_dropped)
        return failure(key::limit, "the tables of " + std::string(proto::kEchoFunction) +
                                       " are larger than the gateway holds (max_builtin_table_bytes)");
    BuiltinReply reply;
    reply.parameters = std::move(call.parameters);
    reply.tables = std::move(call.tables);
    // The bytes go on being held until the reply has sent them.
    reply.held = std::move(call.held);
    return reply;
}

BuiltinReply raise(const BuiltinCall &call) {
    for (const auto &parameter : call.parameters) {
        if (parameter.name != proto::kRaiseParameter) continue;
        const auto name = without_trailing_blanks(parameter.value);
        // Leaves the loop rather than going on: the first parameter of that name decides, and an
        // unusable value ends in the failure below.
        if (name.empty() || name.size() > proto::kMaxNameBytes) break;
        BuiltinReply reply;
        reply.outcome = proto::Outcome::exception;
        reply.key = name;
        return reply;
    }
    return failure(key::argument, std::string(proto::kRaiseFunction) + " needs parameter " +
                                      std::string(proto::kRaiseParameter) +
                                      " with an exception name of 1 to " +
                                      std::to_string(proto::kMaxNameBytes) + " characters");
}

// The caller's own PROGRAMS table decides the line width when it sent one
// of a sensible width; lines are then cut or blank-filled to it.
BuiltinReply list_programs(const BuiltinCall &call, const ProgramListing &programs) {
    OwnedTable table{std::string(proto::kListTable), 0, kProgramsLineWidth, 0, {}};
    // There is no break, so the last table that fits decides when the caller sent several of that
    // name.
    for (const auto &sent : call.tables)
        if (sent.name == proto::kListTable && sent.width <= kMaxProgramsLineWidth) {
            table.type = sent.type;
            table.width = sent.width;
        }
    const std::uint64_t line_bytes = table.width;
    for (const auto &[program, counts] : programs) {
        std::string line = programs_line(program, counts);
        // With a width of 70 the line keeps the 64 ID columns and six of the idle count; with 100
        // it gets 16 blanks after its 84 characters.
        line.resize(line_bytes, ' ');
        table.bytes += line;
        ++table.lines;
    }
    BuiltinReply reply;
    reply.tables.push_back(std::move(table));
    return reply;
}

}  // namespace

std::string programs_line(const std::string &program, const ProgramCounts &counts) {
    std::string line = program.substr(0, kProgramColumn);
    line.resize(kProgramColumn, ' ');
    char numbers[2 * kCountColumn + 1] = {};
    // The widths in the format must agree with kCountColumn. They are minimums, but the buffer
    // holds only 20 characters and a terminator, so the line stays 84 wide whatever the counts.
    std::snprintf(numbers, sizeof numbers, "%10zu%10zu", counts.idle, counts.busy);
    line.append(numbers, 2 * kCountColumn);
    return line;
}

BuiltinReply run_builtin(BuiltinCall call, const std::function<ProgramListing()> &list) {
    if (call.function == proto::kEchoFunction) return echo(std::move(call));
    if (call.function == proto::kRaiseFunction) return raise(call);
    // list runs for this function alone; the other calls never build a listing.
    if (call.function == proto::kListFunction) return list_programs(call, list());
    BuiltinReply reply;
    reply.outcome = proto::Outcome::system_exception;
    reply.key = proto::kFunctionNotFound;
    reply.message =
        "function " + call.function.substr(0, proto::kMaxNameBytes) + " is not a function of the gateway";
    return reply;
}

}  // namespace nym::gw
