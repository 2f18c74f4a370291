// The gateway's certificate and the files of its secrets, at start and on
// SIGHUP: an expired certificate is a fault, one that ends within 14 days a
// warning, and a key or users file that other accounts can read a warning.
// What --check-config says of them is in check_config_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "made_certs.h"
#include "password.h"
#include "signal_gateway.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

constexpr auto kExitLimit = std::chrono::seconds(30);

std::string tls_files(const std::string &cert, const std::string &key) {
    return "tls_cert_file = " + cert + "\ntls_key_file = " + key + "\ntls = allowed\n";
}

// "in N days, on DATE" of a certificate that ends within 14 days.
std::string ends_in(const std::string &cert_file) {
    const std::time_t end = not_after_of(cert_file);
    return "in " + std::to_string((end - std::time(nullptr)) / 86400) + " days, on " + utc_text(end);
}

void reload(SignalGateway &gateway, const std::string &config, std::string_view last_line) {
    const std::size_t before = count_of(gateway.log(), last_line);
    gateway.write_file("gw.ini", config);
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log(last_line, before + 1)) << gateway.log();
}

bool tls_works(std::uint16_t port) {
    RawClient client(port);
    if (!client.start_tls({test_certs().ca(), {}, {}, {}}).empty()) return false;
    const auto answer = client.open_program("NOBODY");
    return answer && answer->type == proto::FrameType::refused;
}

// A certificate that ends soon is used, with a warning at start and at
// each reload; an expired one is refused on reload, and the one in use
// stays.
TEST(GatewayCertificateEnd, SoonIsAWarningAndExpiredRefusesTheReload) {
    const auto &certs = test_certs();
    const std::string soon = tls_files(certs.cert("soon"), certs.key("soon"));
    SignalGateway gateway(soon);
    const std::string warning =
        "warn: the TLS certificate " + certs.cert("soon") + " expires " + ends_in(certs.cert("soon"));
    EXPECT_TRUE(gateway.wait_for_log(warning)) << gateway.log();
    EXPECT_TRUE(tls_works(gateway.port()));

    reload(gateway, soon, "settings reloaded");
    EXPECT_EQ(count_of(gateway.log(), warning), 2u) << gateway.log();

    reload(gateway, tls_files(certs.cert("expired"), certs.key("expired")),
           "reload refused: the settings in use stay");
    EXPECT_NE(
        gateway.log().find("error: reload refused: cannot use the TLS certificate " + certs.cert("expired") +
                           ": it expired on " + utc_text(not_after_of(certs.cert("expired"))) + "\n"),
        std::string::npos)
        << gateway.log();
    EXPECT_TRUE(tls_works(gateway.port()));

    // A certificate good for 30 days more is not warned of.
    reload(gateway, tls_files(certs.cert("gateway"), certs.key("gateway")), "settings reloaded");
    EXPECT_EQ(count_of(gateway.log(), "expires in"), 2u) << gateway.log();
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
}

// The TLS key and the users file are warned of, at start and at each
// reload, while accounts other than the gateway's can read them: every
// account (o+r), or a group that is not the gateway's own.
TEST(GatewaySecretFiles, FilesOthersCanReadAreWarnedOf) {
    ASSERT_TRUE(start_password_hashing());
    const std::string users = "000 ADMIN " + *hash_password("secret") + "\n";
    std::string key_text;
    {
        std::ifstream file(test_certs().key("gateway"));
        key_text.assign(std::istreambuf_iterator<char>(file), {});
    }
    const std::string config = tls_files(test_certs().cert("gateway"), "gw.key") + "users_file = users\n";
    SignalGateway gateway(config, {{"gw.key", key_text}, {"users", users}});
    const auto warning = [&](const char *what, const std::string &name, mode_t mode) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
        return std::string("warn: the ") + what + " " + gateway.path(name) +
               " can be read by other accounts (mode " + octal +
               "): make it readable by the gateway's account only\n";
    };
    const auto mode_of = [&](const std::string &name) {
        struct stat status {};
        EXPECT_EQ(::stat(gateway.path(name).c_str(), &status), 0);
        return status.st_mode;
    };
    // At start, the files as the test wrote them (o+r under the usual umask).
    if (mode_of("gw.key") & S_IROTH) {
        EXPECT_TRUE(gateway.wait_for_log(warning("TLS key", "gw.key", mode_of("gw.key")))) << gateway.log();
        EXPECT_TRUE(gateway.wait_for_log(warning("users file", "users", mode_of("users")))) << gateway.log();
    }
    struct Case {
        const char *name;
        mode_t key, users;
    };
    const Case cases[] = {
        {"only the owner reads", 0600, 0400},
        {"the gateway's group reads", 0640, 0640},
        {"everyone reads", 0644, 0604},
        {"the owner alone again", 0600, 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(gateway.path("gw.key").c_str(), c.key), 0);
        ASSERT_EQ(::chmod(gateway.path("users").c_str(), c.users), 0);
        const std::size_t before = gateway.log().size();
        reload(gateway, config, "settings reloaded");
        const std::string logged = gateway.log().substr(before);
        const bool key_warned = (c.key & S_IROTH) != 0, users_warned = (c.users & S_IROTH) != 0;
        EXPECT_EQ(logged.find(warning("TLS key", "gw.key", c.key)) != std::string::npos, key_warned)
            << logged;
        EXPECT_EQ(logged.find(warning("users file", "users", c.users)) != std::string::npos, users_warned)
            << logged;
        if (!key_warned && !users_warned) {
            EXPECT_EQ(logged.find("warn: "), std::string::npos) << logged;
        }
    }
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
}

}  // namespace
}  // namespace nym::gw::test
