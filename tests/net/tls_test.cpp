// Callers and servers over TLS against a scripted TLS gateway on loopback:
// sessions and calls through TLS, the gateway's certificate and name
// verified (each failure definite, named, and quick), client certificates,
// deadlines and a gateway gone in the middle of a call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nym.h"
#include "paths.h"
#include "scripted_gateway.h"
#include "standin.h"
#include "test_certs.h"

namespace {

using Clock = std::chrono::steady_clock;
using Script = ScriptedGateway::Script;

// Plain milliseconds for wait_connections, unlike kQuickFailure, which is a chrono duration so
// that it compares directly with differences of Clock.
constexpr int kWaitMs = 20000;
// How long any definite TLS failure may take: no retry, no waiting out a
// handshake timeout.
constexpr auto kQuickFailure = std::chrono::seconds(5);

ErrorInfo last_error() {
    ErrorInfo e{};
    NymLastError(&e);
    return e;
}

// options points into this same object through reserved1 and reserved2, so it must stay in place
// while options is in use: a copy would still point at the sub2 and sub4 of the object it was
// copied from. The default destination GW has to match the section name that use_config writes.
struct CallerOptions {
    ConnectionOptions options{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    explicit CallerOptions(const char *destination = "GW") {
        options.mode = NYM_MODE_DESTINATION;
        options.client = "100";
        options.user = "ALICE";
        options.password = "tls-password";
        options.language = "E";
        options.reserved1 = &sub2;
        options.reserved2 = &sub4;
        sub2.destination = destination;
    }
};

// The files come from the shared test certificates under cert_name. Tests in which the gateway
// demands a client certificate pass the CA to check it against as client_ca; the others leave it
// empty.
ScriptedGateway::Tls gateway_tls(const std::string &cert_name, const std::string &client_ca = "") {
    const TestCerts &c = test_certs();
    return {true, c.cert(cert_name), c.key(cert_name), client_ca};
}

// Each line must hold at least width bytes, because exactly width are copied whatever its length;
// a longer line is cut, a shorter one would be read past its end.
TableHandle table_of(int width, const std::vector<std::string> &lines) {
    const TableHandle t = ItCreate("T1", width, 0, 0);
    for (const std::string &l : lines) std::memcpy(ItAppLine(t), l.data(), static_cast<std::size_t>(width));
    return t;
}

// Rows are taken as exactly the table's width, with no search for a terminator, so trailing blanks
// survive and results compare byte for byte with what table_of put in.
std::vector<std::string> lines_of(TableHandle t) {
    std::vector<std::string> lines;
    const int width = ItLeng(t);
    // Rows count from 1, and the null pointer ItGetLine gives after the last row ends the loop; an
    // empty table yields an empty vector.
    for (int i = 1; const char *p = static_cast<const char *>(ItGetLine(t, i)); ++i)
        lines.emplace_back(p, width);
    return lines;
}

// One folder for the whole program: the trace file, once opened, stays open.
const std::string &test_dir() {
    static const std::string dir = scratch_dir("net_tls");
    return dir;
}

// Tests share one order of steps: start the gateway, hand its port to use_config, then call
// NymOpen or NymAccept, since the port is known only once the gateway exists. The working
// directory and NYM_INI belong to the whole process, so two of these tests cannot run at once in
// one process.
class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_dir();
        // trace() looks for dev_nym in this folder, so the process has to be in it before a traced
        // test makes its first call.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // Called here so that trouble with making the certificates stops the test before its body,
        // instead of surfacing as an exception in the middle of it.
        ASSERT_NO_THROW(test_certs());
    }
    // Destination GW: program TLSPROG at 127.0.0.1 (or host) and port,
    // with these keys.
    void use_config(std::uint16_t port, const std::string &keys, const std::string &host = "127.0.0.1") {
        // The file is written whole on each call, so a test can move to another port or other keys
        // between two opens. The keys go last and thus fall into section GW; each of them must
        // bring its own newline.
        const std::string path = dir_ + "/zolnym.ini";
        write_file(path, "[GW]\nTYPE=R\nPROGRAM_ID=TLSPROG\nGATEWAY_HOST=" + host +
                             "\nGATEWAY_SERVICE=" + std::to_string(port) + "\n" + keys);
        setenv("NYM_INI", path.c_str(), 1);
    }
    // Ends in a newline so that tests can append further keys directly.
    std::string trusted() const { return "TLS=ON\nTLS_CA_FILE=" + test_certs().ca() + "\n"; }
    std::string trace() const { return read_file(dir_ + "/dev_nym"); }

