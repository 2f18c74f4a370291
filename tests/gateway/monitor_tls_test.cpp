// The monitoring port and log of a gateway with TLS and client
// certificates: failed TLS handshakes counted by reason, the end of the
// gateway certificate's validity, and the identity (certificate name or
// proved user) of whoever registered, called or was refused, in the log
// lines and on /status and /.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "monitor_http.h"
#include "password.h"
#include "signal_gateway.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

std::string tls_config(const std::string &extra = {}) {
    const auto &certs = test_certs();
    return "monitor_listen = 127.0.0.1:0\ntls = allowed\ntls_cert_file = " + certs.cert("gateway") +
           "\ntls_key_file = " + certs.key("gateway") + "\ntls_client_ca_file = " + certs.ca() + "\n" + extra;
}

TlsOptions tls_as(const std::string &name = {}) {
    const auto &certs = test_certs();
    if (name.empty()) return {certs.ca(), {}, {}, {}};
    return {certs.ca(), certs.cert(name), certs.key(name), {}};
}

std::unique_ptr<RawClient> tls_client(std::uint16_t port, const std::string &name) {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_EQ(client->start_tls(tls_as(name)), "");
    return client;
}

// notAfter of a PEM certificate, in seconds since the epoch.
long long not_after(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) return -1;
    X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return -1;
    std::tm parts{};
    const bool read = ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) == 1;
    X509_free(certificate);
    return read ? static_cast<long long>(timegm(&parts)) : -1;
}

// Each way a TLS handshake can fail counts once under its reason; a TLS
// handshake at a gateway without TLS under tls_off.
TEST(MonitorTls, FailedHandshakesAreCountedByReason) {
    SignalGateway gateway(tls_config("preamble_timeout_ms = 300\n"));
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    {
        // The client does not trust the gateway's CA, and says so.
        RawClient doubting(gateway.port());
        EXPECT_NE(doubting.start_tls({test_certs().other_ca(), {}, {}, {}}), "");
    }
    {
        RawClient old(gateway.port());
        auto options = tls_as();
        options.max_version = TLS1_1_VERSION;
        EXPECT_NE(old.start_tls(options), "");
    }
    {
        // A certificate of a CA the gateway does not trust. With TLS 1.3
        // the client may finish its side before the gateway has checked it.
        RawClient stranger(gateway.port());
        if (stranger.start_tls(tls_as("stranger")).empty()) stranger.send(preamble());
        EXPECT_TRUE(stranger.wait_closed());
    }
    {
        // Half a ClientHello, then the end of the stream.
        RawClient leaving(gateway.port());
        leaving.send(std::string("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03", 11));
        leaving.shut_write();
        EXPECT_TRUE(leaving.wait_closed());
    }
    {
        RawClient stalled(gateway.port());
        stalled.send(std::string("\x16", 1));
        EXPECT_TRUE(stalled.wait_closed());
    }
    ASSERT_TRUE(gateway.wait_for_log("no TLS handshake within 300 ms")) << gateway.log();
    ASSERT_TRUE(gateway.wait_for_log("TLS handshake with 127.0.0.1:", 4)) << gateway.log();

    const auto metrics = get(port, "/metrics").body;
    for (const char *reason :
         {"peer_alert", "protocol_version", "client_certificate", "peer_closed", "timeout"})
        expect_has(metrics,
                   "nym_gateway_tls_handshakes_failed_total{reason=\"" + std::string(reason) + "\"} 1\n");
    for (const char *reason : {"no_shared_cipher", "tls_off", "other"})
        expect_has(metrics,
                   "nym_gateway_tls_handshakes_failed_total{reason=\"" + std::string(reason) + "\"} 0\n");
    // The end of the gateway certificate's validity, exactly.
    const auto expiry = not_after(test_certs().cert("gateway"));
    ASSERT_GT(expiry, 0);
    expect_has(metrics,
               "nym_gateway_tls_certificate_expiry_timestamp_seconds " + std::to_string(expiry) + "\n");
    check_with_promtool(metrics);
    const auto status = get(port, "/status").body;
    expect_has(status, "\"tls\":\"allowed with client certificates\"");
    expect_has(status, "\"certificate_not_after\":\"20");

    // Without TLS: no certificate to show, and a TLS client is refused.
    SignalGateway plain("monitor_listen = 127.0.0.1:0\n");
    const auto plain_port = monitor_port(plain);
    ASSERT_NE(plain_port, 0) << plain.log();
    RawClient hopeful(plain.port());
    EXPECT_NE(hopeful.start_tls(tls_as()), "");
    ASSERT_TRUE(plain.wait_for_log("but this gateway has no certificate")) << plain.log();
    const auto plain_metrics = get(plain_port, "/metrics").body;
    expect_has(plain_metrics, "nym_gateway_tls_handshakes_failed_total{reason=\"tls_off\"} 1\n");
    EXPECT_EQ(plain_metrics.find("certificate_expiry"), std::string::npos) << plain_metrics;
    expect_has(get(plain_port, "/status").body, "\"certificate_not_after\":null");
}

