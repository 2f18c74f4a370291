// The caller's side: NymOpen, NymCallReceive, NymClose. Each gives its
// result and leaves a failure in the given Status; the C entry points record
// it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "nym.h"
#include "status.h"
#include "table_intake.h"
#include "table_io.h"

namespace nym::net {

class ClientConnection : public Connection {
public:
    using Connection::Connection;
    // How many exception names a connection keeps: the name NymCallReceive
    // hands out stays valid until this many more exceptions have come on
    // the connection, or until NymClose.
    static constexpr std::size_t kKeptExceptionNames = 16;
    // Names of the last exceptions raised on this connection, newest last;
    // their texts stay put (deque) until they are dropped from the front.
    std::deque<std::string> exception_names;
    TableIntake receiver;
    // Reply tables whose width differs from the caller's table: received
    // here, then fitted into it.
    std::vector<std::unique_ptr<Table>> staging;
    // The codec this connection's calls pack their table data with, and ask
    // the reply's to be packed with: the destination's COMPRESSION when the
    // session can take it, else 0.
    std::uint8_t codec = 0;
    // How long one call may take (0: no limit); past it the call fails with
    // NYM_ERROR_TIMEOUT and the connection is closed.
    int call_timeout_ms = 0;
    // The most bytes of table lines one reply may bring (MAX_TABLE_BYTES).
    std::uint64_t max_table_bytes = default_max_table_bytes();
};

ConnectionHandle open_connection(const ConnectionOptions *options, Status &status);
// 0 done, 1 failure, 2 exception, 3 system exception.
std::int32_t call_receive(ConnectionHandle handle, const char *function, const ParameterEntry *exporting,
                          ParameterEntry *importing, const TableEntry *tables, const char **exception,
                          Status &status);
std::int32_t close_connection(ConnectionHandle handle);
// Sets how long each call of the connection may take from now on (0: no
// limit, at most kMaxTimeoutMs); gives the setting it replaces, or -1.
std::int32_t set_call_timeout(ConnectionHandle handle, std::int32_t milliseconds, Status &status);

}  // namespace nym::net
