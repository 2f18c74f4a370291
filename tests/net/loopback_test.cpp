// The caller's and the server's operations against each other through a
// fake gateway on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_gateway.h"
#include "nym.h"
#include "packing.h"
#include "paths.h"
#include "raw_server.h"
#include "server_child.h"
#include "standin.h"

namespace {

constexpr int kRegisterWaitMs = 20000;

ErrorInfo last_error() {
    ErrorInfo e{};
    NymLastError(&e);
    return e;
}

// A caller's options for destination LOOP of a configuration file written
// for the test; the subrecords sit where NymConnArgv keeps them.
struct CallerOptions {
    ConnectionOptions options{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    explicit CallerOptions(const char *destination = "LOOP") {
        options.mode = NYM_MODE_DESTINATION;
        options.client = "000";
        options.user = "ZOL*";
        options.password = "secret";
        options.language = "E";
        options.reserved1 = &sub2;
        options.reserved2 = &sub4;
        sub2.destination = destination;
    }
};

// Writes a configuration file with destination LOOP -> program at port.
void use_config(const std::string &dir, const std::string &program, std::uint16_t port,
                const std::string &more_keys = "") {
    const std::string path = dir + "/zolnym.ini";
    write_file(path, "; test destinations\n[LOOP]\nTYPE=R\nPROGRAM_ID=" + program +
                         "\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" + std::to_string(port) + "\n" +
                         more_keys);
    setenv("NYM_INI", path.c_str(), 1);
}

// A port on which nothing listens: bound, never listening, so a connection
// to it is refused for as long as this object lives.
struct ClosedPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    ClosedPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
};

TableHandle table_of(const char *name, int width, const std::vector<std::string> &lines) {
    const TableHandle t = ItCreate(name, width, 0, 0);
    for (const std::string &l : lines) {
        char *p = static_cast<char *>(ItAppLine(t));
        std::memcpy(p, l.data(), static_cast<std::size_t>(width));
    }
    return t;
}

std::vector<std::string> lines_of(TableHandle t) {
    std::vector<std::string> lines;
    const int width = ItLeng(t);
    for (int i = 1; const char *p = static_cast<const char *>(ItGetLine(t, i)); ++i)
        lines.emplace_back(p, width);
    return lines;
}

// A paired session: fake gateway, server process, an open caller connection.
class Session : public ::testing::Test {
protected:
    void open_session(FakeGateway::Behaviour behaviour = FakeGateway::Behaviour::relay) {
        dir_ = scratch_dir("net_loopback");
        use_config(dir_, "LOOPPROG", gateway_.port());
        server_ = std::make_unique<ServerChild>("LOOPPROG", gateway_.port());
        gateway_.start(behaviour);
        ASSERT_TRUE(gateway_.wait_registered(kRegisterWaitMs));
        CallerOptions o;
        handle_ = NymOpen(&o.options);
        ASSERT_NE(handle_, 0) << last_error().message;
    }
    // Closes the caller's side and gives the server's report.
    std::string end_session() {
        NymClose(handle_);
        return server_->finish();
    }

    FakeGateway gateway_;
    std::unique_ptr<ServerChild> server_;
    std::string dir_;
    ConnectionHandle handle_ = 0;
};

TEST_F(Session, EchoReturnsParameterAndTablesByteForByte) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const std::string odd("ab\0\xff\n", 5);
    const TableHandle t1 = table_of("T1", 5, {odd, "12345"});
    const TableHandle t2 = table_of("T2", 3, {});
    char in[] = "hello";
    ParameterEntry exports[] = {{"IN", 2, 0, 5, in}, {nullptr, 0, 0, 0, nullptr}};
    char out[8];
    char absent[2] = {'x', 'x'};
    std::memset(out, 'x', sizeof out);
    ParameterEntry imports[] = {
        {"OUT", 3, 0, 8, out}, {"ABSENT", 6, 0, 2, absent}, {nullptr, 0, 0, 0, nullptr}};
    TableEntry tables[] = {{"T1", 2, 0, 5, t1, 0, nullptr}, {"T2", 2, 0, 3, t2, 0, nullptr}, {}};
    const char *exception = nullptr;