    std::string dir_;
};

// Sends table T1 of lines to ECHO on a new connection; the lines come back
// in reverse order.
void echo_through(const std::vector<std::string> &lines) {
    CallerOptions o;
    const ConnectionHandle h = NymOpen(&o.options);
    // A failed ASSERT leaves only this helper, not the test that called it, which is why the
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(h, 0) << last_error().message;
    const int width = static_cast<int>(lines.front().size());
    const TableHandle t = table_of(width, lines);
    // Both lists end at an empty entry: the table list holds T1 and then the end mark, while none
    // holds nothing but the end mark and so passes no parameters. The 2 is the length of the name
    // T1.
    TableEntry tables[] = {{"T1", 2, 0, width, t, 0, nullptr}, {}};
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(NymCallReceive(h, "ECHO", none, none, tables, nullptr), 0) << last_error().message;
    EXPECT_EQ(lines_of(t), std::vector<std::string>(lines.rbegin(), lines.rend()));
    NymClose(h);
}

// Checks how calls are packed into TLS records at two sizes, where many tiny writes and large
// frames could each go wrong, and then what the trace says about both sessions.
TEST_F(Tls, CallerOpensAndCallsThroughTls) {
    ScriptedGateway gateway(Script::serve, gateway_tls("gateway"));
    use_config(gateway.port(), trusted() + "TRACE=1\n");

    // A small call: CALL, 100 short lines and CALL_END gathered into one
    // record; with the preamble, OPEN and TLS 1.3's close_notify (which
    // travels as application data) four in all.
    std::vector<std::string> small;
    // Counting from 1000 keeps the number at four digits, so all the lines are 12 bytes long, as
    // echo_through needs when it takes the width from the first line.
    for (int i = 0; i < 100; ++i) small.push_back("line " + std::to_string(1000 + i) + "   ");
    ASSERT_NO_FATAL_FAILURE(echo_through(small));
    ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));
    ScriptedGateway::Seen seen = gateway.seen();
    EXPECT_TRUE(seen.tls_done);
    EXPECT_EQ(seen.server_name, "") << "an address is no name to send";
    EXPECT_EQ(seen.frames, std::vector<std::string>{"OPEN"});
    EXPECT_EQ(seen.calls, 1u);
    EXPECT_LE(seen.records, 4u) << seen.record_bytes << " bytes";

    // 2 MB in frames of 256 KiB: records of 16 KiB, not one per frame head.
    std::vector<std::string> large;
    // The letters repeat every 26 rows, so a row shifted by one within the table shows up in the
    // comparison.
    for (int i = 0; i < 20000; ++i) large.push_back(std::string(100, static_cast<char>('a' + i % 26)));
    // By the pattern the last row, number 19999, would be all 'f'. A row found nowhere else must
    // come back first, which shows that the end of the table arrived and was reversed.
    large.back() = std::string(99, 'z') + "!";
    ASSERT_NO_FATAL_FAILURE(echo_through(large));
    ASSERT_TRUE(gateway.wait_connections(2, kWaitMs));
    // seen() describes the latest connection and is no running total: the second session again
    // shows one call.
    seen = gateway.seen();
    EXPECT_EQ(seen.calls, 1u);
    // 2,000,000 bytes fill 122 records of 16384 bytes and leave 1,152 over, so at least 123
    // records are needed. The bound of 126 leaves room for the session's other small records, but
    // not for a record per frame head.
    const std::size_t whole_records = 20000 * 100 / 16384;
    EXPECT_GT(seen.records, whole_records);
    EXPECT_LE(seen.records, whole_records + 4) << seen.record_bytes / seen.records << " bytes a record";

    const std::string text = trace();
    EXPECT_NE(text.find("tls on"), std::string::npos) << text;
    // The searched text stops at the dot so that both TLS 1.2 and TLS 1.3 match.
    EXPECT_NE(text.find("NymOpen TLS TLSv1."), std::string::npos) << text;
    EXPECT_NE(text.find("verified for 127.0.0.1"), std::string::npos) << text;
    // This is the password CallerOptions logs on with; tracing must not write it out.
    EXPECT_EQ(text.find("tls-password"), std::string::npos) << text;
}

