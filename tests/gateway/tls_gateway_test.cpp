// nymgw with a certificate, as a process: TLS and plain peers on one port,
// the refusals of tls = required and tls = off, failed TLS handshakes, and
// client certificates as identities of the access rules. The certificates
// are made by test_certs(); the raw client speaks TLS through OpenSSL.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gateway_process.h"
#include "made_certs.h"
#include "raw_client.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

std::string refusal_key(const std::optional<Frame> &got) {
    return got && (got->type == FrameType::refused || got->type == FrameType::error)
               ? std::string(got->refusal().key)
               : "(no refusal)";
}

std::string refusal_message(const std::optional<Frame> &got) {
    return got && (got->type == FrameType::refused || got->type == FrameType::error)
               ? std::string(got->refusal().message)
               : "(no refusal)";
}

// The gateway's certificate and key, the mode, and whatever else follows.
std::string tls_config(const std::string &mode, const std::string &extra = {}) {
    const auto &certs = test_certs();
    return "tls_cert_file = " + certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") +
           "\ntls = " + mode + "\n" + extra;
}

// Trusts the test CA; with a name, shows that client certificate.
TlsOptions tls_as(const std::string &name = {}) {
    const auto &certs = test_certs();
    if (name.empty()) return {certs.ca(), {}, {}, {}};
    return {certs.ca(), certs.cert(name), certs.key(name), {}};
}

std::unique_ptr<RawClient> connect(std::uint16_t port, bool tls, const TlsOptions &options = tls_as()) {
    auto client = std::make_unique<RawClient>(port);
    if (tls) {
        const std::string failure = client->start_tls(options);
        EXPECT_EQ(failure, "");
    }
    return client;
}

// A call with a table larger than a TLS record and than the gateway's
// first read buffer goes from caller to server, and a reply comes back.
void pass_a_call(RawClient &caller, RawClient &server) {
    constexpr std::uint32_t kWidth = 100, kLines = 3000;
    std::string lines;
    for (std::uint32_t i = 0; i < kLines; ++i)
        lines += std::string(kWidth - 1, static_cast<char>('a' + i % 26)) + "\n";
    std::thread sending([&] {
        caller.send(call("Z_COPY", {{"NAME", 0, "value"}}, {{"LINES", 0, kWidth, kLines}}));
        caller.send(table_data(0, lines));
        caller.send(empty(FrameType::call_end));
    });
    const auto got_call = server.read_frame();
    ASSERT_TRUE(got_call && got_call->type == FrameType::call);
    const auto got_data = server.read_frame();
    ASSERT_TRUE(got_data && got_data->type == FrameType::table_data);
    EXPECT_EQ(got_data->payload.size(), 4 + lines.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), got_data->payload.begin() + 4,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    const auto got_end = server.read_frame();
    ASSERT_TRUE(got_end && got_end->type == FrameType::call_end);
    sending.join();
    server.send(reply());
    server.send(reply_end(proto::Outcome::ok));
    const auto got_reply = caller.read_frame();
    ASSERT_TRUE(got_reply && got_reply->type == FrameType::reply);
    const auto got_reply_end = caller.read_frame();
    ASSERT_TRUE(got_reply_end && got_reply_end->type == FrameType::reply_end);
}