    ASSERT_EQ(NymCallReceive(handle_, "ECHO", exports, imports, tables, &exception), 0)
        << last_error().message;
    EXPECT_EQ(lines_of(t1), (std::vector<std::string>{odd, "12345"}));
    EXPECT_TRUE(lines_of(t2).empty());
    // OUT came back as "hello" and blanks, cut to its 8-byte buffer; ABSENT
    // did not come back, so its buffer is as it was.
    EXPECT_EQ(std::string(out, 8), "hello   ");
    EXPECT_EQ(std::string(absent, 2), "xx");

    const std::string report = end_session();
    EXPECT_EQ(report.rfind("1 NYM_ERROR_CLOSED connection closed by 127.0.0.1:", 0), 0u) << report;
    // Tables stay readable after the connection has gone.
    EXPECT_EQ(lines_of(t1).size(), 2u);
}

TEST_F(Session, LargeAndWideTablesCrossChunkBoundaries) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    std::vector<std::string> many;
    for (int i = 0; i < 10000; ++i) many.push_back(std::string(80, static_cast<char>('a' + i % 26)));
    std::vector<std::string> wide = {std::string(300000, 'w'), std::string(300000, 'v')};
    wide[1][299999] = '!';
    const TableHandle t1 = table_of("T1", 80, many);
    const TableHandle t3 = table_of("T3", 300000, wide);
    TableEntry tables[] = {{"T1", 2, 0, 80, t1, 0, nullptr}, {"T3", 2, 0, 300000, t3, 0, nullptr}, {}};
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};

    ASSERT_EQ(NymCallReceive(handle_, "ECHO", none, none, tables, nullptr), 0) << last_error().message;
    EXPECT_EQ(lines_of(t1), many);
    EXPECT_EQ(lines_of(t3), wide);
    end_session();
    // Lines travel in chunks of whole lines up to 256 KiB (800000 bytes of
    // 80-byte lines: 4 frames), and a line wider than a chunk is cut
    // (600000 bytes: 3 frames): never a frame per line or per table.
    const FakeGateway::Traffic traffic = gateway_.caller_traffic();
    EXPECT_EQ(traffic.table_data_frames, 7u);
    EXPECT_LE(traffic.largest_payload, (256u << 10) + 4);
}

// A returned table that holds exactly the lines the server received does
// not travel back; the caller keeps the lines it sent. Any change sends it
// in full.
TEST_F(Session, UnchangedTablesDoNotTravelBack) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) sent.push_back(std::string(79, static_cast<char>('a' + i % 26)) + "\n");
    std::vector<std::string> poked = sent;
    poked[0][0] = static_cast<char>(poked[0][0] ^ 1);
    std::vector<std::string> appended = sent;
    appended.push_back(sent[0]);
    const std::size_t table_bytes = sent.size() * 80;
    struct Case {
        const char *mode;
        bool travels;
        const std::vector<std::string> &back;
    };
    const Case cases[] = {
        {"same", false, sent}, {"restored", false, sent},  {"copy", false, sent},
        {"poke", true, poked}, {"append", true, appended}, {"wider", true, sent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const TableHandle t1 = table_of("T1", 80, sent);
        const void *first_line = ItGetLine(t1, 1);
        char mode[10];
        std::memset(mode, ' ', sizeof mode);
        std::memcpy(mode, c.mode, std::strlen(c.mode));
        ParameterEntry exports[] = {{"MODE", 4, 0, 10, mode}, {nullptr, 0, 0, 0, nullptr}};
        ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
        TableEntry tables[] = {{"T1", 2, 0, 80, t1, 0, nullptr}, {}};
        const FakeGateway::Traffic before = gateway_.server_traffic();

        ASSERT_EQ(NymCallReceive(handle_, "ECHO", exports, none, tables, nullptr), 0) << last_error().message;
        const FakeGateway::Traffic after = gateway_.server_traffic();
        EXPECT_EQ(lines_of(t1), c.back);
        EXPECT_EQ(after.table_data_frames - before.table_data_frames, c.travels ? 1u : 0u);
        if (c.travels) {
            EXPECT_GT(after.bytes - before.bytes, table_bytes);
        } else {
            EXPECT_LT(after.bytes - before.bytes, 200u);
            // Not even refilled: the caller's storage is the one it sent from.
            EXPECT_EQ(ItGetLine(t1, 1), first_line);
        }
    }
    end_session();
}

