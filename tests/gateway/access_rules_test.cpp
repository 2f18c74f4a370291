// The access file: which rules it holds, which peers they grant, and the
// errors of bad lines with their file and line.
#include "access_rules.h"

#include <gtest/gtest.h>

#include <variant>

#include "config.h"
#include "users.h"

namespace nym::gw {
namespace {

// A parse error is reported with ADD_FAILURE, which does not end the test, because the fatal
// ASSERT macros cannot be used in a function that returns a value. The test then goes on with an
// empty rule set, so its size checks fail as well.
AccessRules parse_ok(std::string_view text) {
    auto result = parse_access_rules(text, "access");
    if (auto *error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
    return std::get_if<AccessRules>(&result) ? std::get<AccessRules>(result) : AccessRules{};
}

// Builds a peer with only the identities a test needs; client, user and certificate names are
// empty unless given. The address must be a valid literal, since the parse result is dereferenced
// unchecked. The TLS flag is left at its default, which the tests below count as a plain
// connection.
AccessPeer from(std::string_view address, std::string client = {}, std::string user = {},
                std::vector<std::string> certs = {}) {
    return AccessPeer{*parse_ip_address(address), std::move(client), std::move(user), std::move(certs)};
}

// The same peer on a TLS connection.
AccessPeer over_tls(AccessPeer peer) {
    peer.tls = true;
    return peer;
}

constexpr auto kRegister = AccessAction::register_program;
constexpr auto kCall = AccessAction::call;

TEST(AccessRules, GrantOnlyWhatARuleForTheActionNames) {
    // Besides the rules, the text carries forms the parser has to accept: a comment, a blank line,
    // a CRLF ending, spaces before a pattern and around a comma, and two identities in one rule.
    const auto rules = parse_ok(
        "# who serves and who calls\n"
        "\n"
        "FILER register addr:127.0.0.2/32\r\n"
        "FILER call     addr:127.0.0.0/8 , user:000/ADMIN\n"
        "  ZQ*   call any  \n"
        "REPORT? register addr:10.0.0.0/8, addr:::1\n"
        "SECURE call cert:filer.example.org\n"
        "OWNED call user:100/JOE\n");
    // Eight lines less the comment and the blank one leave six rules. A rule with two identities
    // counts once.
    EXPECT_EQ(rules.size(), 6u);
    struct Case {
        const char *name;
        const char *program;
        AccessAction action;
        AccessPeer peer;
        bool granted;
    };
    const Case cases[] = {
        {"the named server address registers", "FILER", kRegister, from("127.0.0.2"), true},
        {"another loopback address may not register", "FILER", kRegister, from("127.0.0.1"), false},
        {"a call rule does not grant registering", "FILER", kRegister, from("127.0.0.3"), false},
        {"a caller in the network calls", "FILER", kCall, from("127.0.0.1"), true},
        {"a caller outside the network does not", "FILER", kCall, from("10.0.0.1"), false},
        {"a proved user calls from anywhere", "FILER", kCall, from("10.0.0.1", "000", "ADMIN"), true},
        {"another user of the client does not", "FILER", kCall, from("10.0.0.1", "000", "JOE"), false},
        {"the same user of another client does not", "FILER", kCall, from("10.0.0.1", "001", "ADMIN"), false},
        {"any grants every caller", "ZQEL_X", kCall, from("192.0.2.1"), true},
        {"any of a call rule does not grant registering", "ZQEL_X", kRegister, from("127.0.0.1"), false},
        {"'?' stands for one character", "REPORT1", kRegister, from("10.9.9.9"), true},
        {"'?' does not stand for none", "REPORT", kRegister, from("10.9.9.9"), false},
        {"an IPv6 identity", "REPORTX", kRegister, from("::1"), true},
        {"a program no rule names is refused", "OTHER", kCall, from("127.0.0.1"), false},
        {"no peer without a certificate has a cert identity", "SECURE", kCall, from("127.0.0.1"), false},
        {"a verified certificate name grants", "SECURE", kCall,
         from("127.0.0.1", {}, {}, {"other", "filer.example.org"}), true},
        {"a user rule grants nothing without a logon", "OWNED", kCall, from("127.0.0.1"), false},
        {"the user rule grants its own user", "OWNED", kCall, from("127.0.0.1", "100", "JOE"), true},
    };
    for (const auto &c : cases) {
        // All rows share the same assertion line, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rules.grants(c.program, c.action, c.peer), c.granted);
    }
}

// A tls-only rule keeps plain peers out of what it names, whatever else
// grants them, and grants nothing itself.
TEST(AccessRules, TlsOnlyRulesRefusePlainPeers) {
    // REP* and REPORT overlap on purpose: the requirement comes from the pattern and the grant
    // from the exact name, and both have to be applied to REPORT. The spaces around the comma in
    // the first line must be accepted, as in a list of identities.
    const auto rules = parse_ok(
        "FILER   tls-only register , call\n"
        "FILER   register any\n"
        "FILER   call     addr:127.0.0.0/8, user:000/ADMIN, cert:filer-a\n"
        "REP*    tls-only register\n"
        "REPORT  register any\n"
        "REPORT  call     any\n"
        "LONELY  tls-only call\n");
    // Seven lines give seven rules: a tls-only line counts like a grant, and once even when it
    // lists two actions.
    EXPECT_EQ(rules.size(), 7u);
    struct Case {
        const char *name;
        const char *program;
        AccessAction action;
        AccessPeer peer;
        bool granted;
    };
    const Case cases[] = {
        {"a plain server of a tls-only program", "FILER", kRegister, from("127.0.0.1"), false},
        {"a TLS server of it", "FILER", kRegister, over_tls(from("127.0.0.1")), true},
        {"a plain caller with a granted address", "FILER", kCall, from("127.0.0.1"), false},
        {"a plain caller with a proved user", "FILER", kCall, from("10.0.0.1", "000", "ADMIN"), false},
        {"a TLS caller with a proved user", "FILER", kCall, over_tls(from("10.0.0.1", "000", "ADMIN")), true},
        {"a TLS caller that no rule grants", "FILER", kCall, over_tls(from("10.0.0.1")), false},
        {"the pattern's program registered over TLS", "REPORT", kRegister, over_tls(from("10.0.0.1")), true},
        {"the pattern's program registered plain", "REPORT", kRegister, from("10.0.0.1"), false},
        {"a requirement for registering leaves calls alone", "REPORT", kCall, from("10.0.0.1"), true},
        {"a tls-only rule grants nothing by itself", "LONELY", kCall, over_tls(from("127.0.0.1")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rules.grants(c.program, c.action, c.peer), c.granted);
    }
    // requires_tls answers from the tls-only rules alone, not from the grants. REPORTS matches
    // REP* and so needs TLS to register, although no rule grants that registration. OTHER needs no
    // TLS, yet it would be refused for want of a grant.
    EXPECT_TRUE(rules.requires_tls("FILER", kRegister));
    EXPECT_TRUE(rules.requires_tls("REPORTS", kRegister));
    EXPECT_FALSE(rules.requires_tls("REPORT", kCall));
    EXPECT_FALSE(rules.requires_tls("OTHER", kCall));
}

// A file with nothing but comments is valid, not an error, and it refuses both actions: access has
// to be granted by a rule, so an empty rule set shuts everyone out.
TEST(AccessRules, AnEmptyFileGrantsNothing) {
    const auto rules = parse_ok("# no rules yet\n");
    EXPECT_EQ(rules.size(), 0u);
    EXPECT_FALSE(rules.grants("FILER", kRegister, from("127.0.0.1")));
    EXPECT_FALSE(rules.grants("FILER", kCall, from("127.0.0.1")));
}

TEST(AccessRules, BadLinesGiveFileLineAndReason) {
    // Each of these strings is one character over its limit. The expected messages below spell the
    // limits out as 64 and 255, so a change to a constant needs a change there too.
    const std::string long_pattern(kMaxProgramIdLength + 1, 'P');
    const std::string long_name(kMaxUserNameLength + 1, 'U');
    const std::string long_cert(kMaxCertNameLength + 1, 'c');
    struct Case {
        // The text is an owned string because some rows are joined at run time from the overlong
        // names above.
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"FILER\n", "access:1: expected PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]"},
        {"# fine\nFILER call\n", "access:2: expected PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]"},
        {"FILER serve any\n", "access:1: expected register or call, not \"serve\""},
        {"FILER CALL any\n", "access:1: expected register or call, not \"CALL\""},
        {"FILER tls-only\n", "access:1: expected PROGRAM_PATTERN tls-only register|call[, register|call]"},
        {"FILER tls-only any\n", "access:1: expected register or call after tls-only, not \"any\""},
        {"FILER tls-only call,\n", "access:1: empty action in the list"},
        {"FILER tls-only register call\n",
         "access:1: expected register or call after tls-only, not \"register call\""},
        {long_pattern + " call any\n", "access:1: program ID pattern must be 1 to 64 visible characters"},
        {"FILER call anyone\n",
         "access:1: unknown identity \"anyone\" (expected any, addr:CIDR, user:CLIENT/USER or cert:NAME)"},
        {"FILER call any,\n", "access:1: empty identity in the list"},
        {"FILER call any,,addr:::1\n", "access:1: empty identity in the list"},
        {"FILER call addr:localhost\n", "access:1: not an address or ADDRESS/PREFIX in \"addr:localhost\""},
        {"FILER call addr:10.0.0.0/33\n",
         "access:1: not an address or ADDRESS/PREFIX in \"addr:10.0.0.0/33\""},
        {"FILER call user:ADMIN\n", "access:1: expected user:CLIENT/USER, not \"user:ADMIN\""},
        {"FILER call user:000/\n",
         "access:1: client and user must be 1 to 64 visible characters in \"user:000/\""},
        {"FILER call user:/ADMIN\n",
         "access:1: client and user must be 1 to 64 visible characters in \"user:/ADMIN\""},
        {"FILER call user:000/" + long_name + "\n", "access:1: client and user must be 1 to 64"},
        {"FILER call cert:\n", "access:1: certificate name must be 1 to 255 visible characters in \"cert:\""},
        {"FILER call cert:" + long_cert + "\n", "access:1: certificate name must be 1 to 255"},
        {"FILER call any addr:::1\n", "access:1: unknown identity \"any addr:::1\""},
        {"FILER call user:000/AD\x01MIN\n",
         "access:1: client and user must be 1 to 64 visible characters in "
         "\"user:000/AD\\x01MIN\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parse_access_rules(c.text, "access");
        const auto *error = std::get_if<std::string>(&result);
        // This has to be fatal, since the next line dereferences the pointer. It ends the whole
        // test, so rows after a text that parsed by mistake are not run.
        ASSERT_NE(error, nullptr);
        // rfind with position 0 can match only at the start, so this checks a prefix. That lets a
        // row stop early, as the overlong names do with "must be 1 to 64" instead of repeating the
        // long text.
        EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    }
}

TEST(AccessRules, TooManyRulesAreAnError) {
    std::string text;
    for (std::size_t i = 0; i <= kMaxAccessRules; ++i) text += "P" + std::to_string(i) + " call any\n";
    const auto result = parse_access_rules(text, "access");
    const auto *error = std::get_if<std::string>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, "access:" + std::to_string(kMaxAccessRules + 1) + ": more than " +
                          std::to_string(kMaxAccessRules) + " rules");
}

TEST(AccessRules, ConfigurationNamesTheFileBesideItself) {
    struct Case {
        const char *text;
        const char *path;
    };
    // A relative name is resolved against the directory of the configuration file, not the working
    // directory: "rules/access" beside /etc/nym/gw.ini becomes /etc/nym/rules/access. An absolute
    // path stays as it is.
    const Case cases[] = {
        {"access_file = access.txt\n", "/etc/nym/access.txt"},
        {"access_file = /srv/access\n", "/srv/access"},
        {"users_file = users\naccess_file = rules/access\n", "/etc/nym/rules/access"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parse_config(c.text, "/etc/nym/gw.ini");
        // The error text is fetched only when the assertion fails, which is when the variant holds
        // a string. Fetched at any other time, std::get would throw.
        ASSERT_TRUE(std::holds_alternative<GatewayConfig>(result)) << std::get<std::string>(result);
        EXPECT_EQ(std::get<GatewayConfig>(result).access_file, c.path);
        // Parsing the settings only records the path. The rules are still unset here, so the files
        // named in the rows need not exist.
        EXPECT_FALSE(std::get<GatewayConfig>(result).access_rules);
    }
    EXPECT_TRUE(std::get<GatewayConfig>(parse_config("", "gw.ini")).access_file.empty());
    // An empty value is an error and does not mean "no access file"; that is said by leaving the
    // key out, as checked just above. These messages are compared whole, not by prefix.
    const struct {
        const char *text;
        const char *error;
    } bad[] = {
        {"access_file =\n", "gw.ini:1: access_file: expected a file name"},
        {"access_file = a\naccess_file = b\n", "gw.ini:2: key \"access_file\" given twice (first on line 1)"},
    };
    for (const auto &c : bad) {
        auto result = parse_config(c.text, "gw.ini");
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.error);
    }
}

}  // namespace
}  // namespace nym::gw
