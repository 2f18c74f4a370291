// Passwords over plain TCP are taken from loopback addresses only, unless
// allow_plain_passwords says otherwise; over TLS from anywhere. A peer of
// another address is made inside a network namespace of the test's own
// (unshare --net --map-root-user) with an address added to its loopback
// device, so that nothing of the host changes: the test runs itself again
// in there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gateway_process.h"
#include "password.h"
#include "proxy_headers.h"
#include "raw_client.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

// Set in the environment of the run inside the namespace.
constexpr const char *kInsideNamespace = "NYM_TEST_INSIDE_NETNS";
// The address of the other host, on the namespace's loopback device.
constexpr const char *kOtherAddress = "10.77.0.1";
// A balancer on another host, and one on this host.
constexpr const char *kFarBalancer = "10.77.0.3";
constexpr const char *kNearBalancer = "127.0.0.9";

std::string refusal_message(const std::optional<Frame> &got) {
    return got && (got->type == FrameType::refused || got->type == FrameType::error)
               ? std::string(got->refusal().message)
               : "(no refusal)";
}

std::string self_path() {
    char path[4096];
    const auto size = readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

std::string gateway_config(bool allow_plain) {
    const auto &certs = test_certs();
    return "allow_callers = 127.0.0.0/8, 10.77.0.0/24\n"
           "allow_servers = 127.0.0.0/8\n"
           "users_file = users\n"
           "access_file = access\n"
           "tls_cert_file = " +
           certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") +
           "\ntls = allowed\n"
           "allow_plain_passwords = " +
           (allow_plain ? "yes" : "no") + "\n";
}

std::vector<std::pair<std::string, std::string>> gateway_files() {
    const auto hash = hash_password("admin secret");
    EXPECT_TRUE(hash);
    return {{"users", "000 ADMIN " + hash.value_or("") + "\n"},
            {"access", "FILER register any\nFILER call user:000/ADMIN\n"}};
}

// A LOGON, or an OPEN answered by LOGON_WANTED and then CREDENTIALS, from
// the address given, plain or over TLS; the gateway's last answer.
// Behind a balancer the connection begins with header.
std::optional<Frame> prove_user(std::uint16_t port, const char *from, bool tls, bool with_open,
                                const std::string &header = {}) {
    RawClient client(port, from);
    if (!header.empty()) client.send(header);
    if (tls) {
        EXPECT_EQ(client.start_tls({test_certs().ca(), {}, {}, {}}), "");
    }
    if (!with_open) return client.logon("000", "ADMIN", "admin secret");
    client.set_features(proto::kFeatureCredentials);
    const auto wanted = client.open_program("FILER");
    if (!wanted || wanted->type != FrameType::logon_wanted) return wanted;
    proto::Bytes frame;
    proto::write_credentials(frame, {"000", "ADMIN", "admin secret", "E"});
    client.send(frame);
    return client.read_frame();
}

void check_inside_namespace() {
    ASSERT_EQ(run_process("ip", {"link", "set", "lo", "up"}).status, 0);
    ASSERT_EQ(run_process("ip", {"addr", "add", std::string(kOtherAddress) + "/24", "dev", "lo"}).status, 0);
    ASSERT_EQ(run_process("ip", {"addr", "add", std::string(kFarBalancer) + "/32", "dev", "lo"}).status, 0);
    ASSERT_TRUE(start_password_hashing());
    const std::string refused = "passwords are not accepted over plain TCP from 10.77.0.1: use TLS";
    {
        GatewayProcess gateway(gateway_config(false), gateway_files());
        // One server, for the one OPEN that is granted.
        RawClient server(gateway.port());
        const auto registered = server.register_program("FILER");
        ASSERT_TRUE(registered && registered->type == FrameType::registered);
        struct Case {
            const char *name;
            const char *from;
            bool tls;
            bool with_open;
            const char *refused;  // null: accepted
        };
        const Case cases[] = {
            {"plain LOGON from another host", kOtherAddress, false, false, refused.c_str()},
            {"plain CREDENTIALS from another host", kOtherAddress, false, true, refused.c_str()},
            {"LOGON over TLS from another host", kOtherAddress, true, false, nullptr},
            {"CREDENTIALS over TLS from another host", kOtherAddress, true, true, nullptr},
            {"plain LOGON from loopback", "127.0.0.1", false, false, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const auto answer = prove_user(gateway.port(), c.from, c.tls, c.with_open);
            if (c.refused) {
                ASSERT_TRUE(answer && answer->type == FrameType::refused);
                EXPECT_EQ(answer->refusal().key, "NYM_ERROR_NOT_ALLOWED");
                EXPECT_EQ(answer->refusal().message, c.refused);
            } else {
                EXPECT_TRUE(answer && answer->type == FrameType::opened) << refusal_message(answer);
            }
        }
        // The refusals came before any password check.
        EXPECT_EQ(gateway.log().find("refused logon of"), std::string::npos) << gateway.log();
        EXPECT_EQ(gateway.stop(SIGTERM), 0);
    }
    {
        // Behind a balancer a plain password crosses two hops, from the
        // client to the balancer and from there to the gateway: both must
        // stay on this host.
        GatewayProcess gateway(
            gateway_config(false) + "proxy_protocol_from = " + kFarBalancer + ", " + kNearBalancer + "\n",
            gateway_files());
        struct Case {
            const char *name;
            const char *balancer;
            const char *client;
            bool tls;
            const char *refused;  // null: accepted
        };
        const Case cases[] = {
            {"a near client through a far balancer", kFarBalancer, "127.0.0.5", false,
             "passwords are not accepted over plain TCP from 127.0.0.5 through 10.77.0.3: use TLS"},
            {"a far client through a near balancer", kNearBalancer, kOtherAddress, false,
             "passwords are not accepted over plain TCP from 10.77.0.1: use TLS"},
            {"a near client through a near balancer", kNearBalancer, "127.0.0.5", false, nullptr},
            {"over TLS through a far balancer", kFarBalancer, kOtherAddress, true, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const auto answer = prove_user(gateway.port(), c.balancer, c.tls, false, v2_header(c.client));
            if (c.refused) {
                ASSERT_TRUE(answer && answer->type == FrameType::refused) << refusal_message(answer);
                EXPECT_EQ(answer->refusal().message, c.refused);
            } else {
                EXPECT_TRUE(answer && answer->type == FrameType::opened) << refusal_message(answer);
            }
        }
        EXPECT_EQ(gateway.stop(SIGTERM), 0);
    }
    GatewayProcess allowing(gateway_config(true), gateway_files());
    const auto answer = prove_user(allowing.port(), kOtherAddress, false, false);
    EXPECT_TRUE(answer && answer->type == FrameType::opened) << refusal_message(answer);
    EXPECT_EQ(allowing.stop(SIGTERM), 0);
}

TEST(PlainPasswords, AreTakenFromLoopbackOrOverTlsOnly) {
    if (std::getenv(kInsideNamespace)) return check_inside_namespace();
    const auto probe = run_process("unshare", {"--net", "--map-root-user", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no network namespace can be made here: " << probe.err;
    const auto result =
        run_process("unshare", {"--net", "--map-root-user", self_path(), "--gtest_filter=PlainPasswords.*"},
                    {}, {{kInsideNamespace, "1"}});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
}  // namespace nym::gw::test
