// A caller proving a user when the gateway answers its OPEN with
// LOGON_WANTED, and a password that never crosses plain TCP to another
// machine: against a scripted gateway on loopback, and on an address of a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nym.h"
#include "paths.h"
#include "scripted_gateway.h"
#include "socket.h"
#include "standin.h"

namespace {

using Script = ScriptedGateway::Script;

// Time limit in milliseconds for the gateways' connections to end.
constexpr int kWaitMs = 20000;
// The feature bit by which a caller offers, in its OPEN, to send credentials if asked. A LOGON
// does not set it, as it carries the password itself.
constexpr std::uint16_t kCredentialsBit = 0x4000;

ErrorInfo last_error() {
    ErrorInfo e{};
    NymLastError(&e);
    return e;
}

// A caller's options for a destination, the subrecords where NymConnArgv
// keeps them.
struct CallerOptions {
    // options points at sub2 and sub4 of the same object, so a copy would still point into the
    // object it was copied from. Use each one in place and keep it alive through NymOpen.
    ConnectionOptions options{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    // The default GW is the section name that registered() writes. Null means no destination, for
    // callers that set a host instead.
    explicit CallerOptions(const char *destination = "GW") {
        options.mode = NYM_MODE_DESTINATION;
        options.client = "100";
        options.user = "ALICE";
        options.password = "pw-never-in-the-trace";
        options.language = "D";
        options.reserved1 = &sub2;
        options.reserved2 = &sub4;
        sub2.destination = destination;
    }
};

// Writes zolnym.ini into dir with the sections given and points NYM_INI at it.
void use_config(const std::string &dir, const std::string &sections) {
    // The file is overwritten and NYM_INI replaced on each call, so the latest call decides what
    // the next NymOpen finds.
    const std::string path = dir + "/zolnym.ini";
    write_file(path, sections);
    setenv("NYM_INI", path.c_str(), 1);
}

// The text in more lands inside the [GW] section, so it must be whole KEY=value lines, each with
// its line end.
std::string registered(const std::string &host, std::uint16_t port, const std::string &more = "") {
    return "[GW]\nTYPE=R\nPROGRAM_ID=CREDPROG\nGATEWAY_HOST=" + host +
           "\nGATEWAY_SERVICE=" + std::to_string(port) + "\n" + more;
}

// SYSTEM_NUMBER alone would lead to a fixed port. GATEWAY_SERVICE overrides it with the port that
// the scripted gateway was given.
std::string logon_system(const std::string &host, std::uint16_t port) {
    return "[SYS]\nTYPE=A\nHOST=" + host + "\nSYSTEM_NUMBER=00\nGATEWAY_SERVICE=" + std::to_string(port) +
           "\n";
}

TEST(Credentials, SentWhenTheGatewayAsksAndNeverTraced) {
    const std::string dir = scratch_dir("net_credentials");
    // The trace file dev_nym is written to the current directory, so the test moves to its own and
    // reads the file there afterwards.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ScriptedGateway gateway(Script::logon_wanted, {});
    // TRACE=1 is essential: without a trace, the search for the password at the end would prove
    // nothing.
    use_config(dir, registered("127.0.0.1", gateway.port(), "TRACE=1\n"));
    CallerOptions o;
    const ConnectionHandle h = NymOpen(&o.options);
    ASSERT_NE(h, 0) << last_error().message;
    // The session works as any other: a table goes there and back.
    const TableHandle t = ItCreate("T1", 3, 0, 0);
    // Lines are exactly three bytes without a terminator, which is why the result is read back
    // with an explicit length.
    for (const char *line : {"one", "two"}) std::memcpy(ItAppLine(t), line, 3);
    // The empty entry ends the list. The parameter list below consists of such an end entry alone
    // and serves for both directions.
    TableEntry tables[] = {{"T1", 2, 0, 3, t, 0, nullptr}, {}};
    ParameterEntry none[] = {{nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(NymCallReceive(h, "ECHO", none, none, tables, nullptr), 0) << last_error().message;
    // Lines count from 1, so "one" was in this place when the table was sent. Finding "two" here
    // shows that the reply was stored and the table is not just as it was.
    EXPECT_EQ(std::string(static_cast<const char *>(ItGetLine(t, 1)), 3), "two");
    NymClose(h);
    // What the gateway saw is read after the connection has ended, so that no frame is still on
    // its way.
    ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));

    const ScriptedGateway::Seen seen = gateway.seen();
    // The credentials travel in a frame of their own, after the gateway has answered the OPEN.
    EXPECT_EQ(seen.frames, (std::vector<std::string>{"OPEN", "CREDENTIALS"}));
    EXPECT_EQ(seen.features & kCredentialsBit, kCredentialsBit);
    EXPECT_EQ(seen.program_id, "CREDPROG");
    EXPECT_EQ(seen.client, "100");
    EXPECT_EQ(seen.user, "ALICE");
    EXPECT_EQ(seen.password, "pw-never-in-the-trace");
    EXPECT_EQ(seen.language, "D");
    const std::string trace = read_file(dir + "/dev_nym");
    // Both checks are needed: this one proves that the logon step was traced, with the password
    // masked, and the last one that the password appears nowhere else in the trace.
    EXPECT_NE(
        trace.find("asks for a logon for program 'CREDPROG': sending client '100' user 'ALICE' password ***"),
        std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("pw-never-in-the-trace"), std::string::npos) << trace;
}

TEST(Credentials, WithoutAUserTheCallerSaysWhatToGive) {
    const std::string dir = scratch_dir("net_credentials");
    // A null and an empty user must behave alike. The password is still set in both rounds, so it
    // is the lack of a user that stops the logon.
    for (const char *user : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(user == nullptr ? "no user" : "empty user");
        // A new gateway for each round, so that its connection count and the frames it saw start
        // from nothing.
        ScriptedGateway gateway(Script::logon_wanted, {});
        use_config(dir, registered("127.0.0.1", gateway.port()));
        CallerOptions o;
        o.options.user = user;
        EXPECT_EQ(NymOpen(&o.options), 0);
        const ErrorInfo e = last_error();
        EXPECT_STREQ(e.key, "NYM_ERROR_LOGON");
        EXPECT_STREQ(e.status, "NymOpen");
        EXPECT_EQ(
            std::string(e.message),
            "gateway 127.0.0.1:" + std::to_string(gateway.port()) +
                " asks for a logon for program ID CREDPROG: give a user and password (nymcall: -u USER, and "
                "-p PASSWORD or NYM_PASSWORD; -c CLIENT where the client is not 000)");
        ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));
        // The caller gives up after the request for a logon and sends no half-filled CREDENTIALS.
        EXPECT_EQ(gateway.seen().frames, std::vector<std::string>{"OPEN"});
    }
}