// A caller that does not offer a table back as unchanged gets it in full:
// here one internal table listed under two names, where a marker could not
// say which lines the table should end up with.
TEST_F(Session, TableListedTwiceComesBackInFull) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const TableHandle t = table_of("T", 4, {"abcd", "efgh"});
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    TableEntry tables[] = {{"T1", 2, 0, 4, t, 0, nullptr}, {"T2", 2, 0, 4, t, 0, nullptr}, {}};

    ASSERT_EQ(NymCallReceive(handle_, "ECHO", none, none, tables, nullptr), 0) << last_error().message;
    end_session();
    EXPECT_EQ(gateway_.server_traffic().table_data_frames, 2u);
}

// An unchanged marker that does not fit the table the caller sent (other
// line count or width, or a table the caller did not offer back so) is a
// protocol error that ends the connection; the caller's table keeps its
// lines.
TEST(UnchangedMarker, NotMatchingTheTableSentIsAProtocolError) {
    constexpr std::uint32_t kMark = 0x80000000u;
    struct Case {
        const char *what;
        std::uint32_t width;
        std::uint64_t lines;
        bool listed_twice;
    };
    const Case cases[] = {
        {"more lines", 4, 3, false},
        {"other width", 5, 2, false},
        {"table not offered back", 4, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeGateway gateway;
        const std::string dir = scratch_dir("net_loopback");
        use_config(dir, "RAWPROG", gateway.port());
        gateway.start(FakeGateway::Behaviour::relay);
        RawServer server("RAWPROG", gateway.port(), {{"T1", kMark, c.width, c.lines}});
        ASSERT_TRUE(gateway.wait_registered(kRegisterWaitMs));
        CallerOptions o;
        const ConnectionHandle h = NymOpen(&o.options);
        ASSERT_NE(h, 0) << last_error().message;
        const TableHandle t = table_of("T1", 4, {"abcd", "efgh"});
        ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
        TableEntry once[] = {{"T1", 2, 0, 4, t, 0, nullptr}, {}};
        TableEntry twice[] = {{"T1", 2, 0, 4, t, 0, nullptr}, {"T2", 2, 0, 4, t, 0, nullptr}, {}};

        EXPECT_EQ(NymCallReceive(h, "ANY", none, none, c.listed_twice ? twice : once, nullptr), 1);
        const ErrorInfo e = last_error();
        EXPECT_STREQ(e.key, "NYM_ERROR_PROTOCOL");
        EXPECT_NE(std::string(e.message).find("table T1 marked unchanged does not match the table sent"),
                  std::string::npos)
            << e.message;
        EXPECT_EQ(lines_of(t), (std::vector<std::string>{"abcd", "efgh"}));
        // The connection is dead.
        EXPECT_EQ(NymCallReceive(h, "ANY", none, none, once, nullptr), 1);
        NymClose(h);
    }
}

// With COMPRESSION set and a session whose two ends can unpack the codec,
// table data travels packed both ways where packing pays (a table of text
// lines) and plain where it does not (random bytes); every byte arrives as
// sent. Without the codec in the session everything goes plain.
TEST(Packing, TableDataPackedBothWaysWhereItPays) {
    struct Case {
        const char *compression;
        std::uint8_t gateway_codecs;
        std::uint8_t used;  // the codec expected on the wire, 0 for plain
    };
    const Case cases[] = {
        {"lz4", 0x03, 0x01}, {"ZSTD", 0x03, 0x02}, {"zstd", 0x01, 0},  // the session offers lz4 only
        {"lz4", 0x00, 0},                                              // a gateway that names no codecs
        {"off", 0x03, 0},
    };
    // 20000 record-like lines: 7 chunks of whole 80-byte lines.
    std::vector<std::string> text;
    for (int i = 0; i < 20000; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%08d,2026-12-%02d,CUSTOMER %05d,CITY %03d,%12.2f,OPEN", i,
                      i % 28 + 1, (i * 7919) % 50000, (i * 31) % 300, (i * 104729 % 1000000) / 100.0);
        std::string record(line);
        record.resize(80, ' ');
        text.push_back(record);
    }
    std::vector<std::string> poked = text;
    poked[0][0] = static_cast<char>(poked[0][0] ^ 1);
    // 4000 lines of bytes that do not pack: 2 chunks.
    std::vector<std::string> noise;
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 4000; ++i) {
        std::string line(80, '\0');
        for (char &ch : line) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            ch = static_cast<char>(x >> 56);
        }
        noise.push_back(line);
    }
    for (Case c : cases) {
        // A library built without compression sends everything plain.
        c.used &= nym::net::built_in_codecs();
        SCOPED_TRACE(std::string(c.compression) + " with gateway codecs " + std::to_string(c.gateway_codecs));
        FakeGateway gateway;
        gateway.set_codecs(c.gateway_codecs);
        const std::string dir = scratch_dir("net_loopback");
        use_config(dir, "PACKPROG", gateway.port(), std::string("COMPRESSION=") + c.compression + "\n");
        ServerChild server("PACKPROG", gateway.port());
        gateway.start(FakeGateway::Behaviour::relay);
        ASSERT_TRUE(gateway.wait_registered(kRegisterWaitMs));
        CallerOptions o;
        const ConnectionHandle h = NymOpen(&o.options);
        ASSERT_NE(h, 0) << last_error().message;
        const TableHandle t1 = table_of("T1", 80, text);
        const TableHandle t2 = table_of("T2", 80, noise);
        char mode[10] = {'p', 'o', 'k', 'e', ' ', ' ', ' ', ' ', ' ', ' '};
        ParameterEntry exports[] = {{"MODE", 4, 0, 10, mode}, {nullptr, 0, 0, 0, nullptr}};
        ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
        TableEntry tables[] = {{"T1", 2, 0, 80, t1, 0, nullptr}, {"T2", 2, 0, 80, t2, 0, nullptr}, {}};

        ASSERT_EQ(NymCallReceive(h, "ECHO", exports, none, tables, nullptr), 0) << last_error().message;
        EXPECT_EQ(lines_of(t1), poked);
        EXPECT_EQ(lines_of(t2), noise);
        NymClose(h);
        server.finish();
        const FakeGateway::Traffic sent = gateway.caller_traffic();
        const FakeGateway::Traffic back = gateway.server_traffic();
        EXPECT_EQ(sent.call_flags, c.used);
        EXPECT_EQ(sent.table_data_frames, 9u);
        // T1 goes packed both ways (the server changed it, so it comes back
        // in full); T2 goes plain and comes back as unchanged.
        EXPECT_EQ(sent.packed_frames, c.used != 0 ? 7u : 0u);
        EXPECT_EQ(back.table_data_frames, 7u);
        EXPECT_EQ(back.packed_frames, c.used != 0 ? 7u : 0u);
        const std::size_t raw = (text.size() + noise.size()) * 80;
        if (c.used != 0) {
            EXPECT_LT(sent.bytes, raw - text.size() * 80 / 2);
        } else {
            EXPECT_GT(sent.bytes, raw);
        }
    }
}

