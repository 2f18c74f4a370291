// The server's side: NymAccept, NymDispatch, NymGetData, NymSendData,
// NymAbort. Each gives its result and leaves a failure in the given Status.
#pragma once

#include <string>
#include <vector>

#include "connection.h"
#include "lists.h"
#include "nym.h"
#include "server_group.h"
#include "status.h"
#include "table_hash.h"
#include "table_intake.h"
#include "table_io.h"

namespace nym::net {

struct ReceivedTable {
    std::string name;
    TableHandle handle = 0;  // an internal table of the received width, freed after the reply
    // The caller keeps this table's lines and accepts it back as unchanged;
    // then digest, width and lines describe what arrived.
    bool returnable = false;
    TableDigest digest;
    std::uint32_t width = 0;
    std::uint64_t lines = 0;
};

// The call being served, from its CALL frame until the handler returns.
struct ServedCall {
    bool active = false;
    bool replied = false;
    std::string function;
    // The codec the caller asked the reply's table data to be packed with.
    std::uint8_t reply_codec = 0;
    std::vector<ReceivedParameter> parameters;
    std::vector<ReceivedTable> tables;
    // Set when the call's tables bring more than MAX_TABLE_BYTES: their
    // bytes were dropped, the handler is not run, and the caller is told
    // this.
    std::string refusal;
};

class ServerConnection : public Connection {
public:
    using Connection::Connection;
    std::string program_id;
    ServedCall call;
    TableIntake receiver;
    // The most bytes of table lines one call may bring (MAX_TABLE_BYTES).
    std::uint64_t max_table_bytes = default_max_table_bytes();
    std::string abort_text;  // set by NymAbort: why the connection ended
    bool aborted = false;
    // The registrations with a group's gateways until one pairs a caller
    // with this server (then its stream is this connection's); null for one
    // gateway.
    std::unique_ptr<RegistrationGroup> group;
};

// Registers with the options of argv. lenient: arguments that are none of
// the registration options are left alone instead of refused.
ConnectionHandle accept_connection(char **argv, Status &status, bool lenient = false);
// 0 after serving a call; 1 when the connection has ended.
std::int32_t dispatch(ConnectionHandle handle, Status &status);
std::int32_t get_data(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables,
                      Status &status);
std::int32_t send_data(ConnectionHandle handle, const ParameterEntry *parameters, const TableEntry *tables,
                       Status &status);
// Answers the served call with the exception name and message.
std::int32_t raise_exception(ConnectionHandle handle, const char *name, const char *message, Status &status);
// Answers the served call with a failure and message (NYM_ERROR_FUNCTION_FAILED).
std::int32_t fail_call(ConnectionHandle handle, const char *message, Status &status);
std::int32_t abort_connection(ConnectionHandle handle, const char *text, Status &status);

// Sends REPLY, the tables' lines and REPLY_END (used by the served call's
// replies and by the library's own answers). A null table sends no lines:
// its header is marked unchanged.
Status send_reply(ServerConnection &c, const proto::ReplyHead &head, const std::vector<const Table *> &tables,
                  const proto::ReplyEnd &end);

}  // namespace nym::net