TEST(Credentials, OverPlainTcpToLoopbackAsBefore) {
    const std::string dir = scratch_dir("net_credentials");
    // A LOGON to loopback carries its password; an OPEN that the gateway
    // takes without a logon sends no credentials, though it offers them.
    ScriptedGateway system(Script::serve, {});
    ScriptedGateway gateway(Script::serve, {});
    // Both sections share one file, and the destination name chooses between them: SYS for the
    // logon, the default GW for the registered program.
    use_config(dir, logon_system("127.0.0.1", system.port()) + registered("127.0.0.1", gateway.port()));
    CallerOptions logon("SYS");
    const ConnectionHandle l = NymOpen(&logon.options);
    EXPECT_NE(l, 0) << last_error().message;
    // Closed before the waits below, because those wait for connections to end.
    NymClose(l);
    CallerOptions open;
    const ConnectionHandle h = NymOpen(&open.options);
    EXPECT_NE(h, 0) << last_error().message;
    NymClose(h);
    ASSERT_TRUE(system.wait_connections(1, kWaitMs));
    ASSERT_TRUE(gateway.wait_connections(1, kWaitMs));
    EXPECT_EQ(system.seen().frames, std::vector<std::string>{"LOGON"});
    // On loopback the password may go over plain TCP, here inside the LOGON frame.
    EXPECT_EQ(system.seen().password, "pw-never-in-the-trace");
    EXPECT_EQ(system.seen().features & kCredentialsBit, 0);
    EXPECT_EQ(gateway.seen().frames, std::vector<std::string>{"OPEN"});
    // The offer is made in the OPEN although it was not taken up, so the bit says what the caller
    // can do, not what it sent.
    EXPECT_EQ(gateway.seen().features & kCredentialsBit, kCredentialsBit);
}

