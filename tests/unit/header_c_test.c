/* Compiled as C11: proves that nym.h is C, and reports the record layouts
 * as C sees them so that the C++ test can compare. */
#include <stddef.h>

#include "header_c_layout.h"
#include "nym.h"

/* Has the signature that FunctionHandler needs, so assigning it to a handler in nym_c_layout makes
   the compiler check that typedef. It is not called here; by its code, handle 0 would give 1 and
   any other handle 0. */
static int32_t serve(ConnectionHandle handle) {
    return handle == 0;
}
static void on_error(const char *text) {
    (void)text;
}

/* Every declaration, checked from C against the shape the programs call.
 * The operands of _Generic are not evaluated, so nothing needs linking. */
#define NYM_C_SHAPE(fn, type) _Static_assert(_Generic(&fn, type : 1, default : 0), #fn " as declared")
/* The selection yields 1 only when the type of the function's address is compatible with the one
   written here; otherwise the default 0 fails the assertion and stops the build. A changed
   prototype in nym.h therefore needs the same change in its line here. */
NYM_C_SHAPE(NymFileArgv, int32_t (*)(int *, char ***));
NYM_C_SHAPE(NymConnArgv,
            int32_t (*)(char **, ConnectionOptions *, ConnectionSubrecord2 *, ConnectionSubrecord4 *));
NYM_C_SHAPE(NymEnvironment, int32_t (*)(LibraryEnvironment *));
NYM_C_SHAPE(NymLastError, int32_t (*)(ErrorInfo *));
NYM_C_SHAPE(NymOpen, ConnectionHandle (*)(ConnectionOptions *));
NYM_C_SHAPE(NymCallReceive, int32_t (*)(ConnectionHandle, const char *, ParameterEntry *, ParameterEntry *,
                                        TableEntry *, const char **));
NYM_C_SHAPE(NymClose, int32_t (*)(ConnectionHandle));
NYM_C_SHAPE(NymAccept, ConnectionHandle (*)(char **));
/* The handler parameter is named by its typedef, so a change inside FunctionHandler itself would
   still pass this line; the assignment of serve below is what notices it. */
NYM_C_SHAPE(NymInstallFunction, int32_t (*)(const char *, FunctionHandler, const char *));
NYM_C_SHAPE(NymDispatch, int32_t (*)(ConnectionHandle));
NYM_C_SHAPE(NymGetData, int32_t (*)(ConnectionHandle, ParameterEntry *, TableEntry *));
NYM_C_SHAPE(NymSendData, int32_t (*)(ConnectionHandle, ParameterEntry *, TableEntry *));
NYM_C_SHAPE(NymAbort, int32_t (*)(ConnectionHandle, const char *));
NYM_C_SHAPE(ItCreate, TableHandle (*)(const char *, int32_t, int32_t, int32_t));
NYM_C_SHAPE(ItAppLine, void *(*)(TableHandle));
NYM_C_SHAPE(ItGetLine, void *(*)(TableHandle, int32_t));
NYM_C_SHAPE(ItLeng, int32_t (*)(TableHandle));
NYM_C_SHAPE(ItCount, int32_t (*)(TableHandle));
NYM_C_SHAPE(ItDestroy, int32_t (*)(TableHandle));
NYM_C_SHAPE(NymOpenDestination, ConnectionHandle (*)(const char *));
NYM_C_SHAPE(NymAcceptLenient, ConnectionHandle (*)(char **));
NYM_C_SHAPE(NymInstallFunctionContext,
            int32_t (*)(const char *, FunctionHandlerContext, void *, const char *));
NYM_C_SHAPE(NymRaise, int32_t (*)(ConnectionHandle, const char *, const char *));
NYM_C_SHAPE(NymVersion, const char *(*)(void));
NYM_C_SHAPE(NymCancel, int32_t (*)(ConnectionHandle));
NYM_C_SHAPE(NymSetCallTimeout, int32_t (*)(ConnectionHandle, int32_t));
NYM_C_SHAPE(NymSetWaitCheck, int32_t (*)(WaitCheck, void *, int32_t));

/* Writes every member of out, so the caller may pass an uninitialised record, but the pointer must
   not be null. */
void nym_c_layout(NymCLayout *out) {
    /* The values are given by position, so these initialisers also depend on the order and types
       of the members in nym.h. The 4 is the length of "NAME" without its ending zero, as 3 is for
       "TAB" below. */
    ParameterEntry parameters[2] = {{"NAME", 4, NYM_TYPE_CHAR, 5, NULL}, {NULL, 0, 0, 0, NULL}};
    TableEntry tables[2] = {{"TAB", 3, NYM_TYPE_CHAR, 80, 0, 0, NULL}, {NULL, 0, 0, 0, 0, 0, NULL}};
    LibraryEnvironment environment = {on_error, NULL};
    ConnectionOptions options = {NULL, NYM_MODE_DESTINATION, NULL, "000", "ZOL*", NULL, "E", 0};
    ConnectionSubrecord2 sub2 = {NULL, NULL};
    ConnectionSubrecord4 sub4 = {NULL, NULL, NULL, NYM_FLAG_GUI | NYM_FLAG_DEBUG};
    FunctionHandler handler = serve;
    /* Needs no initial value, as only its size and a member offset are reported. */
    ErrorInfo info;
    (void)parameters;
    (void)tables;
    (void)environment;
    (void)handler;
    (void)info;
    /* Measures one element, including any padding; sizeof parameters would give twice that for the
       two entries. */
    out->parameter_entry = sizeof parameters[0];
    /* An offset is reported beside the size because members can change places while the total
       stays the same. */
    out->parameter_value = offsetof(ParameterEntry, value);
    out->table_entry = sizeof tables[0];
    out->table_handle = offsetof(TableEntry, handle);
    out->library_environment = sizeof environment;
    out->connection_options = sizeof options;
    out->connection_trace = offsetof(ConnectionOptions, trace);
    out->subrecord2 = sizeof sub2;
    out->subrecord4 = sizeof sub4;
    out->subrecord4_flags = offsetof(ConnectionSubrecord4, flags);
    out->error_info = sizeof info;
    out->error_internal = offsetof(ErrorInfo, internal);
}
