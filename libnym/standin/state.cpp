/*
 * Holds the process-wide state and hands out the script's steps. The first call of state() loads
 * the script. take_step gives the next unused step of an operation, or null for default behaviour,
 * and finish_step later applies the step's error effects. A bad script, or too many unscripted
 * accepts or dispatches, ends the process.
 */
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "journal.h"
#include "setup.h"
#include "text.h"

namespace nym::standin {
namespace {

constexpr const char *kScriptVariable = "NYM_STANDIN_SCRIPT";

[[noreturn]] void script_error(const char *path, std::size_t line, const std::string &reason) {
    std::fprintf(stderr, "script error: %s:%zu: %s\n", path, line, reason.c_str());
    std::exit(kSetupErrorStatus);
}

std::string read_script_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) script_error(path, 0, std::string("cannot read: ") + std::strerror(errno));
    std::string text;
    char buffer[65536];
    // The last block is usually short and makes read fail, so gcount has to be asked as well:
    // 70000 bytes come as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxScriptBytes)
            script_error(path, 0, "longer than " + std::to_string(kMaxScriptBytes) + " bytes");
    }
    if (in.bad()) script_error(path, 0, "cannot read");
    return text;
}

void load_script(State &s) {
    const char *path = std::getenv(kScriptVariable);
    // The script stays empty, so operations fall back to their defaults.
    if (path == nullptr || *path == '\0') return;
    ScriptError error;
    if (!parse_script(read_script_file(path), s.script, error))
        script_error(path, error.line_number, error.reason);
}

[[noreturn]] void exhausted(Operation op) {
    journal_write("exhausted " + std::string(operation_name(op)) + "\n");
    std::exit(kExhaustedStatus);  // exit, not _exit: the program's output is flushed
}

}  // namespace

State &state() {
    static State *s = [] {
        auto *created = new State;  // never freed: handlers may run during exit
        load_script(*created);
        return created;
    }();
    return *s;
}

const Step *take_step(Operation op) {
    State &s = state();
    const std::size_t index = static_cast<std::size_t>(op);
    const auto &steps = s.script.steps[index];
    if (s.next_step[index] < steps.size()) return &steps[s.next_step[index]++];
    if (op == Operation::accept) {
        // One accept may go unscripted in the whole process; the next one ends it.
        if (s.accept_default_taken) exhausted(op);
        s.accept_default_taken = true;
    }
    if (op == Operation::dispatch) {
        // An unscripted dispatch ends the connection once; another one with no accept in between
        // ends the process.
        if (s.connection_ended_by_default) exhausted(op);
        s.connection_ended_by_default = true;
    }
    return nullptr;
}

void finish_step(const Step *step) {
    if (step == nullptr) return;
    // Set before the handler is called, so the handler already finds the new error in place.
    if (step->error)
        set_last_error(step->error->key, step->error->status, step->error->message, step->error->internal);
    if (step->error_handler) {
        journal_write("ErrorHandler text=" + quote(*step->error_handler) + "\n");
        call_error_handler(step->error_handler->c_str());
    }
}

}  // namespace nym::standin
