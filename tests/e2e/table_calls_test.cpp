// Calls of 1 to 300 tables through a real nymgw, over plain TCP and TLS:
// narrow and wide lines, tables of several chunks, lines wider than a
// chunk (table_calls.h). They go to the gateway's own NYM_ECHO on a logon
// connection, and to a real server process registered under a program ID
// (table_server.cpp) with the table data plain and packed both ways. The
// server checks every byte of the call's tables as they arrived, this test
// (the caller, through the real library) every byte of the answer.
#include "table_calls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_open.h"
#include "nym.h"
#include "nym_network.h"
#include "support/standin.h"
#include "support/test_certs.h"

namespace {

// Around 43, where calls with small tables of three lines began to fail,
// and well past it.
constexpr std::size_t kCounts[] = {1, 2, 42, 43, 44, 100, 300};
// Whether the library packs table data (else COMPRESSION has no effect).
constexpr bool kCompression = NYM_TEST_COMPRESSION;

std::string last_error_text() {
    ErrorInfo info{};
    NymLastError(&info);
    return std::string(info.key) + " / " + info.status + " / " + info.message + " / " + info.internal;
}

std::string table_bytes(TableHandle table) {
    std::string bytes;
    for (int32_t line = 1; const void *text = ItGetLine(table, line); ++line)
        bytes.append(static_cast<const char *>(text), static_cast<std::size_t>(ItLeng(table)));
    return bytes;
}

// The caller's tables of one call, filled one line at a time as a program
// does (or left empty), and freed with it.
class CallTables {
public:
    CallTables(std::size_t count, bool filled) {
        for (std::size_t i = 0; i < count; ++i) names_.push_back(table_calls::name(i));
        for (std::size_t i = 0; i < count; ++i) {
            const table_pattern::Shape shape = table_calls::shape(i);
            const auto width = static_cast<int32_t>(shape.width);
            const TableHandle table = ItCreate(names_[i].c_str(), width, 0, 0);
            if (table == 0) throw std::runtime_error("ItCreate: " + last_error_text());
            for (std::uint32_t line = 0; filled && line < shape.lines; ++line) {
                char *out = static_cast<char *>(ItAppLine(table));
                if (out == nullptr) throw std::runtime_error("ItAppLine: " + last_error_text());
                table_pattern::fill_line(out, i, shape.width, line, table_calls::kCallSalt);
            }
            entries_.push_back({names_[i].c_str(), static_cast<int32_t>(names_[i].size()), NYM_TYPE_CHAR,
                                width, table, 0, nullptr});
        }
        entries_.push_back({nullptr, 0, 0, 0, 0, 0, nullptr});
    }
    ~CallTables() {
        for (const TableEntry &entry : entries_)
            if (entry.handle != 0) ItDestroy(entry.handle);
    }
    CallTables(const CallTables &) = delete;
    CallTables &operator=(const CallTables &) = delete;

    TableEntry *entries() { return entries_.data(); }
    // Where the tables' lines first differ from the pattern under salt.
    std::string difference(unsigned salt) const {
        for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
            std::string fault = table_pattern::first_difference(table_bytes(entries_[i].handle), i,
                                                                table_calls::shape(i), salt);
            if (!fault.empty()) return fault;
        }
        return {};
    }

private:
    std::vector<std::string> names_;
    std::vector<TableEntry> entries_;
};

// Calls function with count tables, filled or empty (EMPTY "1"); empty
// when it was served and every table came back with the bytes of
// reply_salt, else what went wrong.
std::string call_tables(ConnectionHandle connection, const char *function, std::size_t count, bool filled,
                        unsigned reply_salt) {
    CallTables tables(count, filled);
    std::string count_text = std::to_string(count);
    std::string empty_text = filled ? "0" : "1";
    ParameterEntry exporting[] = {
        {"COUNT", 5, NYM_TYPE_CHAR, static_cast<int32_t>(count_text.size()), count_text.data()},
        {"EMPTY", 5, NYM_TYPE_CHAR, 1, empty_text.data()},
        {nullptr, 0, 0, 0, nullptr}};
    const char *exception = nullptr;
    const int32_t result =
        NymCallReceive(connection, function, exporting, nullptr, tables.entries(), &exception);
    if (result != NYM_CALL_OK) return "call result " + std::to_string(result) + ": " + last_error_text();
    return tables.difference(reply_salt);
}

// The gateway: TLS and plain connections, users, and a frame limit at which
// the larger tables span several chunks.
std::string gateway_settings() {
    const TestCerts &certs = test_certs();
    return "tls = allowed\ntls_cert_file = " + certs.cert("gateway") +
           "\ntls_key_file = " + certs.key("gateway") +
           "\nmax_frame_size = " + std::to_string(table_calls::kFrameLimit) + "\n";
}

