// The TLS keys of the gateway's configuration: their defaults, how they
// depend on each other, and their errors with file and line; and who counts
// as another account that can read the key or the users file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <variant>

#include "config.h"
#include "gateway_settings.h"

namespace nym::gw {
namespace {

// Parses configuration texts held in memory and, in the last test, hands mode bits and account
// numbers straight to others_can_read, so none of the files named here has to exist. The fixed
// path given to parse_config does two jobs: relative file names resolve against its folder, and
// error messages start with it. Changing it therefore changes the expected paths and messages of
// the tests below.
ConfigResult parse(std::string_view text) {
    return parse_config(text, "/etc/nym/gw.ini");
}

TEST(TlsConfig, ModeFollowsTheCertificateUnlessSet) {
    struct Case {
        const char *text;
        TlsMode mode;
    };
    // Without a tls line the mode is off, or required once a certificate and key are set. A tls
    // line wins over that in both directions: it can relax the mode to allowed or switch TLS off
    // despite the certificate.
    const Case cases[] = {
        {"", TlsMode::off},
        {"tls_cert_file = gw.pem\ntls_key_file = gw.key\n", TlsMode::required},
        {"tls_cert_file = gw.pem\ntls_key_file = gw.key\ntls = allowed\n", TlsMode::allowed},
        {"tls_cert_file = gw.pem\ntls_key_file = gw.key\ntls = off\n", TlsMode::off},
        {"tls = off\n", TlsMode::off},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parse(c.text);
        // The text after the assertion is evaluated only when it fails. That matters, because
        // std::get throws when the variant holds the other type.
        ASSERT_TRUE(std::holds_alternative<GatewayConfig>(result)) << std::get<std::string>(result);
        EXPECT_EQ(std::get<GatewayConfig>(result).tls, c.mode);
    }
}

TEST(TlsConfig, FilesResolveAgainstTheConfigurationsFolder) {
    const auto result = parse(
        "tls_cert_file = tls/gw.pem\ntls_key_file = /srv/gw.key\ntls_client_ca_file = clients.pem\n"
        "allow_plain_passwords = yes\n");
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(result)) << std::get<std::string>(result);
    const auto &config = std::get<GatewayConfig>(result);
    // The folder of the configuration file is put in front and the subfolder kept, so tls/gw.pem
    // becomes /etc/nym/tls/gw.pem. An absolute name, as in the next check, stays as it is.
    EXPECT_EQ(config.tls_cert_file, "/etc/nym/tls/gw.pem");
    EXPECT_EQ(config.tls_key_file, "/srv/gw.key");
    EXPECT_EQ(config.tls_client_ca_file, "/etc/nym/clients.pem");
    EXPECT_TRUE(config.allow_plain_passwords);
    // Plain passwords have to be asked for: an empty configuration does not allow them.
    EXPECT_FALSE(std::get<GatewayConfig>(parse("")).allow_plain_passwords);
}

TEST(TlsConfig, ErrorsNameFileAndLine) {
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"# a certificate alone\ntls_cert_file = gw.pem\n",
         "/etc/nym/gw.ini:2: tls_cert_file: needs tls_key_file as well"},
        {"tls_key_file = gw.key\n", "/etc/nym/gw.ini:1: tls_key_file: needs tls_cert_file as well"},
        {"tls = on\n", "/etc/nym/gw.ini:1: tls: expected off, allowed or required"},
        {"tls = Required\n", "/etc/nym/gw.ini:1: tls: expected off, allowed or required"},
        {"listen = 127.0.0.1:1\ntls = required\n",
         "/etc/nym/gw.ini:2: tls: needs tls_cert_file and tls_key_file"},
        {"tls = allowed\n", "/etc/nym/gw.ini:1: tls: needs tls_cert_file and tls_key_file"},
        {"tls_client_ca_file = ca.pem\n",
         "/etc/nym/gw.ini:1: tls_client_ca_file: needs tls_cert_file and tls_key_file"},
        {"tls_cert_file =\n", "/etc/nym/gw.ini:1: tls_cert_file: expected a file name"},
        {"allow_plain_passwords = true\n", "/etc/nym/gw.ini:1: allow_plain_passwords: expected yes or no"},
        {"tls = off\ntls = off\n", "/etc/nym/gw.ini:2: key \"tls\" given twice (first on line 1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parse(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.error);
    }
}

// Others read a file when every account may (o+r), or a group that is not
// the gateway's own (g+r); the owner's bits never count. Run as root, the
// gateway's group is not known, and only o+r counts.
TEST(SecretFiles, WhoCountsAsAnotherAccount) {
    // User and group share the number 990 but are compared separately; what matters is which group
    // owns the file and whether the user is 0.
    constexpr uid_t kGateway = 990, kRoot = 0;
    constexpr gid_t kOwnGroup = 990, kOtherGroup = 4;
    struct Case {
        const char *name;
        mode_t mode;
        gid_t file_group;
        uid_t user;
        bool others;
    };
    // With mode 0640 the group bit 0040 is set: group 4 differs from the gateway's 990, so others
    // can read, while group 990 is its own and does not count. Mode 0622 gives others write bits
    // only, which is not reading.
    const Case cases[] = {
        {"the owner alone", 0600, kOtherGroup, kGateway, false},
        {"the owner alone, read only", 0400, kOtherGroup, kGateway, false},
        {"the gateway's own group", 0640, kOwnGroup, kGateway, false},
        {"another group", 0640, kOtherGroup, kGateway, true},
        {"another group, without the owner", 0040, kOtherGroup, kGateway, true},
        {"every account", 0644, kOwnGroup, kGateway, true},
        {"every account but the group", 0604, kOwnGroup, kGateway, true},
        {"written by others, read by none", 0622, kOtherGroup, kGateway, false},
        {"another group, checked as root", 0640, kOtherGroup, kRoot, false},
        {"every account, checked as root", 0604, kOtherGroup, kRoot, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file type bit is added because a mode from stat carries it as well, and it must not
        // disturb the result. The own group passed stays 990 in the root cases too, so only the
        // user number turns 0640 with group 4 from true to false.
        EXPECT_EQ(others_can_read(S_IFREG | c.mode, c.file_group, c.user, kOwnGroup), c.others);
    }
}

}  // namespace
}  // namespace nym::gw
