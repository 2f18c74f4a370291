// The files that nymcall and nymfiler read as configuration through the
// library (NYM_INI, the argument files of -i, the TLS files a destination
// names) must be regular files. A FIFO in their place used to block the
// program for ever, waiting for a writer; now it is refused at once with
// the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nym_network.h"
#include "support/paths.h"
#include "support/test_certs.h"

namespace {

// A refusal comes at once; the limit only guards against the hang, which
// then shows as status 124.
constexpr const char *kTimeoutProgram = "/usr/bin/timeout";
constexpr const char *kLimitSeconds = "15";
constexpr int kTimedOut = 124;

void make_fifo(const std::string &path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

// nymcall with args and env in dir, bounded in time.
ProcessResult bounded_nymcall(const std::string &dir, const std::vector<std::string> &args,
                              const std::vector<std::pair<std::string, std::string>> &env) {
    std::vector<std::string> line{"-k", "2", kLimitSeconds, program_path("nymcall")};
    line.insert(line.end(), args.begin(), args.end());
    return run_process(kTimeoutProgram, line, {}, env, dir);
}

TEST(ConfigFiles, AFifoIsRefusedAtOnceWithTheReason) {
    NymNetwork net("config-fifo");
    const TestCerts &certs = test_certs();
    const std::string fifo = net.path("fifo");
    make_fifo(fifo);
    net.add_destination("FIFO_CA", "TLS=ON\nTLS_CA_FILE=" + fifo + "\n");
    net.add_destination("FIFO_CERT", "TLS=ON\nTLS_CA_FILE=" + certs.ca() + "\nTLS_CERT_FILE=" + fifo +
                                         "\nTLS_KEY_FILE=" + certs.key("filer") + "\n");
    net.add_destination("FIFO_KEY", "TLS=ON\nTLS_CA_FILE=" + certs.ca() + "\nTLS_CERT_FILE=" +
                                        certs.cert("filer") + "\nTLS_KEY_FILE=" + fifo + "\n");
    const std::string ini = net.path("zolnym.ini");
    struct Case {
        const char *name;
        std::string nym_ini;
        std::vector<std::string> args;
        std::string said;  // on standard error
    };
    const Case cases[] = {
        {"NYM_INI", fifo, {"-d", "FILER"}, "message : cannot open " + fifo + ": not a regular file\n"},
        {"TLS_CA_FILE",
         ini,
         {"-d", "FIFO_CA"},
         "message : destination FIFO_CA: cannot read TLS_CA_FILE " + fifo + ": not a regular file\n"},
        {"TLS_CERT_FILE",
         ini,
         {"-d", "FIFO_CERT"},
         "message : destination FIFO_CERT: cannot read TLS_CERT_FILE " + fifo + ": not a regular file\n"},
        {"TLS_KEY_FILE",
         ini,
         {"-d", "FIFO_KEY"},
         "message : destination FIFO_KEY: cannot read TLS_KEY_FILE " + fifo + ": not a regular file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-F", "NYM_ECHO"});
        const ProcessResult result = bounded_nymcall(net.dir(), args, {{"NYM_INI", c.nym_ini}});
        EXPECT_EQ(result.status, 1) << (result.status == kTimedOut ? "nymcall waits on the FIFO"
                                                                   : result.err);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }

    // An argument file read from a FIFO: the one warning, and the run goes
    // on without it (here to the caller's own complaint: no function).
    const ProcessResult from_fifo =
        bounded_nymcall(net.dir(), {"-i", fifo, "-d", "FILER"}, {{"NYM_INI", ini}});
    EXPECT_EQ(from_fifo.status, 1) << (from_fifo.status == kTimedOut ? "nymcall waits on the FIFO"
                                                                     : from_fifo.err);
    EXPECT_EQ(
        from_fifo.out.rfind("Error handling reading or writing commandline arguments from/to file\n", 0), 0u)
        << from_fifo.out;

    // nymfiler reports the failed registration and waits to try again,
    // instead of hanging in it.
    BackgroundOptions options;
    options.stdout_path = net.path("filer.out");
    options.stderr_path = options.stdout_path;
    options.cwd = net.dir();
    options.env = {{"NYM_INI", fifo}};
    BackgroundProcess filer(program_path("nymfiler"), {"-D", "FILER"}, options);
    const std::string said = "cannot open " + fifo + ": not a regular file";
    EXPECT_TRUE(
        wait_until([&] { return file_or_empty(net.path("filer.out")).find(said) != std::string::npos; },
                   std::chrono::seconds(15)))
        << file_or_empty(net.path("filer.out"));
}

}  // namespace
