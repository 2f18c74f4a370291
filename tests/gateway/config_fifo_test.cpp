// Files the gateway reads as configuration that are no regular file (a
// FIFO, which blocks whoever opens it to read until a writer comes): the
// settings file, the users file, the access file and the TLS files. Each is
// refused with the reason at start, at --check-config and at a SIGHUP
// reload, at once, and a refused reload leaves the gateway serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway_process.h"
#include "password.h"
#include "signal_gateway.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

// A refusal comes at once; this only guards against the hang.
constexpr auto kExitLimit = std::chrono::seconds(20);

void make_fifo(const std::string &path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct FifoCase {
    const char *name;
    const char *fifo;  // the file of the folder that is made a FIFO
    std::string said;  // what the gateway says about it
};

// Every file is named relative to the folder the gateway runs in.
constexpr const char *kSettingsNamingEveryFile =
    "users_file = users\naccess_file = access\n"
    "tls_cert_file = cert.pem\ntls_key_file = key.pem\ntls_client_ca_file = ca.pem\ntls = allowed\n";

const FifoCase kFifoCases[] = {
    {"settings file", "gw.ini", "gw.ini: the configuration file is not a regular file"},
    {"users file", "users", "users: the users file is not a regular file"},
    {"access file", "access", "access: the access file is not a regular file"},
    {"TLS certificate", "cert.pem", "cannot use the TLS certificate cert.pem: not a regular file"},
    {"TLS key", "key.pem", "cannot use the TLS key key.pem: not a regular file"},
    {"client CA file", "ca.pem", "cannot use the TLS client CA file ca.pem: not a regular file"},
};

class ConfigFifo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_password_hashing());
        const TestCerts &certs = test_certs();
        users_ = "000 ADMIN " + *hash_password("secret") + "\n";
        files_ = {{"gw.ini", kSettingsNamingEveryFile},
                  {"users", users_},
                  {"access", "FILER register any\nFILER call any\n"},
                  {"cert.pem", read_file(certs.cert("gateway"))},
                  {"key.pem", read_file(certs.key("gateway"))},
                  {"ca.pem", read_file(certs.ca())}};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_files() const {
        for (const auto &[name, text] : files_) {
            std::filesystem::remove(dir_ + "/" + name);
            std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
        }
    }

    // Runs nymgw with args in the folder, bounded in time; its exit status
    // (nullopt when it hung) and its standard error.
    std::pair<std::optional<int>, std::string> run(const std::vector<std::string> &args) const {
        BackgroundOptions options;
        options.cwd = dir_;
        options.stderr_path = dir_ + "/stderr";
        BackgroundProcess gateway(NYMGW_PATH, args, options);
        const auto status = gateway.wait_for_exit(kExitLimit);
        if (!status) gateway.stop(SIGKILL);
        return {status, read_file(dir_ + "/stderr")};
    }

    const std::string dir_ = make_temp_dir();
    std::string users_;
    std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(ConfigFifo, TheGoodFilesAreOk) {
    write_files();
    const auto [status, err] = run({"--check-config", "gw.ini"});
    EXPECT_EQ(status, 0) << err;
}

// Regression: the check and the start opened a FIFO to read it and waited
// for a writer for ever.
TEST_F(ConfigFifo, CheckAndStartRefuseAFifoAtOnce) {
    for (const FifoCase &c : kFifoCases) {
        SCOPED_TRACE(c.name);
        write_files();
        make_fifo(dir_ + "/" + c.fifo);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--check-config", "gw.ini"},
              std::vector<std::string>{"--config", "gw.ini", "--listen", "127.0.0.1:0"}}) {
            SCOPED_TRACE(args.front());
            const auto [status, err] = run(args);
            ASSERT_TRUE(status) << "nymgw still waits on the FIFO";
            EXPECT_EQ(*status, 1);
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
    }
}

// Regression: a reload opened the FIFO on the event loop's thread, and the
// gateway stopped serving (and its monitoring port answering) until a
// writer came.
TEST(ConfigFifoReload, ARefusedReloadLeavesTheGatewayServing) {
    ASSERT_TRUE(start_password_hashing());
    const std::string users = "000 ADMIN " + *hash_password("secret") + "\n";
    const TestCerts &certs = test_certs();
    const std::string settings =
        "users_file = users\naccess_file = access\ntls_cert_file = " + certs.cert("gateway") +
        "\ntls_key_file = " + certs.key("gateway") + "\ntls = allowed\n";
    SignalGateway gateway(settings, {{"users", users}, {"access", "FILER register any\nFILER call any\n"}});
    const std::string cert_copy = gateway.path("cert.pem");
    std::filesystem::copy_file(certs.cert("gateway"), cert_copy);
    const std::string with_cert_here =
        "users_file = users\naccess_file = access\ntls_cert_file = " + cert_copy +
        "\ntls_key_file = " + certs.key("gateway") + "\ntls = allowed\n";
    const FifoCase cases[] = {
        {"users file", "users", "users: the users file is not a regular file"},
        {"access file", "access", "access: the access file is not a regular file"},
        {"TLS certificate", "cert.pem",
         "cannot use the TLS certificate " + cert_copy + ": not a regular file"},
        {"settings file", "gw.ini", "gw.ini: the configuration file is not a regular file"},
    };
    for (const FifoCase &c : cases) {
        SCOPED_TRACE(c.name);
        gateway.write_file("gw.ini", with_cert_here);
        make_fifo(gateway.path(c.fifo));
        const std::size_t before = count_of(gateway.log(), "reload refused: the settings in use stay");
        gateway.signal(SIGHUP);
        ASSERT_TRUE(gateway.wait_for_log("reload refused: the settings in use stay", before + 1))
            << gateway.log();
        EXPECT_EQ(count_of(gateway.log(), c.said), 1u) << gateway.log();
        // The settings in use stay, and the gateway answers.
        EXPECT_EQ(refusal_of(RawClient(gateway.port()).logon("000", "ADMIN", "secret")), "OPENED");
        auto server = registered_from(gateway.port(), "FILER");
        std::filesystem::remove(gateway.path(c.fifo));
        gateway.write_file("users", users);
        gateway.write_file("access", "FILER register any\nFILER call any\n");
        std::filesystem::copy_file(certs.cert("gateway"), cert_copy,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
}

}  // namespace
}  // namespace nym::gw::test
