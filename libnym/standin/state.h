// What the stand-in remembers between calls: the script and how far each
// operation has got in it, the installed function handlers, the call being
// served and the stored exception name.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nym.h"
#include "script.h"

namespace nym::standin {

// A handler installed by NymInstallFunction (plain) or by
// NymInstallFunctionContext (with its context).
struct InstalledHandler {
    FunctionHandler plain = nullptr;
    FunctionHandlerContext with_context = nullptr;
    void *context = nullptr;
};

struct State {
    Script script;
    std::array<std::size_t, kOperationCount> next_step{};
    // NymAccept has given its default once since its steps ran out.
    bool accept_default_taken = false;
    // NymDispatch has ended the current connection by its default.
    bool connection_ended_by_default = false;
    std::map<std::string, InstalledHandler, std::less<>> handlers;
    // The NymDispatch step whose function handler is running (what
    // NymGetData delivers), or null.
    const Step *serving = nullptr;
    // The exception names that NymCallReceive gave out, each valid until
    // the next NymClose, which frees them all.
    std::vector<std::unique_ptr<char[]>> exceptions;
};

// The process's state; reads the script named by NYM_STANDIN_SCRIPT on
// first use, ending the process with kSetupErrorStatus when it is bad.
State &state();

// The next step of op, or null when none is left. For NymAccept and
// NymDispatch this ends the process (kExhaustedStatus) where taking the
// default again would loop for ever; see docs/standin.md.
const Step *take_step(Operation op);

// Sets the step's error record and calls the error handler for its
// handler= word; the last thing each scripted operation does.
void finish_step(const Step *step);

}  // namespace nym::standin
