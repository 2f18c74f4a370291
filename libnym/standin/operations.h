// The scripted operations, in C++. The extern "C" entry points in c_api.cpp
// only call these and keep exceptions from crossing into the program.
#pragma once

#include "nym.h"

namespace nym::standin {

ConnectionHandle open(ConnectionOptions *options);
int32_t call_receive(ConnectionHandle handle, const char *function, ParameterEntry *exporting,
                     ParameterEntry *importing, TableEntry *tables, const char **exception);
int32_t close(ConnectionHandle handle);
ConnectionHandle accept(char **argv);
int32_t install_function(const char *name, FunctionHandler handler, const char *documentation);
int32_t dispatch(ConnectionHandle handle);
int32_t get_data(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables);
int32_t send_data(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables);
int32_t abort(ConnectionHandle handle, const char *text);
// The operations that extend the ones above: each takes the step of the
// operation it extends (NymOpen, NymAccept, NymInstallFunction); NymRaise
// is not scripted.
ConnectionHandle open_destination(const char *destination);
ConnectionHandle accept_lenient(char **argv);
int32_t install_function_context(const char *name, FunctionHandlerContext handler, void *context,
                                 const char *documentation);
int32_t raise(ConnectionHandle handle, const char *exception, const char *message);

}  // namespace nym::standin
