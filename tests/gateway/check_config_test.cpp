// nymgw --check-config FILE as a process: the configuration, the users file
// and the access file read as at start, every fault printed, nothing
// started. Each case gives the files and the exact output and status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gateway_process.h"
#include "made_certs.h"
#include "password.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

std::size_t count_of_lines(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct CheckCase {
    const char *name;
    const char *config;  // gw.ini; null: no such file
    const char *users;   // users; null: no such file
    const char *access;  // access; null: no such file
    int status;
    std::string out;
    std::string err;
};

class CheckConfig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_password_hashing());
        hash_ = *hash_password("secret");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes the case's files (replacing those of the last) and runs nymgw
    // in their folder. The users file is readable by its owner only, as it
    // should be, unless users_mode says otherwise.
    ProcessResult check(const CheckCase &c, std::vector<std::string> args = {"--check-config", "gw.ini"},
                        mode_t users_mode = 0600) {
        for (const auto &[name, text] :
             {std::pair{"gw.ini", c.config}, {"users", c.users}, {"access", c.access}}) {
            std::filesystem::remove(dir_ + "/" + name);
            if (text) std::ofstream(dir_ + "/" + name) << text;
        }
        if (c.users) ::chmod((dir_ + "/users").c_str(), users_mode);
        return run_process(NYMGW_PATH, args, {}, {}, dir_);
    }

    const std::string dir_ = make_temp_dir();
    std::string hash_;
};