TEST_F(Session, OutcomesOfFailingFunctions) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    struct Case {
        const char *function;
        int result;
        const char *key;
        const char *message;
        const char *exception;
    };
    // ABORT ends the connection, so it comes last.
    const Case cases[] = {
        {"NOT_THERE", 3, "NYM_ERROR_EXCEPTION", "system exception FUNCTION_NOT_FOUND in NOT_THERE",
         "FUNCTION_NOT_FOUND"},
        {"FAIL", 1, "NYM_ERROR_FUNCTION_FAILED", "function FAIL failed with code 7", nullptr},
        {"SILENT", 0, "", "", nullptr},
        {"ABORT", 1, "NYM_ERROR_ABORTED", "disk full at line 3", nullptr},
    };
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    TableEntry no_tables[] = {{}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        const char *exception = nullptr;
        EXPECT_EQ(NymCallReceive(handle_, c.function, none, none, no_tables, &exception), c.result);
        if (c.result != 0) {
            EXPECT_STREQ(last_error().key, c.key);
            EXPECT_STREQ(last_error().message, c.message);
        }
        if (c.exception != nullptr) {
            ASSERT_NE(exception, nullptr);
            EXPECT_STREQ(exception, c.exception);
        }
    }
    const std::string report = server_->finish();
    EXPECT_EQ(report, "1 NYM_ERROR_ABORTED connection ended by NymAbort: disk full at line 3");
    NymClose(handle_);
}

