// Placeholder until the network operations land: every connection fails.
#include "errors.h"
#include "nym.h"
namespace {
// Answers the C entry points without any network: opening, accepting and calling record a
// not-supported error through this helper, while the others return a fixed value and leave the
// last error as it was. The 0 doubles as the failed handle of NymOpen and NymAccept.
int32_t fail(const char *op) {
    nym::set_last_error(nym::key::not_supported, op, "no network support in this build");
    return 0;
}
}  // namespace
extern "C" {
ConnectionHandle NymOpen(ConnectionOptions *) { return fail("NymOpen"); }
int32_t NymCallReceive(ConnectionHandle, const char *, ParameterEntry *, ParameterEntry *, TableEntry *, const char **) {
    // The helper's 0 is dropped, since this call reports failure as 1.
    fail("NymCallReceive");
    return 1;
}
int32_t NymClose(ConnectionHandle) { return 0; }
ConnectionHandle NymAccept(char **) { return fail("NymAccept"); }
int32_t NymInstallFunction(const char *, FunctionHandler, const char *) { return 0; }
int32_t NymDispatch(ConnectionHandle) { return 1; }
int32_t NymGetData(ConnectionHandle, ParameterEntry *, TableEntry *) { return 1; }
int32_t NymSendData(ConnectionHandle, ParameterEntry *, TableEntry *) { return 1; }
int32_t NymAbort(ConnectionHandle, const char *) { return 0; }
}