class TableCalls : public ::testing::Test {
protected:
    TableCalls() : net_("table-calls", {.with_users = true, .busy_wait_ms = {}}, gateway_settings()) {
        const TestCerts &certs = test_certs();
        const std::string gateway =
            "GATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" + std::to_string(net_.port()) + "\n";
        const std::string tls = "TLS=ON\nTLS_CA_FILE=" + certs.ca() + "\n";
        std::string sections;
        for (const bool secure : {false, true}) {
            const std::string side = secure ? "TLS" : "PLAIN";
            const std::string link = gateway + (secure ? tls : "");
            sections += "\n[ECHO_" + side + "]\nTYPE=A\nHOST=127.0.0.1\nSYSTEM_NUMBER=00\nGATEWAY_SERVICE=" +
                        std::to_string(net_.port()) + "\n" + (secure ? tls : "");
            sections += "\n[SERVE_" + side + "]\nTYPE=R\nPROGRAM_ID=" + program(secure) + "\n" + link;
            for (const char *codec : {"off", "lz4", "zstd"}) {
                sections += "\n[CALL_" + side + "_" + codec + "]\nTYPE=R\nPROGRAM_ID=" + program(secure) +
                            "\n" + link + "COMPRESSION=" + codec + "\n";
            }
        }
        write_file(net_.path("zolnym.ini"), file_or_empty(net_.path("zolnym.ini")) + sections);
    }

    // Program IDs served over plain TCP and over TLS.
    std::string program(bool secure) const { return net_.program_id() + (secure ? ".tls" : ".plain"); }
    std::string side(bool secure) const { return secure ? "TLS" : "PLAIN"; }

    // The test's server registered through SERVE_<side>, with its trace in
    // dir(): it serves one session after another, registering again after
    // each.
    void start_server(bool secure) {
        BackgroundOptions options;
        options.stdout_path = net_.path("server-" + side(secure) + ".out");
        options.stderr_path = options.stdout_path;
        options.cwd = net_.dir();
        options.env = {{"NYM_INI", net_.path("zolnym.ini")}};
        servers_.push_back(std::make_unique<BackgroundProcess>(
            program_path("nym-test-table-server"),
            std::vector<std::string>{"-D", "SERVE_" + side(secure), "-t"}, options));
        ASSERT_TRUE(registered(secure, 1)) << file_or_empty(options.stdout_path) << net_.gateway_log();
    }
    bool registered(bool secure, std::size_t times) const {
        return net_.wait_for_log("registered program " + program(secure) + " from", times);
    }
    std::string server_output(bool secure) const {
        return file_or_empty(net_.path("server-" + side(secure) + ".out"));
    }

    // One session on connection: a call of each count in kCounts, and with
    // also_empty one more of each with the tables sent empty, so that only
    // the answer carries lines.
    void calls(ConnectionHandle connection, const char *function, unsigned reply_salt, bool also_empty,
               const std::string &what) {
        ASSERT_NE(connection, 0) << what << ": " << last_error_text();
        for (std::size_t count : kCounts) {
            for (const bool filled : {true, false}) {
                if (!filled && !also_empty) continue;
                const std::string fault = call_tables(connection, function, count, filled, reply_salt);
                if (!fault.empty()) {
                    NymClose(connection);
                    FAIL() << what << ", " << count << (filled ? "" : " empty") << " tables: " << fault
                           << "\n"
                           << net_.gateway_log();
                }
            }
        }
        NymClose(connection);
    }

    NymNetwork net_;
    std::vector<std::unique_ptr<BackgroundProcess>> servers_;
};

TEST_F(TableCalls, EveryByteArrivesThroughTheGatewaysEcho) {
    for (const bool secure : {false, true}) {
        std::vector<std::string> logon{"-3", "-d", "ECHO_" + side(secure)};
        logon.insert(logon.end(),
                     {"-c", NymNetwork::kClient, "-u", NymNetwork::kUser, "-p", NymNetwork::kPassword});
        calls(open_with_options(net_.path("zolnym.ini"), logon), "NYM_ECHO", table_calls::kCallSalt, false,
              "NYM_ECHO over " + side(secure));
    }
}

TEST_F(TableCalls, EveryByteArrivesThroughARegisteredServer) {
    for (const bool secure : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(start_server(secure));
        std::size_t sessions = 0;
        for (const char *codec : {"off", "lz4", "zstd"}) {
            // The server registers again after each session.
            ASSERT_TRUE(registered(secure, ++sessions)) << server_output(secure) << net_.gateway_log();
            const std::string destination = "CALL_" + side(secure) + "_" + codec;
            const std::string packed = std::string("bytes with ") + codec;
            const std::size_t packed_before = count_of(file_or_empty(net_.path("dev_nym")), packed);
            calls(open_destination(net_.path("zolnym.ini"), destination), table_calls::kFunction,
                  table_calls::kReplySalt, true, destination);
            if (HasFatalFailure()) FAIL() << server_output(secure);
            // The server's trace tells how it sent its replies' table data.
            if (kCompression && std::string(codec) != "off") {
                EXPECT_GT(count_of(file_or_empty(net_.path("dev_nym")), packed), packed_before)
                    << destination;
            }
        }
    }
}

}  // namespace