TEST_F(Session, DocumentationOfInstalledFunctions) {
    ASSERT_NO_FATAL_FAILURE(open_session());
    const TableHandle functions = ItCreate("FUNCTIONS", 40, 0, 0);
    const TableHandle documentation = ItCreate("DOCUMENTATION", 1, 0, 0);
    TableEntry tables[] = {{"FUNCTIONS", 9, 0, 40, functions, 0, nullptr},
                           {"DOCUMENTATION", 13, 0, 1, documentation, 0, nullptr},
                           {}};
    char which[] = "ECHO";
    ParameterEntry exports[] = {{"FUNCTION", 8, 0, 4, which}, {nullptr, 0, 0, 0, nullptr}};
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};

    ASSERT_EQ(NymCallReceive(handle_, "NYM_FUNCTION_DOCS", exports, none, tables, nullptr), 0)
        << last_error().message;
    std::string text;
    for (const std::string &l : lines_of(documentation)) text += l;
    EXPECT_EQ(text, kEchoDocumentation);
    // One line per documentation line: the name in 30 columns, the text cut
    // to the caller's width of 40.
    const std::vector<std::string> lines = lines_of(functions);
    ASSERT_EQ(lines.size(), 5u);  // ECHO twice, FAIL, SILENT, ABORT
    EXPECT_EQ(lines[0], std::string("ECHO") + std::string(26, ' ') + "Echoes its");
    EXPECT_EQ(lines[1], std::string("ECHO") + std::string(26, ' ') + "and every ");
    EXPECT_EQ(lines[3], std::string("SILENT") + std::string(34, ' '));

    char unknown[] = "NOPE";
    ParameterEntry ask_unknown[] = {{"FUNCTION", 8, 0, 4, unknown}, {nullptr, 0, 0, 0, nullptr}};
    const char *exception = nullptr;
    EXPECT_EQ(NymCallReceive(handle_, "NYM_FUNCTION_DOCS", ask_unknown, none, tables, &exception), 3);
    EXPECT_STREQ(exception, "FUNCTION_NOT_FOUND");
    end_session();
}

TEST_F(Session, GatewayDroppingTheSessionEndsCallAndDispatch) {
    ASSERT_NO_FATAL_FAILURE(open_session(FakeGateway::Behaviour::close_session));
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    TableEntry no_tables[] = {{}};
    EXPECT_EQ(NymCallReceive(handle_, "ECHO", none, none, no_tables, nullptr), 1);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_CLOSED");
    EXPECT_STREQ(last_error().status, "NymCallReceive");
    // Further calls on the dead connection fail at once.
    EXPECT_EQ(NymCallReceive(handle_, "ECHO", none, none, no_tables, nullptr), 1);
    EXPECT_EQ(end_session().substr(0, 20), "1 NYM_ERROR_CLOSED c");
}

