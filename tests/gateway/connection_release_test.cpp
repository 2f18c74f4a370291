// Every connection the gateway accepts is released however it ends: the
// open connections on the monitoring port go back to 0 after hundreds of
// connections of each kind (handshake, logon, registration, waiting
// caller, session, credentials after OPEN), plain and TLS, whose peers
// leave with an end of stream or a reset at each step; and the gateway,
// stopped, leaves nothing behind (the sanitizer build reports leaked
// objects at its exit).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "signal_gateway.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

constexpr const char *kPassword = "release me";

// A password hash as the users file takes it, at libsodium's lowest cost:
// the tests make hundreds of logons.
std::string cheap_hash(const char *password) {
    EXPECT_EQ(sodium_init() >= 0, true);
    char out[crypto_pwhash_STRBYTES] = {};
    EXPECT_EQ(crypto_pwhash_str(out, password, std::char_traits<char>::length(password),
                                crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN),
              0);
    return out;
}

// GET path on the monitoring port: the body, empty when none came.
std::string http_get(std::uint16_t port, const std::string &path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0) {
        const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
            pollfd wait{fd, POLLIN, 0};
            char chunk[4096];
            while (::poll(&wait, 1, 5000) > 0) {
                const auto got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                text.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    const auto body = text.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : text.substr(body + 4);
}

long metric_value(const std::string &body, const std::string &name) {
    const auto at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stol(body.substr(at + name.size() + 2));
}

std::uint16_t monitor_port(const SignalGateway &gateway) {
    constexpr std::string_view kLine = "monitoring on 127.0.0.1:";
    if (!gateway.wait_for_log(kLine)) return 0;
    const std::string log = gateway.log();
    return static_cast<std::uint16_t>(std::stoi(log.substr(log.find(kLine) + kLine.size())));
}

// Frames sent in one write: the raw client sets no TCP_NODELAY, and would
// wait for the gateway's delayed acknowledgement between small writes.
proto::Bytes joined(std::initializer_list<proto::Bytes> frames) {
    proto::Bytes bytes;
    for (const auto &frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

// FILER is served by anyone and called by user 000/ADMIN only, so that an
// OPEN of it is answered with LOGON_WANTED; LONELY is never registered,
// so that its callers wait.
constexpr const char *kRules =
    "FILER register any\n"
    "FILER call user:000/ADMIN\n"
    "LONELY register any\n"
    "LONELY call any\n";

class ConnectionRelease : public ::testing::Test {
protected:
    void SetUp() override {
        const auto &certs = test_certs();
        gateway_ = std::make_unique<SignalGateway>(
            "monitor_listen = 127.0.0.1:0\nusers_file = users\naccess_file = access\n"
            "tls = allowed\ntls_cert_file = " +
                certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") + "\n",
            std::vector<std::pair<std::string, std::string>>{
                {"users", "000 ADMIN " + cheap_hash(kPassword) + "\n"}, {"access", kRules}});
        monitor_ = monitor_port(*gateway_);
        ASSERT_NE(monitor_, 0);
    }
    void TearDown() override {
        gateway_->signal(SIGTERM);
        EXPECT_EQ(gateway_->wait_for_exit(std::chrono::seconds(20)), 0) << gateway_->log();
        EXPECT_EQ(gateway_->log().find("LeakSanitizer"), std::string::npos) << gateway_->log();
    }

    long open_connections() const {
        return metric_value(http_get(monitor_, "/metrics"), "nym_gateway_connections_open");
    }
    // Waits (bounded) until no connection is open.
    bool all_released() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (open_connections() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<RawClient> connect(bool tls) const {
        auto client = std::make_unique<RawClient>(gateway_->port());
        if (tls) {
            const auto &certs = test_certs();
            EXPECT_EQ(client->start_tls({certs.ca(), {}, {}, {}}), "");
        }
        return client;
    }

    // A server of FILER and a caller whose OPEN of it was answered with
    // LOGON_WANTED.
    std::pair<std::unique_ptr<RawClient>, std::unique_ptr<RawClient>> asked_for_credentials(bool tls) const {
        auto server = connect(tls);
        EXPECT_EQ(refusal_of(server->register_program("FILER")), "REGISTERED");
        auto caller = connect(tls);
        caller->set_features(proto::kFeatureCredentials);
        EXPECT_EQ(refusal_of(caller->open_program("FILER")), "LOGON_WANTED");
        return {std::move(server), std::move(caller)};
    }

    // A server of LONELY and its caller in a session, the server having
    // read a whole call that it has not answered.
    std::pair<std::unique_ptr<RawClient>, std::unique_ptr<RawClient>> call_in_session(bool tls) const {
        auto server = connect(tls);
        EXPECT_EQ(refusal_of(server->register_program("LONELY")), "REGISTERED");
        auto caller = connect(tls);
        EXPECT_EQ(refusal_of(caller->open_program("LONELY")), "OPENED");
        EXPECT_EQ(next_type(*server), "SESSION");
        caller->send(joined({call("F"), empty(FrameType::call_end)}));
        EXPECT_EQ(next_type(*server), "CALL");
        EXPECT_EQ(next_type(*server), "CALL_END");
        return {std::move(server), std::move(caller)};
    }

    std::unique_ptr<SignalGateway> gateway_;
    std::uint16_t monitor_ = 0;
};

// How a peer leaves.
enum class Leave { end_of_stream, reset };

void leave(std::unique_ptr<RawClient> &client, Leave how) {
    if (how == Leave::reset) client->reset();
    client.reset();
}

// A call of the gateway's echo, answered to its end.
void echo_call(RawClient &client) {
    client.send(joined({call("NYM_ECHO", {{"A", 0, "B"}}, {{"T", 0, 3, 2}}), table_data(0, "abcdef"),
                        empty(FrameType::call_end)}));
    for (;;) {
        const auto frame = client.read_frame();
        ASSERT_TRUE(frame) << "no reply";
        if (frame->type == FrameType::reply_end) return;
    }
}

// Three hundred logon calls, each on a connection of its own that the
// caller then leaves: more than max_connections (256), so that one leaked
// connection each would lock every later caller out.
TEST_F(ConnectionRelease, LogonCallsReleaseTheirConnections) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        for (int i = 0; i < 300; ++i) {
            auto client = connect(tls);
            const auto opened = client->logon("000", "ADMIN", kPassword);
            ASSERT_TRUE(opened && opened->type == FrameType::opened) << i << ": " << refusal_of(opened);
            echo_call(*client);
            if (HasFatalFailure()) return;
            leave(client, i % 2 ? Leave::reset : Leave::end_of_stream);
        }
        EXPECT_TRUE(all_released()) << open_connections() << " connections still open";
    }
}

// Each kind of connection, left at each of its steps by a peer that goes
// with an end of stream or a reset.
TEST_F(ConnectionRelease, EveryKindOfConnectionIsReleasedAtEveryStep) {
    using Step = std::function<void(bool tls, Leave how)>;
    const struct Case {
        const char *name;
        Step run;
    } cases[] = {
        {"connected, nothing sent",
         [&](bool tls, Leave how) {
             auto client = connect(tls);
             leave(client, how);
         }},
        {"after the preamble",
         [&](bool tls, Leave how) {
             auto client = connect(tls);
             client->exchange_preambles();
             leave(client, how);
         }},
        {"logged on, between calls",
         [&](bool tls, Leave how) {
             auto client = connect(tls);
             const auto opened = client->logon("000", "ADMIN", kPassword);
             EXPECT_TRUE(opened && opened->type == FrameType::opened) << refusal_of(opened);
             leave(client, how);
         }},
        {"logged on, inside a call",
         [&](bool tls, Leave how) {
             auto client = connect(tls);
             const auto opened = client->logon("000", "ADMIN", kPassword);
             EXPECT_TRUE(opened && opened->type == FrameType::opened) << refusal_of(opened);
             client->send(joined({call("NYM_ECHO", {}, {{"T", 0, 3, 2}}), table_data(0, "abc")}));
             leave(client, how);
         }},
        {"logon refused",
         [&](bool tls, Leave how) {
             auto client = connect(tls);
             // A known user, so that the check takes the cheap hash; past
             // the first failures the gateway makes the address wait.
             const auto refused = client->logon("000", "ADMIN", "guess");
             EXPECT_TRUE(refused && refused->type == FrameType::refused) << refusal_of(refused);
             leave(client, how);
         }},
        {"registered, idle",
         [&](bool tls, Leave how) {
             auto server = connect(tls);
             const auto answer = server->register_program("FILER");
             EXPECT_TRUE(answer && answer->type == FrameType::registered) << refusal_of(answer);
             leave(server, how);
         }},
        {"waiting for a server",
         [&](bool tls, Leave how) {
             auto caller = connect(tls);
             caller->exchange_preambles();
             proto::Bytes open;
             ASSERT_TRUE(proto::write_open(open, "LONELY"));
             caller->send(open);
             leave(caller, how);
         }},
        {"credentials asked for, none sent",
         [&](bool tls, Leave how) {
             auto [server, caller] = asked_for_credentials(tls);
             leave(caller, how);
             leave(server, how);
         }},
        {"credentials accepted, in a session, caller leaves first",
         [&](bool tls, Leave how) {
             auto [server, caller] = asked_for_credentials(tls);
             proto::Bytes credentials;
             ASSERT_TRUE(proto::write_credentials(credentials, {"000", "ADMIN", kPassword, "E"}));
             caller->send(credentials);
             EXPECT_EQ(next_type(*caller), "OPENED");
             EXPECT_EQ(next_type(*server), "SESSION");
             caller->send(call("F"));
             EXPECT_EQ(next_type(*server), "CALL");
             leave(caller, how);
             leave(server, how);
         }},
        {"in a session, server leaves inside a call",
         [&](bool tls, Leave how) {
             auto [server, caller] = call_in_session(tls);
             leave(server, how);
             // The caller hears why; then it goes too.
             EXPECT_TRUE(caller->wait_closed());
         }},
        {"in a session after a whole call, caller leaves",
         [&](bool tls, Leave how) {
             auto [server, caller] = call_in_session(tls);
             server->send(joined({reply(), reply_end(proto::Outcome::ok)}));
             EXPECT_EQ(next_type(*caller), "REPLY");
             EXPECT_EQ(next_type(*caller), "REPLY_END");
             leave(caller, how);
             // The server's connection ends with the session.
             EXPECT_TRUE(server->wait_closed());
         }},
    };
    for (const auto &c : cases) {
        for (const bool tls : {false, true}) {
            for (const Leave how : {Leave::end_of_stream, Leave::reset}) {
                SCOPED_TRACE(std::string(c.name) + (tls ? ", TLS" : ", plain") +
                             (how == Leave::reset ? ", reset" : ", end of stream"));
                for (int i = 0; i < 40; ++i) {
                    c.run(tls, how);
                    if (HasFailure()) return;
                }
                EXPECT_TRUE(all_released()) << open_connections() << " connections still open";
            }
        }
    }
}

}  // namespace
}  // namespace nym::gw::test