// Builds a socket address from text, IPv4 or IPv6. If the text is neither, the test fails and
// length keeps the caller's value.
sockaddr_storage address_of(const char *text, socklen_t &length) {
    sockaddr_storage s{};
    // Two views of the same storage, which is large enough for both forms; the family that parses
    // decides which view is filled in.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&s);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&s);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return s;
}

TEST(PasswordGuard, LoopbackAddresses) {
    struct Case {
        const char *address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.1.2.3", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        {"192.168.1.1", false},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.9.9", true},
        {"::ffff:10.0.0.1", false},
        {"::2", false},
        {"::", false},
        {"fe80::1", false},
        {"::127.0.0.1", false},
        {"2001:db8::1", false},
    };
    for (const Case &c : cases) {
        socklen_t length = 0;
        const sockaddr_storage s = address_of(c.address, length);
        EXPECT_EQ(nym::net::is_loopback_address(reinterpret_cast<const sockaddr *>(&s), length), c.loopback)
            << c.address;
    }
    // A short or unknown address is never loopback.
    socklen_t length = 0;
    const sockaddr_storage s = address_of("127.0.0.1", length);
    // The same bytes that would pass at full length: four are too few for an IPv4 socket address,
    // so the answer must be false.
    EXPECT_FALSE(nym::net::is_loopback_address(reinterpret_cast<const sockaddr *>(&s), 4));
    EXPECT_FALSE(nym::net::is_loopback_address(nullptr, 0));
}

// ---- Another machine: an address of a network namespace of our own -------

// Makes this (single-threaded, forked) process root of a user and network
// namespace of its own, with loopback up and address on it. Empty, or why
// it could not.
std::string enter_namespace(const std::string &address) {
    // Taken before unshare, because afterwards the process has no mapped id until the maps below
    // are written, and these must name the outer ids.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    const auto put = [](const char *path, const std::string &text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        // Each map must arrive in one write, as the kernel takes it once, so a short write counts
        // as failure.
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // Each map line gives the inner id, the outer id and a count: for user id 1000 it is "0 1000
    // 1", which makes the process root inside.
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return std::string("user namespace maps: ") + std::strerror(errno);
    }
    // The interface requests need some socket to go through; nothing is sent over this one.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strcpy(up.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &up) != 0) return std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    // The flags were read first, so that adding IFF_UP leaves the others as they are. Loopback
    // starts down in a new network namespace.
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &up) != 0) return std::string("bringing lo up: ") + std::strerror(errno);
    ifreq alias{};
    // An alias name adds the address beside the one lo already has, where plain "lo" would replace
    // it.
    std::strcpy(alias.ifr_name, "lo:1");
    auto *a = reinterpret_cast<sockaddr_in *>(&alias.ifr_addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &alias) != 0)
        return std::string("adding ") + address + ": " + std::strerror(errno);
    ::close(s);
    return {};
}

