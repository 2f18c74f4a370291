/*
 * Answers the library's calls from a script. Apart from raise, the functions take the next step of
 * their operation, get a result from it or a default, write a journal entry and end with
 * finish_step, which may set the last error and call the error handler. dispatch makes its step
 * the serving one while an installed handler runs, and get_data and raise look at that step to
 * know whether a call is being served.
 */
#include "operations.h"

#include <cstring>
#include <string>

#include "delivery.h"
#include "errors.h"
#include "journal.h"
#include "state.h"
#include "text.h"

namespace nym::standin {
namespace {

// A step without a result counts like no step at all: both give the fallback, which is 1 for
// opening, accepting and dispatching and 0 for the rest.
std::int32_t result_of(const Step *step, std::int32_t fallback) {
    return step != nullptr && step->result ? *step->result : fallback;
}

std::string handle_word(ConnectionHandle handle) {
    return " handle=" + std::to_string(handle);
}

std::string options_words(const ConnectionOptions *o) {
    if (o == nullptr) return " options=null";
    return " mode=" + std::to_string(o->mode) + " client=" + quote_or_null(o->client) +
           " user=" + quote_or_null(o->user) + " password=" + quote_or_null(o->password) +
           " language=" + quote_or_null(o->language) + " trace=" + std::to_string(o->trace);
}

// Keeps name in storage of the library's until the next NymClose.
const char *store_exception(State &s, const std::string &name) {
    // Each name has a heap block of its own, so a pointer given out earlier stays valid while
    // exceptions grows. The extra byte holds the NUL.
    auto &copy = s.exceptions.emplace_back(std::make_unique<char[]>(name.size() + 1));
    std::memcpy(copy.get(), name.c_str(), name.size() + 1);
    return copy.get();
}

// Journals NymGetData or NymSendData (operation) with its lists as they
// stand after the operation, ends its step and gives its result.
std::int32_t finish_data_step(const Step *step, const char *operation, ConnectionHandle handle,
                              std::int32_t result, const ParameterEntry *parameters,
                              const TableEntry *tables) {
    std::string entry = call_line(operation + handle_word(handle), result);
    append_parameter_list(entry, "param", parameters, true);
    append_table_list(entry, tables);
    journal_write(entry);
    // Comes after the journal entry, so that an ErrorHandler entry follows the entry of the call
    // it belongs to.
    finish_step(step);
    return result;
}

// argv must not be null and must end with a null pointer. count leaves that pointer out: {"srv",
// "-a", nullptr} gives 2.
std::string argv_lines(char **argv, std::size_t &count) {
    std::string lines;
    count = 0;
    for (char **arg = argv; *arg != nullptr; ++arg, ++count) lines += "  arg " + quote(*arg) + "\n";
    return lines;
}

}  // namespace

ConnectionHandle open(ConnectionOptions *options) {
    const Step *step = take_step(Operation::open);
    const std::int32_t result = result_of(step, 1);
    journal_write(call_line("NymOpen" + options_words(options), result));
    finish_step(step);
    return result;
}

int32_t call_receive(ConnectionHandle handle, const char *function, ParameterEntry *exporting,
                     ParameterEntry *importing, TableEntry *tables, const char **exception) {
    const Step *step = take_step(Operation::call_receive);
    const std::int32_t result = result_of(step, 0);
    // Built before the step's data goes in, so the journal shows the lists as the caller passed
    // them.
    std::string entry =
        call_line("NymCallReceive" + handle_word(handle) + " function=" + quote_or_null(function), result);
    append_parameter_list(entry, "export", exporting, true);
    append_parameter_list(entry, "import", importing, false);
    append_table_list(entry, tables);
    journal_write(entry);
    // Without a step, the caller's import buffers and tables keep what they hold.
    if (step != nullptr) {
        fill_parameters(importing, step->parameters);
        replace_tables(tables, step->tables);
    }
    // Only results 2 and 3 set *exception. When the script gives no name it points to an empty
    // string, not to null; after other results the caller's pointer is unchanged.
    if ((result == 2 || result == 3) && exception != nullptr) {
        const std::string name = step != nullptr && step->exception ? *step->exception : std::string();
        *exception = store_exception(state(), name);
    }
    finish_step(step);
    return result;
}

int32_t close(ConnectionHandle handle) {
    const Step *step = take_step(Operation::close);
    const std::int32_t result = result_of(step, 0);
    // Ends the life of every exception name handed out so far, whatever the handle or the result.
    state().exceptions.clear();
    journal_write(call_line("NymClose" + handle_word(handle), result));
    finish_step(step);
    return result;
}

namespace {

ConnectionHandle accept_as(const char *operation, char **argv) {
    const Step *step = take_step(Operation::accept);
    const std::int32_t result = result_of(step, 1);
    // Each accept, whatever its result, lets one more unscripted dispatch end a connection before
    // take_step treats the script as exhausted.
    state().connection_ended_by_default = false;
    std::string entry;
    if (argv == nullptr) {
        entry = call_line(std::string(operation) + " argv=null", result);
    } else {
        std::size_t count = 0;
        const std::string lines = argv_lines(argv, count);
        entry = call_line(std::string(operation) + " argc=" + std::to_string(count), result) + lines;
    }
    journal_write(entry);
    finish_step(step);
    return result;
}

int32_t install_as(const char *operation, const char *name, InstalledHandler handler,
                   const char *documentation) {
    const Step *step = take_step(Operation::install_function);
    const std::int32_t result = result_of(step, 0);
    // A scripted failure leaves handlers as it was, so dispatch still finds an earlier handler of
    // that name.
    if (result == 0 && name != nullptr) state().handlers[name] = handler;
    journal_write(call_line(std::string(operation) + " name=" + quote_or_null(name) +
                                " documentation=" + quote_or_null(documentation),
                            result));
    finish_step(step);
    return result;
}

}  // namespace

ConnectionHandle accept(char **argv) {
    return accept_as("NymAccept", argv);
}

ConnectionHandle accept_lenient(char **argv) {
    return accept_as("NymAcceptLenient", argv);
}

int32_t install_function(const char *name, FunctionHandler handler, const char *documentation) {
    // One of the two handler slots stays null, and dispatch tells by that which signature to call.
    return install_as("NymInstallFunction", name, {handler, nullptr, nullptr}, documentation);
}

int32_t install_function_context(const char *name, FunctionHandlerContext handler, void *context,
                                 const char *documentation) {
    return install_as("NymInstallFunctionContext", name, {nullptr, handler, context}, documentation);
}

ConnectionHandle open_destination(const char *destination) {
    const Step *step = take_step(Operation::open);
    const std::int32_t result = result_of(step, 1);
    journal_write(call_line("NymOpenDestination destination=" + quote_or_null(destination), result));
    finish_step(step);
    return result;
}

int32_t raise(ConnectionHandle handle, const char *exception, const char *message) {
    const bool serving = state().serving != nullptr;
    // Success needs both a call being served and a name that is not empty. The result comes from
    // these conditions alone, not from the script.
    const std::int32_t result = serving && exception != nullptr && *exception != '\0' ? 0 : 1;
    journal_write(call_line("NymRaise" + handle_word(handle) + " exception=" + quote_or_null(exception) +
                                " message=" + quote_or_null(message),
                            result));
    if (result != 0) {
        set_last_error(key::argument, "NymRaise",
                       serving ? "no exception name" : "NymRaise outside a served call");
    }
    return result;
}

int32_t dispatch(ConnectionHandle handle) {
    const Step *step = take_step(Operation::dispatch);
    // Without a call there is nothing to serve: the result is the scripted one or 1, and no
    // handler runs.
    if (step == nullptr || !step->call) {
        const std::int32_t result = result_of(step, 1);
        journal_write(call_line("NymDispatch" + handle_word(handle), result));
        finish_step(step);
        return result;
    }
    State &s = state();
    const auto found = s.handlers.find(*step->call);
    // Taken as a copy, so a handler that installs functions while it runs does not change the one
    // being called.
    const InstalledHandler handler = found != s.handlers.end() ? found->second : InstalledHandler{};
    const bool installed = handler.plain != nullptr || handler.with_context != nullptr;
    std::string head = "NymDispatch" + handle_word(handle) + " call=" + quote(*step->call);
    if (!installed) head += " handler=none";
    // Written before the handler runs, so the call is on record even if the handler ends the
    // process.
    journal_write(call_line(head, 0));
    if (installed) {
        // Saved and put back afterwards, so that a handler which dispatches again returns to its
        // own step and data.
        const Step *outer = s.serving;
        s.serving = step;
        const std::int32_t handler_result =
            handler.plain != nullptr ? handler.plain(handle) : handler.with_context(handle, handler.context);
        s.serving = outer;
        journal_write(
            call_line("FunctionHandler name=" + quote(*step->call) + handle_word(handle), handler_result));
    }
    finish_step(step);
    // The handler's own result shows only in the journal; the caller gets 0 even when no handler
    // is installed.
    return 0;
}

int32_t get_data(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables) {
    const Step *step = take_step(Operation::get_data);
    const std::int32_t result = result_of(step, 0);
    const Step *serving = state().serving;
    // The data comes from the dispatch step being served, while the step taken here supplies just
    // the result and the error. A scripted result other than 0 therefore delivers nothing.
    const bool delivers = result == 0 && serving != nullptr;
    if (delivers) fill_parameters(parameters, serving->parameters);
    static const std::vector<TableData> nothing;
    // Called even when nothing is delivered, because it also sets the handle of each listed table
    // to 0.
    deliver_tables(tables, delivers ? serving->tables : nothing);
    return finish_data_step(step, "NymGetData", handle, result, parameters, tables);
}

int32_t send_data(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables) {
    const Step *step = take_step(Operation::send_data);
    return finish_data_step(step, "NymSendData", handle, result_of(step, 0), parameters, tables);
}

int32_t abort(ConnectionHandle handle, const char *text) {
    const Step *step = take_step(Operation::abort);
    const std::int32_t result = result_of(step, 0);
    journal_write(call_line("NymAbort" + handle_word(handle) + " text=" + quote_or_null(text), result));
    finish_step(step);
    return result;
}

}  // namespace nym::standin