TEST_F(Tls, SystemCasAreTheDefault) {
    // Without TLS_CA_FILE the system's CAs are trusted: OpenSSL takes their
    // file from SSL_CERT_FILE when set, so the test CA stands in for them.
    ScriptedGateway gateway(Script::serve, gateway_tls("gateway"));
    use_config(gateway.port(), "TLS=ON\n");
    CallerOptions o;
    setenv("SSL_CERT_FILE", test_certs().ca().c_str(), 1);
    const ConnectionHandle trusted = NymOpen(&o.options);
    EXPECT_NE(trusted, 0) << last_error().message;
    NymClose(trusted);
    // The gateway and its certificate stay the same and only the CA file changes. The failure that
    // follows shows that the first success rested on this variable, and that the file is looked up
    // anew for each open.
    setenv("SSL_CERT_FILE", test_certs().other_ca().c_str(), 1);
    EXPECT_EQ(NymOpen(&o.options), 0);
    // The checks before this are EXPECTs, so this line is reached even when one fails and later
    // tests do not inherit the variable.
    unsetenv("SSL_CERT_FILE");
    EXPECT_NE(std::string(last_error().message).find("certificate verify failed: unable to get local issuer"),
              std::string::npos)
        << last_error().message;
}

TEST_F(Tls, ServerRegistersWithItsClientCertificate) {
    // The gateway asks for a client certificate and checks it; the server
    // then answers a call through TLS.
    ScriptedGateway gateway(Script::call_server, gateway_tls("gateway", test_certs().ca()));
    // 3000 rows of 40 bytes, joined without separators, make 120,000 bytes, so the table cannot
    // fit in one TLS record in either direction.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += std::string(40, static_cast<char>('A' + i % 26));
    gateway.set_call_table(40, lines);
    const TestCerts &c = test_certs();
    use_config(gateway.port(), trusted() + "TLS_CERT_FILE=" + c.cert("filer") + "\nTLS_KEY_FILE=" +
                                   c.key("filer") + "\nTLS_SERVER_NAME=localhost\nTRACE=1\n");
    ASSERT_EQ(NymInstallFunction(
                  "ECHO",
                  [](ConnectionHandle handle) -> int32_t {
                      // Width and table handle are left at 0 for NymGetData to fill in. The same
                      // array then goes to NymSendData, so the rows return unchanged and in order,
                      // unlike the reversed echo of the scripted gateway.
                      TableEntry tables[] = {{"T1", 2, 0, 0, 0, 0, nullptr}, {}};
                      ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
                      if (NymGetData(handle, none, tables) != 0) return 1;
                      return NymSendData(handle, none, tables);
                  },
                  nullptr),
              0)
        << last_error().message;
    // Writable arrays, because argv takes char pointers and string literals are const. -DGW
    // selects the section that use_config wrote.
    char name[] = "server", d[] = "-DGW";
    char *argv[] = {name, d, nullptr};
    const ConnectionHandle h = NymAccept(argv);
    ASSERT_NE(h, 0) << last_error().message;
    EXPECT_EQ(NymDispatch(h), 0) << last_error().message;
    NymClose(h);
    ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));
    const ScriptedGateway::Seen seen = gateway.seen();
    // The common name inside the certificate differs from the name its file is stored under, so
    // this value can only come from the certificate itself.
    EXPECT_EQ(seen.client_cert_cn, "filer-a");
    EXPECT_EQ(seen.server_name, "localhost");
    EXPECT_EQ(seen.program_id, "TLSPROG");
    EXPECT_TRUE(seen.reply_ok);
    EXPECT_EQ(seen.reply_lines, lines);
    const std::string text = trace();
    EXPECT_NE(text.find("NymAccept TLS TLSv1."), std::string::npos) << text;
    EXPECT_NE(text.find("verified for localhost"), std::string::npos) << text;
}