// The checks of the namespace test, run in the forked child; gives what
// went wrong, one line each.
std::string check_plain_password_refused(const std::string &dir, const std::string &address) {
    std::string problems;
    // Collects failures as text, since the test macros would record them in the forked child,
    // where the parent's test run does not see them.
    const auto expect = [&](bool ok, const std::string &what) {
        if (!ok) problems += what + "\n";
    };
    {
        // OPEN goes, the CREDENTIALS asked for do not.
        ScriptedGateway gateway(Script::logon_wanted, {}, address);
        // The address belongs to this machine but is not in the loopback range, so the caller must
        // treat it as another machine.
        use_config(dir, registered(address, gateway.port()));
        CallerOptions o;
        expect(NymOpen(&o.options) == 0, "OPEN: NymOpen succeeded");
        const ErrorInfo e = last_error();
        const std::string peer = address + ":" + std::to_string(gateway.port());
        // Refused by the client itself, hence a different key from the one for a logon without a
        // user.
        expect(std::string(e.key) == "NYM_ERROR_NOT_ALLOWED", std::string("OPEN: key ") + e.key);
        expect(std::string(e.message) ==
                   "not sending the password to " + peer + " over plain TCP: set TLS = ON for destination GW",
               std::string("OPEN: message ") + e.message);
        expect(gateway.wait_connections(1, kWaitMs), "OPEN: connection did not end");
        expect(gateway.seen().frames == std::vector<std::string>{"OPEN"},
               "OPEN: the gateway saw more than OPEN");
        expect(gateway.seen().password.empty(), "OPEN: the password arrived");
    }
    {
        // A logon connection sends nothing at all: its first frame is LOGON.
        ScriptedGateway system(Script::serve, {}, address);
        use_config(dir, logon_system(address, system.port()));
        CallerOptions o("SYS");
        // The connection may be made, but the password would be in the first frame, so nothing may
        // follow.
        expect(NymOpen(&o.options) == 0, "LOGON: NymOpen succeeded");
        const ErrorInfo e = last_error();
        expect(std::string(e.key) == "NYM_ERROR_NOT_ALLOWED", std::string("LOGON: key ") + e.key);
        expect(std::string(e.message).find("over plain TCP: set TLS = ON for destination SYS") !=
                   std::string::npos,
               std::string("LOGON: message ") + e.message);
        // -3 -h names no destination that could switch TLS on.
        CallerOptions direct(nullptr);
        direct.options.mode = NYM_MODE_LOGON;
        direct.sub2.host = address.c_str();
        const std::string service = std::to_string(system.port());
        direct.sub4.gateway_service = service.c_str();
        expect(NymOpen(&direct.options) == 0, "-3 -h: NymOpen succeeded");
        expect(
            std::string(last_error().message).find("over plain TCP: use a destination (-d) with TLS = ON") !=
                std::string::npos,
            std::string("-3 -h: message ") + last_error().message);
        // Two, because both attempts above went to this gateway. Both must be over before an empty
        // frame list means anything.
        expect(system.wait_connections(2, kWaitMs), "LOGON: connections did not end");
        expect(system.seen().frames.empty(), "LOGON: the gateway saw a frame");
    }
    return problems;
}

TEST(PasswordGuard, NotSentOverPlainTcpToAnotherMachine) {
#if NYM_TEST_M32
    GTEST_SKIP() << "the 32-bit build runs under an emulator that does not make namespaces";
#endif
    const std::string dir = scratch_dir("net_credentials_netns");
    // The last two numbers come from the process id, which keeps parallel runs apart in most
    // cases. For process id 4660 they are 18 and 105; the last one is always odd and so never 0.
    const std::string address =
        "10.251." + std::to_string((getpid() >> 8) & 255) + "." + std::to_string((getpid() & 127) * 2 + 1);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The child has a single thread, which unshare needs for a new user namespace, and the parent
    // stays in its own network for the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const std::string why = enter_namespace(address);
        // If the namespace could not be made, the reason is sent in place of the results.
        const std::string text = why.empty() ? check_plain_password_refused(dir, address) : why;
        (void)!::write(report[1], text.data(), text.size());
        // Leaves without running the test program's own exit handlers a second time. Status 0
        // means that the checks passed, 1 that some failed, and 77 that there was no namespace to
        // run them in.
        _exit(why.empty() ? (text.empty() ? 0 : 1) : 77);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    // Reads to the end before waiting for the child: a report larger than the pipe holds would
    // otherwise block the child while the parent waits for it. The end comes only because the
    // parent has closed its own write end.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit status to read.
    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child died";
    // Systems that forbid such namespaces skip the test, with the reason shown, instead of failing
    // it.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own here: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text, "");
}

}  // namespace