TEST_F(CheckConfig, GoodFilesAreOk) {
    const std::string users = "# client user hash\n000 ADMIN " + hash_ + "\n";
    const CheckCase c{"all three files",
                      "users_file = users\naccess_file = access\nlog_level = warn\n"
                      "shutdown_grace_ms = 0\n",
                      users.c_str(),
                      "FILER call any\n",
                      0,
                      "gw.ini: ok\n",
                      ""};
    const auto result = check(c);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

// Every fault of every file, in the order of the files and their lines;
// the exact output, so that nothing is left out or added.
TEST_F(CheckConfig, EveryFaultOfEveryFileIsPrinted) {
    const std::string users_with_one_good_line = "000 ADMIN " + hash_ + "\n000 ADMIN " + hash_ + "\n";
    const CheckCase cases[] = {
        {"two bad lines", "max_connections = 0\nlisten = 127.0.0.1:48300\nbogus = 1\n", nullptr, nullptr, 1,
         "",
         "gw.ini:1: max_connections: expected a whole number from 1 to 100000\n"
         "gw.ini:3: unknown key \"bogus\"\n"},
        {"no configuration", nullptr, nullptr, nullptr, 1, "",
         "gw.ini: cannot open the configuration file\n"},
        {"new keys", "log_level = debug\nshutdown_grace_ms = -1\n", nullptr, nullptr, 1, "",
         "gw.ini:1: log_level: expected info, warn or error\n"
         "gw.ini:2: shutdown_grace_ms: expected a whole number from 0 to 86400000\n"},
        {"keys out of order",
         "idle_check_interval_ms = 500\nidle_timeout_ms = 100\nlogon_delay_first_ms = 9\n"
         "logon_delay_max_ms = 8\n",
         nullptr, nullptr, 1, "",
         "gw.ini: idle_timeout_ms must not be below idle_check_interval_ms\n"
         "gw.ini: logon_delay_max_ms must not be below logon_delay_first_ms\n"},
        // The wrong value is reported; its default does not make up a
        // second fault against the other key.
        {"a wrong key of a pair", "idle_check_interval_ms = 100000\nidle_timeout_ms = soon\n", nullptr,
         nullptr, 1, "", "gw.ini:2: idle_timeout_ms: expected a whole number from 1 to 86400000\n"},
        {"a key twice", "busy_wait_ms = 1\n[gateway]\nbusy_wait_ms = 2\n[other]\n", nullptr, nullptr, 1, "",
         "gw.ini:3: key \"busy_wait_ms\" given twice (first on line 1)\n"
         "gw.ini:4: unknown section \"[other]\" (only [gateway] is known)\n"},
        {"no users file", "users_file = users\n", nullptr, nullptr, 1, "",
         "users: cannot open the users file\n"},
        {"bad users", "users_file = users\n", "x y\n\n000 ADMIN $argon2id$v=19$m=9999999999\n", nullptr, 1,
         "",
         "users:1: expected CLIENT USER HASH\n"
         "users:3: not a password hash made by nymgw --hash-password (or its limits are too high)\n"},
        {"a user twice", "users_file = users\n", users_with_one_good_line.c_str(), nullptr, 1, "",
         "users:2: user ADMIN of client 000 given twice\n"},
        {"no access file", "access_file = access\n", nullptr, nullptr, 1, "",
         "access: cannot open the access file\n"},
        {"bad access rules", "access_file = access\n", nullptr,
         "FILER serve any\n# fine\nFILER call any\nFILER call user:ADMIN, nobody\n", 1, "",
         "access:1: expected register or call, not \"serve\"\n"
         "access:4: expected user:CLIENT/USER, not \"user:ADMIN\"\n"},
        // A faulty line does not hide the faults of the other files.
        {"all three files", "users_file = users\nmax_frame_size = 1\naccess_file = access\n", "x\n",
         "FILER call\n", 1, "",
         "gw.ini:2: max_frame_size: expected a whole number from 4096 to 1048576\n"
         "users:1: expected CLIENT USER HASH\n"
         "access:1: expected PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]\n"},
        // A file named on a faulty line is not read.
        {"empty file name", "users_file =\n", nullptr, nullptr, 1, "",
         "gw.ini:1: users_file: expected a file name\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = check(c);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// The TLS files are loaded as at start: an expired certificate is a fault;
// a certificate that ends within 14 days, and a key or users file that
// other accounts can read, are warnings on standard error, and the check is
// still ok.
TEST_F(CheckConfig, CertificateEndsAndReadableSecrets) {
    const auto &certs = test_certs();
    std::filesystem::copy_file(certs.key("gateway"), dir_ + "/gw.key");
    const auto tls = [&](const std::string &cert, const std::string &key) {
        return "tls_cert_file = " + cert + "\ntls_key_file = " + key + "\n";
    };
    const std::time_t soon_end = not_after_of(certs.cert("soon"));
    const std::string soon_days = std::to_string((soon_end - std::time(nullptr)) / 86400);
    const std::string users = "000 ADMIN " + hash_ + "\n";
    const std::string readable_users =
        "warning: the users file users can be read by other accounts (mode 0604): make it readable by the "
        "gateway's account only\n";
    struct SecretCase {
        CheckCase check;
        mode_t key_mode, users_mode;
    };
    const std::string expired = tls(certs.cert("expired"), certs.key("expired"));
    const std::string soon = tls(certs.cert("soon"), certs.key("soon"));
    const std::string own_key = tls(certs.cert("gateway"), "gw.key") + "users_file = users\n";
    const std::string faulty = own_key + "max_connections = 0\n";
    const SecretCase cases[] = {
        {{"an expired certificate", expired.c_str(), nullptr, nullptr, 1, "",
          "cannot use the TLS certificate " + certs.cert("expired") + ": it expired on " +
              utc_text(not_after_of(certs.cert("expired"))) + "\n"},
         0600,
         0600},
        {{"a certificate that ends soon", soon.c_str(), nullptr, nullptr, 0, "gw.ini: ok\n",
          "warning: the TLS certificate " + certs.cert("soon") + " expires in " + soon_days + " days, on " +
              utc_text(soon_end) + "\n"},
         0600,
         0600},
        {{"the owner alone reads", own_key.c_str(), users.c_str(), nullptr, 0, "gw.ini: ok\n", ""},
         0600,
         0600},
        {{"the gateway's group reads", own_key.c_str(), users.c_str(), nullptr, 0, "gw.ini: ok\n", ""},
         0640,
         0640},
        {{"everyone reads the key", own_key.c_str(), users.c_str(), nullptr, 0, "gw.ini: ok\n",
          "warning: the TLS key gw.key can be read by other accounts (mode 0644): make it readable by the "
          "gateway's account only\n"},
         0644,
         0600},
        {{"everyone reads the users", own_key.c_str(), users.c_str(), nullptr, 0, "gw.ini: ok\n",
          readable_users},
         0600,
         0604},
        // The faults first, then the warnings.
        {{"a fault and a warning", faulty.c_str(), users.c_str(), nullptr, 1, "",
          "gw.ini:4: max_connections: expected a whole number from 1 to 100000\n" + readable_users},
         0600,
         0604},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.check.name);
        ASSERT_EQ(::chmod((dir_ + "/gw.key").c_str(), c.key_mode), 0);
        const auto result = check(c.check, {"--check-config", "gw.ini"}, c.users_mode);
        EXPECT_EQ(result.status, c.check.status);
        EXPECT_EQ(result.out, c.check.out);
        EXPECT_EQ(result.err, c.check.err);
    }
}

// A wrong file cannot flood the output: past 100 faults the rest are counted.
TEST_F(CheckConfig, ManyFaultsAreCounted) {
    std::string many;
    for (int i = 0; i < 130; ++i) many += "bogus\n";
    const CheckCase c{"many", many.c_str(), nullptr, nullptr, 1, "", ""};
    const auto result = check(c);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count_of_lines(result.err), 101u);
    EXPECT_NE(result.err.find("gw.ini:100: expected KEY = VALUE\ngw.ini: 30 more faults not shown\n"),
              std::string::npos)
        << result.err;
}

// The check binds nothing: a listen address that a running gateway holds is
// fine for it, and --listen is checked as the gateway takes it.
TEST_F(CheckConfig, StartsNothing) {
    GatewayProcess running;
    const std::string taken = "listen = 127.0.0.1:" + std::to_string(running.port()) + "\n";
    const CheckCase c{"taken port", taken.c_str(), nullptr, nullptr, 0, "gw.ini: ok\n", ""};
    const auto result = check(c);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    const auto with_listen = check(c, {"--listen", "[::1]:0", "--check-config=gw.ini"});
    EXPECT_EQ(with_listen.status, 0) << with_listen.err;
    EXPECT_EQ(with_listen.out, c.out);
    EXPECT_EQ(running.stop(SIGTERM), 0);
}

// systemctl reload runs the unit's first ExecReload=, the check, with
// standard error the journal's stream; only once it passes does the second
// send SIGHUP. The journal takes a line without a priority prefix for info,
// so the faults of a refused reload must carry the error prefix (as the
// gateway's own "reload refused" lines do); without the journal the output
// stays as it is.
TEST_F(CheckConfig, TheFaultsOfARefusedReloadReachTheJournalAsErrors) {
    std::ifstream unit(NYMGW_UNIT_TEMPLATE);
    std::string line, reload;
    while (std::getline(unit, line))
        if (line.starts_with("ExecReload=")) {
            reload = line.substr(11);
            break;
        }
    const std::string program = "@NYM_SBINDIR@/nymgw ";
    const std::string config = "@NYM_CONFDIR@/nymgw.ini";
    ASSERT_EQ(reload, program + "--check-config " + config);
    const CheckCase c{"two bad lines", "max_connections = 0\nbogus = 1\n", nullptr, nullptr, 1, "", ""};
    check(c, {"--help"});  // writes the case's files
    const std::string journal = dir_ + "/journal";
    std::ofstream(journal).flush();
    struct stat status {};
    ASSERT_EQ(::stat(journal.c_str(), &status), 0);
    BackgroundOptions options;
    options.stderr_path = journal;
    options.env = {{"JOURNAL_STREAM", std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)}};
    BackgroundProcess check_run(NYMGW_PATH, {"--check-config", dir_ + "/gw.ini"}, options);
    EXPECT_EQ(check_run.wait_for_exit(std::chrono::seconds(30)), 1);
    std::ifstream written(journal);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "<3>" + dir_ +
                        "/gw.ini:1: max_connections: expected a whole number from 1 to 100000\n<3>" + dir_ +
                        "/gw.ini:2: unknown key \"bogus\"\n");
    // Elsewhere (a pipe here) the lines keep their form.
    const auto plain = run_process(NYMGW_PATH, {"--check-config", "gw.ini"}, {},
                                   {{"JOURNAL_STREAM", options.env.front().second}}, dir_);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err,
              "gw.ini:1: max_connections: expected a whole number from 1 to 100000\n"
              "gw.ini:2: unknown key \"bogus\"\n");
}

TEST_F(CheckConfig, CommandLineFaults) {
    const CheckCase good{"good", "", nullptr, nullptr, 0, "", ""};
    struct LineCase {
        std::vector<std::string> args;
        std::string err;
    };
    const LineCase cases[] = {
        {{"--check-config"}, "nymgw: --check-config needs a file name\nUsage: nymgw"},
        {{"--check-config="}, "nymgw: --check-config needs a file name\nUsage: nymgw"},
        {{"--config", "gw.ini", "--check-config", "gw.ini"},
         "nymgw: --check-config FILE names the configuration file: give it once, without --config\n"},
        {{"--check-config", "gw.ini", "--config", "gw.ini"},
         "nymgw: --check-config FILE names the configuration file: give it once, without --config\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto result = check(good, c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    }
}

}  // namespace
}  // namespace nym::gw::test