TEST_F(Tls, ServerWithoutACertificateIsTurnedAway) {
    ScriptedGateway gateway(Script::serve, gateway_tls("gateway", test_certs().ca()));
    // No client certificate is configured although the gateway asks for one. The retry time of 20
    // s is far above kQuickFailure, so a server that kept trying to register would fail the time
    // check.
    use_config(gateway.port(), trusted() + "REGISTER_RETRY_MS=20000\n");
    char name[] = "server", d[] = "-DGW";
    char *argv[] = {name, d, nullptr};
    const auto start = Clock::now();
    EXPECT_EQ(NymAccept(argv), 0);
    EXPECT_LT(Clock::now() - start, kQuickFailure);
    const ErrorInfo e = last_error();
    EXPECT_STREQ(e.key, "NYM_ERROR_COMMUNICATION");
    // Under TLS 1.3 the gateway's verdict on our certificate comes after
    // our side of the handshake is done: with the answer to REGISTER.
    EXPECT_EQ(std::string(e.message), "receiving from 127.0.0.1:" + std::to_string(gateway.port()) +
                                          " failed: tlsv13 alert certificate required");
    EXPECT_TRUE(gateway.wait_connections(1, kWaitMs));
}

// Each failure of the gateway's side ends NymOpen and NymAccept at once with
// its reason, and a registration does not try it again as if the gateway
// were away.
TEST_F(Tls, FailuresAreDefiniteNamedAndQuick) {
    struct Case {
        const char *what;
        Script script;
        const char *cert;  // null: a plain gateway
        const char *host;
        std::string keys;
        std::string reason;
    };
    // A CA that is valid in itself but did not sign the gateway's certificate: the mirror image of
    // the first case, where the certificate changes and the trusted CA stays.
    const std::string other_ca = "TLS=ON\nTLS_CA_FILE=" + test_certs().other_ca() + "\n";
    const Case cases[] = {
        {"signed by another CA", Script::serve, "other-gateway", "127.0.0.1", trusted(),
         "certificate verify failed: unable to get local issuer certificate"},
        {"CA that signed nothing of it", Script::serve, "gateway", "127.0.0.1", other_ca,
         "certificate verify failed: unable to get local issuer certificate"},
        {"certificate of another host", Script::serve, "wrong-host", "localhost", trusted(),
         "certificate verify failed: hostname mismatch"},
        {"certificate without the address", Script::serve, "wrong-host", "127.0.0.1", trusted(),
         "certificate verify failed: IP address mismatch"},
        {"TLS_SERVER_NAME not in the certificate", Script::serve, "gateway", "127.0.0.1",
         trusted() + "TLS_SERVER_NAME=elsewhere.example\n", "certificate verify failed: hostname mismatch"},
        {"expired", Script::serve, "expired", "127.0.0.1", trusted(),
         "certificate verify failed: certificate has expired"},
        {"plain gateway", Script::serve, nullptr, "127.0.0.1", trusted(),
         "connection closed by the gateway (is TLS switched on there?)"},
        {"not a gateway", Script::garbage, nullptr, "127.0.0.1", trusted(), "wrong version number"},
        {"silent peer", Script::silent, nullptr, "127.0.0.1", trusted() + "CONNECT_TIMEOUT_MS=300\n",
         "no answer within 300 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each of the nine cases runs once as caller and once as server, 18 runs in all, because
        // both sides must report the same key and the same text.
        for (const bool server : {false, true}) {
            SCOPED_TRACE(server ? "NymAccept" : "NymOpen");
            // A new gateway for each run keeps its connection count separate, so the wait for one
            // connection below concerns this run alone.
            ScriptedGateway gateway(c.script,
                                    c.cert != nullptr ? gateway_tls(c.cert) : ScriptedGateway::Tls{});
            // Both times are 20 s, four times kQuickFailure, so a retry or a handshake timeout
            // waited out would show in the elapsed time. The silent peer is the case that ends by
            // a timeout, the 300 ms of its own CONNECT_TIMEOUT_MS.
            use_config(gateway.port(), c.keys + "REGISTER_RETRY_MS=20000\nHANDSHAKE_TIMEOUT_MS=20000\n",
                       c.host);
            const auto start = Clock::now();
            if (server) {
                char name[] = "server", d[] = "-DGW";
                char *argv[] = {name, d, nullptr};
                EXPECT_EQ(NymAccept(argv), 0);
            } else {
                CallerOptions o;
                EXPECT_EQ(NymOpen(&o.options), 0);
            }
            EXPECT_LT(Clock::now() - start, kQuickFailure);
            const ErrorInfo e = last_error();
            EXPECT_STREQ(e.key, "NYM_ERROR_COMMUNICATION");
            // The message names the configured host, not the name that was verified: with
            // TLS_SERVER_NAME=elsewhere.example it still says 127.0.0.1.
            EXPECT_EQ(std::string(e.message), "TLS handshake with gateway " + std::string(c.host) + ":" +
                                                  std::to_string(gateway.port()) + " failed: " + c.reason);
            // One connection only: nothing was tried again.
            EXPECT_TRUE(gateway.wait_connections(1, kWaitMs));
        }
    }
}

TEST_F(Tls, CallDeadlineHoldsUnderTls) {
    ScriptedGateway gateway(Script::stall, gateway_tls("gateway"));
    use_config(gateway.port(), trusted() + "CALL_TIMEOUT_MS=400\n");
    CallerOptions o;
    const ConnectionHandle h = NymOpen(&o.options);
    ASSERT_NE(h, 0) << last_error().message;
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    const auto start = Clock::now();
    EXPECT_EQ(NymCallReceive(h, "SLOW", none, none, nullptr, nullptr), 1);
    const auto took = Clock::now() - start;
    // The lower bound sits 50 ms under the 400 ms deadline to allow for timer rounding, yet still
    // shows that the call waited and did not fail at once for another reason.
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, kQuickFailure);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_TIMEOUT");
    NymClose(h);
}