// Every pairing of TLS and plain servers and callers, on one port.
TEST(GatewayTls, TlsAndPlainPeersShareThePortAndFramesPass) {
    GatewayProcess gateway(tls_config("allowed"));
    struct Case {
        const char *program;
        bool server_tls;
        bool caller_tls;
    };
    const Case cases[] = {{"BOTH_TLS", true, true},
                          {"SERVER_TLS", true, false},
                          {"CALLER_TLS", false, true},
                          {"NONE_TLS", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        auto server = connect(gateway.port(), c.server_tls);
        const auto registered = server->register_program(c.program);
        ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
        auto caller = connect(gateway.port(), c.caller_tls);
        const auto opened = caller->open_program(c.program);
        ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
        const auto session = server->read_frame();
        ASSERT_TRUE(session && session->type == FrameType::session);
        pass_a_call(*caller, *server);
    }
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// Bytes that OpenSSL has decrypted already do not make the socket readable:
// a preamble and a frame in one record, and an idle server's next frames
// in one record, must all be read without waiting for more.
TEST(GatewayTls, FramesSentInOneRecordWithThePreambleAreRead) {
    GatewayProcess gateway(tls_config("required"));
    const std::string ours = preamble();
    auto server = connect(gateway.port(), true);
    proto::Bytes first(ours.begin(), ours.end());
    proto::write_register(first, "PIPELINED");
    server->send(first);
    EXPECT_EQ(server->read_bytes(proto::kPreambleSize).size(), proto::kPreambleSize);
    const auto registered = server->read_frame();
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);

    auto caller = connect(gateway.port(), true);
    proto::Bytes opening(ours.begin(), ours.end());
    proto::write_open(opening, "PIPELINED");
    caller->send(opening);
    EXPECT_EQ(caller->read_bytes(proto::kPreambleSize).size(), proto::kPreambleSize);
    const auto opened = caller->read_frame();
    ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
    const auto session = server->read_frame();
    ASSERT_TRUE(session && session->type == FrameType::session);

    proto::Bytes whole_call = call("Z_PING");
    const auto end = empty(FrameType::call_end);
    whole_call.insert(whole_call.end(), end.begin(), end.end());
    caller->send(whole_call);
    const auto got_call = server->read_frame();
    ASSERT_TRUE(got_call && got_call->type == FrameType::call);
    const auto got_end = server->read_frame();
    ASSERT_TRUE(got_end && got_end->type == FrameType::call_end);
    proto::Bytes answer = reply();
    const auto done = reply_end(proto::Outcome::ok);
    answer.insert(answer.end(), done.begin(), done.end());
    server->send(answer);
    const auto got_reply = caller->read_frame();
    ASSERT_TRUE(got_reply && got_reply->type == FrameType::reply);
    const auto got_reply_end = caller->read_frame();
    ASSERT_TRUE(got_reply_end && got_reply_end->type == FrameType::reply_end);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// With tls = required a plain peer hears why at once; the deadlines are
// long, so an answer that does not come fails the test instead of passing
// as a timeout.
TEST(GatewayTls, RequiredRefusesAPlainPeerWithAnError) {
    GatewayProcess gateway(tls_config("required", "preamble_timeout_ms = 60000\nlogon_timeout_ms = 60000\n"));
    RawClient plain(gateway.port());
    const auto answer = plain.open_program("FILER");
    EXPECT_EQ(refusal_key(answer), "NYM_ERROR_NOT_ALLOWED");
    EXPECT_EQ(refusal_message(answer), "this gateway takes TLS connections only");
    EXPECT_TRUE(plain.wait_closed());
    EXPECT_TRUE(gateway.wait_for_log(": this gateway takes TLS connections only"));
    // A TLS caller gets on as usual.
    auto caller = connect(gateway.port(), true);
    EXPECT_EQ(refusal_key(caller->open_program("FILER")), "NYM_ERROR_NOT_REGISTERED");
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// Without a certificate a TLS client is closed, with a line in the log;
// plain peers are served as before.
TEST(GatewayTls, TlsToAGatewayWithoutCertificateIsClosedAndLogged) {
    GatewayProcess gateway;
    RawClient tls(gateway.port());
    EXPECT_NE(tls.start_tls(tls_as()), "");
    EXPECT_TRUE(gateway.wait_for_log("TLS from 127.0.0.1:"));
    EXPECT_TRUE(gateway.wait_for_log(", but this gateway has no certificate (tls = off)"));
    RawClient plain(gateway.port());
    EXPECT_EQ(refusal_key(plain.open_program("FILER")), "NYM_ERROR_NOT_REGISTERED");
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// A TLS handshake that fails or stalls ends the connection, logged with
// its reason; the gateway goes on serving.
TEST(GatewayTls, FailedAndStalledTlsHandshakesAreClosedAndLogged) {
    GatewayProcess gateway(tls_config("allowed", "preamble_timeout_ms = 300\n"));
    {
        // A handshake record of nonsense.
        RawClient garbage(gateway.port());
        garbage.send(std::string("\x16\x03\x01\x00\x05hello", 10));
        EXPECT_TRUE(garbage.wait_closed());
        EXPECT_TRUE(gateway.wait_for_log("TLS handshake with 127.0.0.1:"));
        EXPECT_TRUE(gateway.wait_for_log(" failed: "));
    }
    {
        // The first byte of a handshake, then nothing: no ERROR frame can
        // be sent halfway into TLS, so the connection just closes.
        RawClient stalled(gateway.port());
        stalled.send(std::string("\x16", 1));
        EXPECT_TRUE(stalled.wait_closed());
        EXPECT_TRUE(gateway.wait_for_log("no TLS handshake within 300 ms"));
    }
    {
        // The client does not trust the gateway's CA.
        RawClient doubting(gateway.port());
        EXPECT_NE(doubting.start_tls({test_certs().other_ca(), {}, {}, {}}), "");
    }
    auto caller = connect(gateway.port(), true);
    EXPECT_EQ(refusal_key(caller->open_program("FILER")), "NYM_ERROR_NOT_REGISTERED");
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// TLS 1.2 is the oldest version taken, TLS 1.3 the one chosen when offered.
TEST(GatewayTls, TakesTls12AndNothingOlder) {
    GatewayProcess gateway(tls_config("required"));
    struct Case {
        const char *name;
        int max_version;
        bool taken;
    };
    const Case cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, true},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.0", TLS1_VERSION, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(gateway.port());
        auto options = tls_as();
        options.max_version = c.max_version;
        const std::string failure = client.start_tls(options);
        EXPECT_EQ(failure.empty(), c.taken) << failure;
        if (c.taken) {
            EXPECT_EQ(client.tls_version(), c.max_version);
            EXPECT_EQ(refusal_key(client.open_program("FILER")), "NYM_ERROR_NOT_REGISTERED");
        }
    }
    EXPECT_TRUE(gateway.wait_for_log("TLS handshake with 127.0.0.1:"));
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// On SIGTERM a TLS peer gets its ERROR inside TLS and a clean end of the
// TLS stream (close_notify), and one halfway into its TLS handshake is
// just closed; the gateway exits 0.
TEST(GatewayTls, StoppingEndsTlsConnectionsCleanly) {
    GatewayProcess gateway(tls_config("allowed", "preamble_timeout_ms = 60000\nlogon_timeout_ms = 60000\n"));
    auto server = connect(gateway.port(), true);
    const auto registered = server->register_program("FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
    RawClient halfway(gateway.port());
    halfway.send(std::string("\x16", 1));
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
    const auto last = server->read_frame();
    EXPECT_EQ(refusal_key(last), "NYM_ERROR_CLOSED");
    EXPECT_EQ(refusal_message(last), "the gateway is stopping");
    EXPECT_TRUE(server->wait_closed());
    EXPECT_EQ(server->tls_error(), "");
    EXPECT_TRUE(halfway.wait_closed());
}

// FILER is served only by the holder of the filer-a certificate and
// called by its DNS name; plain peers keep their address rules.
constexpr const char *kCertRules =
    "FILER register cert:filer-a\n"
    "FILER call cert:filer-a.example\n"
    "DEEP register cert:deep-filer\n"
    "OPEN_TO_ALL call any\n";

class ClientCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_ = std::make_unique<GatewayProcess>(
            tls_config("allowed", "tls_client_ca_file = " + test_certs().ca() + "\naccess_file = access\n"),
            std::vector<std::pair<std::string, std::string>>{{"access", kCertRules}});
    }
    void TearDown() override { EXPECT_EQ(gateway_->stop(SIGTERM), 0); }
    std::uint16_t port() const { return gateway_->port(); }

    std::unique_ptr<GatewayProcess> gateway_;
};

// The server with the right certificate registers; a rogue one with
// another certificate of the same CA, a TLS peer without one and a plain
// peer cannot take the program ID over, and calls go to the right server.
TEST_F(ClientCertificates, OnlyTheNamedCertificateRegistersAndCalls) {
    auto filer = connect(port(), true, tls_as("filer"));
    const auto registered = filer->register_program("FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
    struct Case {
        const char *name;
        bool tls;
        const char *cert;
        bool as_server;
        const char *refused;
    };
    const Case cases[] = {
        {"a rogue certificate", true, "rogue", true,
         "program ID FILER may not be registered from 127.0.0.1 with certificate rogue"},
        {"TLS without a certificate", true, "", true,
         "program ID FILER may not be registered from 127.0.0.1"},
        {"plain", false, "", true, "program ID FILER may not be registered from 127.0.0.1"},
        {"a rogue caller", true, "rogue", false,
         "program ID FILER may not be called from 127.0.0.1 with certificate rogue"},
        {"a plain caller", false, "", false, "program ID FILER may not be called from 127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect(port(), c.tls, tls_as(c.cert));
        const auto answer = c.as_server ? peer->register_program("FILER") : peer->open_program("FILER");
        EXPECT_EQ(refusal_key(answer), "NYM_ERROR_NOT_ALLOWED");
        EXPECT_EQ(refusal_message(answer), c.refused);
        EXPECT_TRUE(peer->wait_closed());
    }
    auto caller = connect(port(), true, tls_as("filer"));
    const auto opened = caller->open_program("FILER");
    ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
    const auto session = filer->read_frame();
    ASSERT_TRUE(session && session->type == FrameType::session);
    pass_a_call(*caller, *filer);
}

// A client that resumes its TLS session keeps the identity of the
// certificate it showed in the first.
TEST_F(ClientCertificates, AResumedSessionKeepsItsCertificate) {
    auto first = connect(port(), true, tls_as("filer"));
    const auto registered = first->register_program("FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
    auto again = tls_as("filer");
    again.resume = first->tls_session();
    ASSERT_TRUE(again.resume);
    auto second = connect(port(), true, again);
    EXPECT_TRUE(second->tls_resumed());
    const auto also = second->register_program("FILER");
    EXPECT_TRUE(also && also->type == FrameType::registered) << refusal_message(also);
}

// A ticket made with a client certificate ends with the certificate: its
// lifetime is no longer than what is left of the certificate, and once the
// certificate has expired the gateway takes the ticket no more, so that the
// client has to show its certificate again, which fails. Over TLS 1.3 and
// 1.2; the certificate is valid for a few seconds, and the test waits them
// out.
TEST_F(ClientCertificates, AResumedSessionEndsWithItsCertificate) {
    constexpr long kValidSeconds = 3;
    const std::string dir = make_temp_dir();
    const MadeCert brief = make_client_cert(dir, "brief", "filer-a", "filer-a.example", kValidSeconds);
    struct Case {
        const char *name;
        int version;
    };
    const Case cases[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};
    // The first connections stay open: a client's session that ends
    // without a close_notify can no longer be resumed.
    std::vector<std::unique_ptr<RawClient>> firsts;
    std::vector<std::shared_ptr<ssl_session_st>> tickets;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TlsOptions options{test_certs().ca(), brief.cert_file, brief.key_file, {}, c.version};
        auto &first = firsts.emplace_back(connect(port(), true, options));
        const auto registered = first->register_program("FILER");
        ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
        tickets.push_back(first->tls_session());
        ASSERT_TRUE(tickets.back());
        EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(tickets.back().get()),
                  static_cast<unsigned long>(kValidSeconds));
    }
    // The certificate is over once its last second is, by time(), as the
    // gateway tells it (a clock that may be a little behind the precise one).
    while (std::time(nullptr) <= brief.not_after) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A client may keep a ticket longer than it was told to (OpenSSL's own
    // would not offer it once its lifetime is over): the gateway must not
    // take it all the same.
    for (const auto &ticket : tickets)
        SSL_SESSION_set_time(ticket.get(), static_cast<long>(std::time(nullptr)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        TlsOptions options{test_certs().ca(), brief.cert_file, brief.key_file, tickets[i], cases[i].version};
        RawClient late(port());
        // With TLS 1.3 the client may finish its side before the gateway
        // has checked the certificate: then the answer never comes.
        ASSERT_EQ(SSL_SESSION_is_resumable(tickets[i].get()), 1);
        if (late.start_tls(options).empty()) {
            EXPECT_FALSE(late.tls_resumed());
            late.send(preamble());
            EXPECT_EQ(late.read_bytes(proto::kPreambleSize).size(), 0u);
        }
    }
    EXPECT_TRUE(gateway_->wait_for_log("client certificate: certificate has expired"));
    std::filesystem::remove_all(dir);
}

// What a client may send as its certificates is bounded in bytes and in
// number, so that a list padded with junk certificates named like the CA
// (each a candidate issuer to check) is refused before it costs much; a
// chain through an intermediate CA is taken.
TEST_F(ClientCertificates, TheCertificateListOfAClientIsBounded) {
    const auto &certs = test_certs();
    const std::string dir = make_temp_dir();
    const std::size_t huge = write_padded_chain(certs.cert("filer"), dir + "/huge.pem", 300);
    const std::size_t long_list = write_padded_chain(certs.cert("filer"), dir + "/long.pem", 8);
    ASSERT_GT(huge, 64u * 1024);
    ASSERT_LT(long_list, 8u * 1024);
    struct Case {
        const char *name;
        std::string cert_file, key_file;
        const char *program;
        const char *logged;  // null: taken
    };
    const Case cases[] = {
        {"300 junk certificates", dir + "/huge.pem", certs.key("filer"), "FILER", "excessive message size"},
        {"8 junk certificates", dir + "/long.pem", certs.key("filer"), "FILER",
         "client certificate: certificate chain too long"},
        {"a chain through an intermediate CA", certs.cert("deep"), certs.key("deep"), "DEEP", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        const std::string failure = client.start_tls({certs.ca(), c.cert_file, c.key_file, {}});
        if (!c.logged) {
            EXPECT_EQ(failure, "");
            const auto registered = client.register_program(c.program);
            EXPECT_TRUE(registered && registered->type == FrameType::registered)
                << refusal_message(registered);
            continue;
        }
        if (failure.empty()) {
            // TLS 1.3: the gateway's verdict comes after the client's side.
            client.send(preamble());
            EXPECT_EQ(client.read_bytes(proto::kPreambleSize).size(), 0u);
        }
        EXPECT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
    }
    std::filesystem::remove_all(dir);
}

// A certificate of a CA the gateway does not trust fails the TLS
// handshake, even though its CN is filer-a.
TEST_F(ClientCertificates, ACertificateOfAnotherCaFailsTheHandshake) {
    RawClient stranger(port());
    // With TLS 1.3 the client may finish its side before the gateway has
    // checked the certificate: then the preamble never comes.
    if (stranger.start_tls(tls_as("stranger")).empty()) {
        stranger.send(preamble());
        EXPECT_EQ(stranger.read_bytes(proto::kPreambleSize).size(), 0u);
    }
    EXPECT_TRUE(gateway_->wait_for_log("TLS handshake with 127.0.0.1:"));
    EXPECT_TRUE(gateway_->wait_for_log("client certificate: "));
    // The program ID stays free for the right server.
    auto filer = connect(port(), true, tls_as("filer"));
    const auto registered = filer->register_program("FILER");
    EXPECT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
}

// The monitoring port's /status, from the port in the gateway's log.
std::string status_page(const GatewayProcess &gateway) {
    constexpr std::string_view kLine = "monitoring on 127.0.0.1:";
    if (!gateway.wait_for_log(kLine)) return {};
    const std::string log = gateway.log();
    RawClient http(static_cast<std::uint16_t>(std::stoi(log.substr(log.find(kLine) + kLine.size()))));
    http.send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto bytes = http.read_bytes(1 << 20);
    return {bytes.begin(), bytes.end()};
}

// With tls = allowed, a tls-only rule keeps plain servers and callers of
// its program IDs out, and the log and /status tell which sides of a
// session are TLS.
TEST(GatewayTlsAllowed, TlsOnlyRulesAndTheTransportsOfASession) {
    GatewayProcess gateway(tls_config("allowed", "access_file = access\nmonitor_listen = 127.0.0.1:0\n"),
                           {{"access",
                             "SAFE* tls-only register, call\n"
                             "* register any\n"
                             "* call any\n"}});
    struct Case {
        const char *name;
        const char *program;
        bool server_tls, caller_tls;
        const char *refused;  // null: paired
    };
    const Case cases[] = {
        {"a plain server of a tls-only program", "SAFE_A", false, true,
         "program ID SAFE_A may be registered over TLS only"},
        {"a plain caller of one", "SAFE_B", true, false, "program ID SAFE_B may be called over TLS only"},
        {"TLS on both sides", "SAFE_C", true, true, nullptr},
        {"a TLS caller of a plain server", "MIXED", false, true, nullptr},
    };
    std::vector<std::unique_ptr<RawClient>> kept;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = connect(gateway.port(), c.server_tls);
        const auto registered = server->register_program(c.program);
        if (c.refused && !c.server_tls) {
            EXPECT_EQ(refusal_key(registered), "NYM_ERROR_NOT_ALLOWED");
            EXPECT_EQ(refusal_message(registered), c.refused);
            continue;
        }
        ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
        auto caller = connect(gateway.port(), c.caller_tls);
        const auto opened = caller->open_program(c.program);
        if (c.refused) {
            EXPECT_EQ(refusal_key(opened), "NYM_ERROR_NOT_ALLOWED");
            EXPECT_EQ(refusal_message(opened), c.refused);
            continue;
        }
        ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
        const auto session = server->read_frame();
        ASSERT_TRUE(session && session->type == FrameType::session);
        kept.push_back(std::move(server));
        kept.push_back(std::move(caller));
    }
    // "session started: program P, caller ADDRESS (TLS), server ADDRESS (plain TCP)"
    const auto session_line = [&](const std::string &program) {
        const std::string start = "session started: program " + program + ", caller 127.0.0.1:";
        EXPECT_TRUE(gateway.wait_for_log(start));
        const std::string log = gateway.log();
        const auto at = log.find(start);
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    };
    for (const auto &[program, server] : {std::pair{"SAFE_C", " (TLS)"}, {"MIXED", " (plain TCP)"}}) {
        const std::string line = session_line(program);
        EXPECT_NE(line.find(" (TLS), server 127.0.0.1:"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(server)) << line;
    }
    const std::string status = status_page(gateway);
    for (const char *part :
         {"\"state\":\"busy\",\"tls\":true", "\"state\":\"busy\",\"tls\":false",
          "\"caller_tls\":true,\"server_tls\":true", "\"caller_tls\":true,\"server_tls\":false"})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in\n" << status;
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// A certificate or key that cannot be used stops the start, naming the
// file and giving OpenSSL's reason.
TEST(GatewayTlsStart, FilesThatCannotBeUsedStopTheStart) {
    const auto &certs = test_certs();
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/garbage.pem") << "not a certificate\n";
    struct Case {
        const char *name;
        std::string cert, key, client_ca;
        std::string error;
    };
    const Case cases[] = {
        {"no certificate file", dir + "/missing.pem", certs.key("gateway"), "",
         "nymgw: cannot use the TLS certificate " + dir + "/missing.pem: No such file or directory\n"},
        {"no certificate in the file", dir + "/garbage.pem", certs.key("gateway"), "",
         "nymgw: cannot use the TLS certificate " + dir + "/garbage.pem: "},
        {"no key in the file", certs.cert("gateway"), dir + "/garbage.pem", "",
         "nymgw: cannot use the TLS key " + dir + "/garbage.pem: "},
        {"the key of another certificate", certs.cert("gateway"), certs.key("rogue"), "",
         "nymgw: cannot use the TLS key " + certs.key("rogue") + ": "},
        {"no client CA file", certs.cert("gateway"), certs.key("gateway"), dir + "/missing-ca.pem",
         "nymgw: cannot use the TLS client CA file " + dir + "/missing-ca.pem: No such file or directory\n"},
        {"no CA in the client CA file", certs.cert("gateway"), certs.key("gateway"), dir + "/garbage.pem",
         "nymgw: cannot use the TLS client CA file " + dir + "/garbage.pem: "},
        {"an expired certificate", certs.cert("expired"), certs.key("expired"), "",
         "nymgw: cannot use the TLS certificate " + certs.cert("expired") + ": it expired on " +
             utc_text(not_after_of(certs.cert("expired"))) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir + "/gw.ini", std::ios::trunc)
            << "tls_cert_file = " << c.cert << "\ntls_key_file = " << c.key << "\n"
            << (c.client_ca.empty() ? "" : "tls_client_ca_file = " + c.client_ca + "\n");
        const auto result =
            run_process(NYMGW_PATH, {"--config", "gw.ini", "--listen", "127.0.0.1:0"}, {}, {}, dir);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
        EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nym::gw::test