constexpr const char *kRules =
    "FILER register any\n"
    "FILER call any\n"
    "BYUSER register any\n"
    "BYUSER call user:000/ADMIN\n";

// The name of a client certificate, and the user of CREDENTIALS, stand
// beside the address in the log lines of registrations, waits, refusals
// and sessions, and on /status and / beside the session's addresses.
TEST(MonitorTls, IdentitiesStandBesideTheAddresses) {
    ASSERT_TRUE(start_password_hashing());
    const auto admin = hash_password("admin secret");
    ASSERT_TRUE(admin);
    SignalGateway gateway(tls_config("users_file = users\naccess_file = access\nbusy_wait_ms = 0\n"),
                          {{"users", "000 ADMIN " + *admin + "\n"}, {"access", kRules}});
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();

    auto filer = tls_client(gateway.port(), "filer");
    const auto registered = filer->register_program("FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_of(registered);
    auto rogue = tls_client(gateway.port(), "rogue");
    const auto opened = rogue->open_program("FILER");
    ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_of(opened);
    ASSERT_EQ(next_type(*filer), "SESSION");
    // The only server is busy: refused.
    auto late = tls_client(gateway.port(), "rogue");
    EXPECT_EQ(refusal_of(late->open_program("FILER")).substr(0, 23), "REFUSED NYM_ERROR_BUSY:");

    // A caller that proves a user with its OPEN.
    auto plain_server = registered_from(gateway.port(), "BYUSER");
    RawClient user_caller(gateway.port());
    user_caller.set_features(proto::kFeatureCredentials);
    const auto wanted = user_caller.open_program("BYUSER");
    ASSERT_TRUE(wanted && wanted->type == FrameType::logon_wanted) << refusal_of(wanted);
    proto::Bytes credentials;
    ASSERT_TRUE(proto::write_credentials(credentials, {"000", "ADMIN", "admin secret", "E"}));
    user_caller.send(credentials);
    const auto user_opened = user_caller.read_frame();
    ASSERT_TRUE(user_opened && user_opened->type == FrameType::opened) << refusal_of(user_opened);
    ASSERT_EQ(next_type(*plain_server), "SESSION");
    ASSERT_TRUE(gateway.wait_for_log("session started: program BYUSER")) << gateway.log();
    ASSERT_TRUE(gateway.wait_for_log("refused caller")) << gateway.log();

    const std::string log = gateway.log();
    const char *lines[] = {
        R"(registered program FILER from 127\.0\.0\.1:\d+ with certificate filer-a \(1 idle, 0 busy\)\n)",
        R"(session started: program FILER, caller 127\.0\.0\.1:\d+ with certificate rogue \(TLS\), server )"
        R"(127\.0\.0\.1:\d+ with certificate filer-a \(TLS\)\n)",
        R"(refused caller 127\.0\.0\.1:\d+ with certificate rogue: all 1 servers of program FILER are busy\n)",
        R"(session started: program BYUSER, caller 127\.0\.0\.1:\d+ as user ADMIN of client 000 \(plain TCP\), )"
        R"(server 127\.0\.0\.1:\d+ \(plain TCP\)\n)",
    };
    for (const char *line : lines)
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;

    const auto status = get(port, "/status").body;
    for (const char *part :
         {"\"caller_identity\":\"certificate rogue\",\"server_identity\":\"certificate filer-a\"",
          "\"caller_identity\":\"user ADMIN of client 000\",\"server_identity\":\"\""})
        expect_has(status, part);
    const auto page = get(port, "/").body;
    for (const char *part :
         {"<td>certificate rogue</td>", "<td>certificate filer-a</td>", "<td>user ADMIN of client 000</td>",
          "<td>allowed with client certificates</td>"})
        expect_has(page, part);

    // The session's end names them too, with its length and bytes.
    rogue.reset();
    ASSERT_TRUE(gateway.wait_for_log("session ended: program FILER")) << gateway.log();
    EXPECT_TRUE(std::regex_search(
        gateway.log(),
        std::regex(R"(session ended: program FILER, caller 127\.0\.0\.1:\d+ with certificate )"
                   R"(rogue, server 127\.0\.0\.1:\d+ with certificate filer-a, lasted \d+\.\d{3} s, )"
                   R"(0 bytes to the server, 0 bytes to the caller: the caller closed)")))
        << gateway.log();
}

}  // namespace
}  // namespace nym::gw::test