TEST_F(Tls, GatewayGoneInTheMiddleOfACall) {
    // The gateway closes right after OPENED while 8 MB go out: the call
    // fails, and the process gets no SIGPIPE from the TLS layer's writes.
    ScriptedGateway gateway(Script::close_after_opened, gateway_tls("gateway"));
    use_config(gateway.port(), trusted());
    CallerOptions o;
    const ConnectionHandle h = NymOpen(&o.options);
    ASSERT_NE(h, 0) << last_error().message;
    // Waiting here lets the gateway get its part done before the call starts, so that the table is
    // sent towards a peer that is leaving.
    ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));
    // 8000 rows of 1000 bytes are more than socket buffers usually take in one go, so the call has
    // to keep writing and meets the closed connection.
    const TableHandle t = table_of(1000, std::vector<std::string>(8000, std::string(1000, 'x')));
    TableEntry tables[] = {{"T1", 2, 0, 1000, t, 0, nullptr}, {}};
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(NymCallReceive(h, "ECHO", none, none, tables, nullptr), 1);
    const std::string key = last_error().key;
    // Whether the call first notices the close or a failed write depends on timing, so either key
    // is accepted; the address in the message is required in both cases.
    EXPECT_TRUE(key == "NYM_ERROR_CLOSED" || key == "NYM_ERROR_COMMUNICATION")
        << key << ": " << last_error().message;
    EXPECT_NE(std::string(last_error().message).find("127.0.0.1:" + std::to_string(gateway.port())),
              std::string::npos)
        << last_error().message;
    NymClose(h);
}