// Failures of NymOpen and NymAccept before any call, with the last error
// they leave.
TEST(Refusals, OpenAndAcceptSayWhy) {
    const std::string dir = scratch_dir("net_refusals");
    ClosedPort closed;
    const std::string refused = "connection to 127.0.0.1:" + std::to_string(closed.port) + " refused";

    use_config(dir, "P", closed.port);
    CallerOptions o;
    EXPECT_EQ(NymOpen(&o.options), 0);
    EXPECT_EQ(std::string(last_error().message), refused);
    EXPECT_STREQ(last_error().status, "NymOpen");

    std::string port = std::to_string(closed.port);
    char name[] = "srv", a[] = "-aP", g[] = "-g", host[] = "127.0.0.1", x[] = "-x";
    char *argv[] = {name, a, g, host, x, port.data(), nullptr};
    // A gateway that cannot be reached is tried again for
    // NYM_REGISTER_RETRY_MS; the failure then is the one last seen.
    ASSERT_EQ(::setenv("NYM_REGISTER_RETRY_MS", "300", 1), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NymAccept(argv), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ::unsetenv("NYM_REGISTER_RETRY_MS");
    EXPECT_EQ(std::string(last_error().message), refused);
    EXPECT_STREQ(last_error().status, "NymAccept");

    {
        FakeGateway gateway;
        gateway.start(FakeGateway::Behaviour::refuse_open);
        use_config(dir, "NOBODY", gateway.port());
        EXPECT_EQ(NymOpen(&o.options), 0);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_NOT_REGISTERED");
        EXPECT_STREQ(last_error().message, "program NOBODY is not registered");

        // Without a configuration file, -d names the program ID at the
        // gateway that -g and -x give.
        setenv("NYM_INI", (dir + "/no_such.ini").c_str(), 1);
        const std::string port_text = std::to_string(gateway.port());
        CallerOptions direct("DIRECT");
        direct.sub4.gateway_host = "127.0.0.1";
        direct.sub4.gateway_service = port_text.c_str();
        EXPECT_EQ(NymOpen(&direct.options), 0);
        EXPECT_STREQ(last_error().message, "program DIRECT is not registered");
        direct.sub4.gateway_service = nullptr;
        EXPECT_EQ(NymOpen(&direct.options), 0);
        EXPECT_EQ(std::string(last_error().message),
                  "destination DIRECT: no configuration file " + dir + "/no_such.ini");
    }
    {
        FakeGateway gateway;
        gateway.start(FakeGateway::Behaviour::garbage);
        use_config(dir, "P", gateway.port());
        EXPECT_EQ(NymOpen(&o.options), 0);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_PROTOCOL");
        EXPECT_NE(std::string(last_error().message).find("does not speak the nym protocol"),
                  std::string::npos);
    }

    {
        // A peer that takes the connection but never answers.
        FakeGateway silent;
        write_file(dir + "/zolnym.ini",
                   "[LOOP]\nTYPE=R\nPROGRAM_ID=P\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" +
                       std::to_string(silent.port()) + "\nHANDSHAKE_TIMEOUT_MS=200\n");
        EXPECT_EQ(NymOpen(&o.options), 0);
        EXPECT_EQ(std::string(last_error().message),
                  "no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 200 ms");
    }

    CallerOptions sna;
    sna.options.mode = NYM_MODE_SNA;
    EXPECT_EQ(NymOpen(&sna.options), 0);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_NOT_SUPPORTED");
    EXPECT_STREQ(last_error().message, "SNA mode (-2) is not supported");

    CallerOptions missing("NOPE");
    EXPECT_EQ(NymOpen(&missing.options), 0);
    EXPECT_EQ(std::string(last_error().message), "destination NOPE not found in " + dir + "/zolnym.ini");
}

TEST(Accept, OptionFaultsLeaveTheVectorUnchanged) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-a"}, "option -a needs a value"},
        {{"-aP", "-z"}, "unknown argument '-z' (registration options: -a -g -x -D -t)"},
        {{"-g", "h", "-x", "1"}, "no program ID given (-a or -D)"},
        {{"-a", "P", "-x1"}, "no gateway host given (-g or -D)"},
        {{"-aP", "-gh"}, "no gateway service given (-x or -D)"},
        {{"-aP", "-gh", "-xnot_a_service_name"}, "unknown gateway service 'not_a_service_name'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> storage = {"srv"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::vector<char *> before = argv;
        EXPECT_EQ(NymAccept(argv.data()), 0);
        EXPECT_STREQ(last_error().message, c.message);
        EXPECT_EQ(argv, before);
    }
}

TEST(Functions, InstallReplacesAndRefusesReservedOrEmpty) {
    const auto handler = [](ConnectionHandle) -> int32_t { return 0; };
    EXPECT_EQ(NymInstallFunction("TWICE", handler, "one"), 0);
    EXPECT_EQ(NymInstallFunction("TWICE", handler, "two"), 0);
    EXPECT_NE(NymInstallFunction("NYM_FUNCTION_DOCS", handler, ""), 0);
    EXPECT_NE(NymInstallFunction("", handler, ""), 0);
    EXPECT_NE(NymInstallFunction("NOHANDLER", nullptr, ""), 0);
    EXPECT_STREQ(last_error().status, "NymInstallFunction");
}

TEST(Close, TwiceAndAllAreHarmless) {
    EXPECT_EQ(NymClose(12345), 0);
    EXPECT_EQ(NymClose(0), 0);
    EXPECT_EQ(NymClose(0), 0);
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(NymCallReceive(12345, "F", none, none, nullptr, nullptr), 1);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
}

TEST(Trace, OperationsWithoutThePassword) {
    const std::string dir = scratch_dir("net_trace");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ClosedPort closed;
    use_config(dir, "P", closed.port);
    CallerOptions o;
    o.options.trace = 1;
    o.options.password = "geheim";
    o.sub4.flags = NYM_FLAG_GUI;
    EXPECT_EQ(NymOpen(&o.options), 0);
    const std::string trace = read_file(dir + "/dev_nym");
    EXPECT_NE(trace.find("NymOpen destination LOOP"), std::string::npos) << trace;
    EXPECT_NE(trace.find("password ***"), std::string::npos);
    EXPECT_NE(trace.find("-gui: no effect"), std::string::npos);
    EXPECT_NE(trace.find("NymOpen failed: connection to 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(trace.find("geheim"), std::string::npos);
}

}  // namespace
