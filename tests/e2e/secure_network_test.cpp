// nymgw, nymfiler and nymcall as an administrator would run them on a real
// network: TLS on every link, servers known by their certificates, callers
// by their users. A rogue on an allowed address can neither register under
// the served program ID (while the server runs, or after it has ended) nor
// call it without a user, and the server with the right certificate
// registers and serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nym_network.h"
#include "support/paths.h"
#include "support/standin.h"
#include "support/test_certs.h"

namespace {

std::string record(const std::string &text) {
    return text + std::string(80 - text.size(), ' ');
}

// The access file: servers with the certificate of filer-a register the
// test programs, user 000/alice calls them.
std::string access_file() {
    const std::string dir = scratch_dir("secure-access");
    write_file(dir + "/access", "e2e.*  register cert:filer-a\ne2e.*  call     user:000/alice\n");
    return dir + "/access";
}

std::string secure_settings() {
    const TestCerts &certs = test_certs();
    return "tls_cert_file = " + certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") +
           "\ntls_client_ca_file = " + certs.ca() + "\naccess_file = " + access_file() + "\n";
}

// Destinations of the test: the caller's (TLS, no certificate), the
// server's with its certificate, a rogue's with a certificate of the same
// CA but another name, and one without TLS.
struct SecureNetwork {
    explicit SecureNetwork(const std::string &name) : net(name, {true, {}}, secure_settings()) {
        const TestCerts &certs = test_certs();
        const std::string tls = "TLS=ON\nTLS_CA_FILE=" + certs.ca() + "\n";
        net.add_destination("SECURE", tls);
        net.add_destination("SERVER", tls + "TLS_CERT_FILE=" + certs.cert("filer") +
                                          "\nTLS_KEY_FILE=" + certs.key("filer") + "\n");
        net.add_destination("ROGUE", tls + "TLS_CERT_FILE=" + certs.cert("rogue") +
                                         "\nTLS_KEY_FILE=" + certs.key("rogue") + "\nREGISTER_RETRY_MS=0\n");
        net.add_destination("PLAIN", "REGISTER_RETRY_MS=0\n");
    }

    ProcessResult write(const std::string &file, const std::string &lines,
                        const std::vector<std::string> &who = {"-c", NymNetwork::kClient, "-u",
                                                               NymNetwork::kUser}) const {
        std::vector<std::string> args{"-d", "SECURE",       "-F", "ZQEL_WRITE_FILE",
                                      "-E", "FILE=" + file, "-T", "FILEDATA,80,r=-"};
        args.insert(args.end(), who.begin(), who.end());
        return net.call(args, lines, {{"NYM_PASSWORD", NymNetwork::kPassword}});
    }
    // What a nymfiler that tries to register through destination prints
    // once it has been refused: it says why and waits to try again (a
    // minute, by design), so the test ends it there.
    std::string try_server(const std::string &destination, const std::string &name) const {
        BackgroundOptions options;
        options.stdout_path = net.path(name + ".out");
        options.stderr_path = options.stdout_path;
        options.cwd = net.dir();
        options.env = {{"NYM_INI", net.path("zolnym.ini")}};
        BackgroundProcess server(program_path("nymfiler"), {"-D", destination}, options);
        wait_until(
            [&] {
                return file_or_empty(options.stdout_path).find("Waiting one minute") != std::string::npos;
            },
            NymNetwork::kStepLimit);
        return file_or_empty(options.stdout_path);
    }

    NymNetwork net;
};

TEST(SecureNetwork, ServerWithItsCertificateServesCallersWithTheirUser) {
    SecureNetwork secure("secure-serves");
    secure.net.start_filer_with({"-D", "SERVER"});
    const ProcessResult r = secure.write("served.txt", record("over TLS"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(file_or_empty(secure.net.path("served.txt")), record("over TLS"));
}

TEST(SecureNetwork, RoguesCannotRegisterWhileTheServerServesNorAfterItEnded) {
    SecureNetwork secure("secure-hijack");
    secure.net.start_filer_with({"-D", "SERVER"});

    // A certificate of the same CA with another name, and no certificate
    // at all over plain TCP: both refused, with the reason.
    const std::string rogue = secure.try_server("ROGUE", "rogue");
    EXPECT_NE(rogue.find("NymAccept failed."), std::string::npos) << rogue;
    EXPECT_NE(rogue.find("may not be registered"), std::string::npos) << rogue;
    const std::string plain = secure.try_server("PLAIN", "plain");
    EXPECT_NE(plain.find("this gateway takes TLS connections only"), std::string::npos) << plain;
    EXPECT_TRUE(secure.net.wait_for_log("may not be registered"));

    // Every call reaches the real server and writes its file.
    for (int i = 0; i < 5; ++i) {
        const std::string file = "call" + std::to_string(i) + ".txt";
        const ProcessResult r = secure.write(file, record("line " + std::to_string(i)) + "\n");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(file_or_empty(secure.net.path(file)), record("line " + std::to_string(i)));
    }

    // A call with an empty FILE ends nymfiler by design; the rogue still
    // cannot take its place, and the next call fails as not registered
    // instead of "succeeding" at the rogue.
    secure.write("", record("ends the server") + "\n");
    ASSERT_TRUE(secure.net.filer(0).wait_for_exit(NymNetwork::kStepLimit).has_value());
    const std::string again = secure.try_server("ROGUE", "rogue-again");
    EXPECT_NE(again.find("may not be registered"), std::string::npos) << again;
    const ProcessResult after = secure.write("after.txt", record("nobody serves") + "\n");
    EXPECT_NE(after.status, 0);
    EXPECT_NE(after.err.find("is not registered"), std::string::npos) << after.err;
    EXPECT_EQ(file_or_empty(secure.net.path("after.txt")), "");
}

TEST(SecureNetwork, CallersNeedTheirUser) {
    SecureNetwork secure("secure-callers");
    secure.net.start_filer_with({"-D", "SERVER"});
    const struct {
        const char *what;
        std::vector<std::string> who;
        const char *says;
    } cases[] = {
        {"the default user", {}, "logon refused"},
        {"unknown user", {"-c", "000", "-u", "mallory"}, "logon refused"},
        {"wrong client", {"-c", "001", "-u", "alice"}, "logon refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = secure.write("denied.txt", record("denied") + "\n", c.who);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(file_or_empty(secure.net.path("denied.txt")), "");
    }
}

}  // namespace