TEST_F(Tls, CredentialsTravelInsideTls) {
    ScriptedGateway gateway(Script::logon_wanted, gateway_tls("gateway"));
    use_config(gateway.port(), trusted());
    CallerOptions o;
    const ConnectionHandle h = NymOpen(&o.options);
    ASSERT_NE(h, 0) << last_error().message;
    NymClose(h);
    ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));
    const ScriptedGateway::Seen seen = gateway.seen();
    EXPECT_TRUE(seen.tls_done);
    // The first test logs on with the same options and sends OPEN alone. The credentials follow as
    // a frame of their own when the gateway wants a logon.
    EXPECT_EQ(seen.frames, (std::vector<std::string>{"OPEN", "CREDENTIALS"}));
    EXPECT_EQ(seen.user, "ALICE");
    EXPECT_EQ(seen.password, "tls-password");
}

TEST_F(Tls, FilesThatCannotBeUsedAreConfigurationFaults) {
    // Found before anything is connected: the port has no listener.
    const TestCerts &c = test_certs();
    const std::string missing = dir_ + "/missing.pem";
    const std::string not_pem = dir_ + "/not.pem";
    // This file exists and can be read, so its cases reach the parsing of the content, whereas
    // missing.pem is never created and fails on opening.
    write_file(not_pem, "not a certificate\n");
    struct Case {
        std::string keys;
        std::string message;
    };
    // Each case spoils one thing and keeps the rest usable, so the message can name just that
    // file. In the last one both files are sound, but the key belongs to another certificate.
    const Case cases[] = {
        {"TLS=ON\nTLS_CA_FILE=" + missing + "\n",
         "destination GW: cannot read TLS_CA_FILE " + missing + ": No such file or directory"},
        {"TLS=ON\nTLS_CA_FILE=" + not_pem + "\n",
         "destination GW: TLS_CA_FILE " + not_pem + " holds no usable certificate"},
        {"TLS=ON\nTLS_CERT_FILE=" + missing + "\nTLS_KEY_FILE=" + c.key("filer") + "\n",
         "destination GW: cannot read TLS_CERT_FILE " + missing + ": No such file or directory"},
        {"TLS=ON\nTLS_CERT_FILE=" + c.cert("filer") + "\nTLS_KEY_FILE=" + not_pem + "\n",
         "destination GW: TLS_KEY_FILE " + not_pem + " holds no usable key"},
        {"TLS=ON\nTLS_CERT_FILE=" + c.cert("filer") + "\nTLS_KEY_FILE=" + c.key("rogue") + "\n",
         "destination GW: TLS_KEY_FILE " + c.key("rogue") + " is not the key of TLS_CERT_FILE " +
             c.cert("filer")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.keys);
        use_config(1, k.keys);
        CallerOptions o;
        EXPECT_EQ(NymOpen(&o.options), 0);
        // An attempt to connect to port 1 would end in a communication error, so this key also
        // shows that the files are checked first.
        EXPECT_STREQ(last_error().key, "NYM_ERROR_CONFIG");
        // Only the start is compared, which lets further detail follow the fixed text.
        EXPECT_EQ(std::string(last_error().message).substr(0, k.message.size()), k.message)
            << last_error().message;
    }
}

}  // namespace
