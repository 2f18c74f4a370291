// Destinations that name a group of gateways, end to end: nymcall and
// nymfiler against two or three real nymgw processes on loopback. Callers
// skip a gateway that is down, lacks the program or has it busy; a server
// registers with every gateway, is paired through one at a time, and comes
// back to a gateway that was killed and restarted; no call is ever carried
// out twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_open.h"
#include "nym_network.h"
#include "support/paths.h"
#include "support/standin.h"

namespace {

constexpr std::chrono::milliseconds kStepLimit = NymNetwork::kStepLimit;

// A loopback port that is bound but never listened on: a connection to it
// is refused, like one to a gateway that is down.
class DownPort {
public:
    DownPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~DownPort() { ::close(fd_); }
    DownPort(const DownPort &) = delete;
    DownPort &operator=(const DownPort &) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// A FIFO as the target file holds nymfiler inside its call (busy) until
// the test opens the reading end.
class HeldTarget {
public:
    explicit HeldTarget(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    }
    ~HeldTarget() {
        if (reader_ >= 0) ::close(reader_);
    }
    const std::string &path() const { return path_; }
    void release() { reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK); }

private:
    std::string path_;
    int reader_ = -1;
};

// Gateways that share nothing, each in a process of its own with its own
// log, a configuration file (zolnym.ini) naming them, and nymfiler servers.
class GatewayGroup {
public:
    // busy_wait_ms 0: a caller that finds every server busy is refused at
    // once, so a test sees "busy" without waiting.
    // more_settings: further lines of every gateway's configuration.
    GatewayGroup(const std::string &name, std::size_t gateways, const std::string &more_settings = {})
        : dir_(scratch_dir("e2e-group-" + name)),
          program_id_("e2e.group." + name + "." + std::to_string(::getpid())) {
        write_file(path("gateway.ini"),
                   "[gateway]\nbusy_wait_ms = 0\nreregister_grace_ms = 0\n" + more_settings);
        ports_.resize(gateways, 0);
        gateways_.resize(gateways);
        runs_.resize(gateways, 0);
        for (std::size_t i = 0; i < gateways; ++i) start_gateway(i);
    }
    ~GatewayGroup() {
        filers_.clear();
        gateways_.clear();
    }

    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    const std::string &program_id() const { return program_id_; }
    int port(std::size_t i) const { return ports_.at(i); }
    std::string address(std::size_t i) const { return "127.0.0.1:" + std::to_string(port(i)); }

    // Starts gateway i, on its earlier port when it ran before.
    void start_gateway(std::size_t i) {
        const std::string run = std::to_string(i) + "-" + std::to_string(runs_[i]++);
        const std::string port_file = path("gw" + run + ".port");
        BackgroundOptions options;
        options.stderr_path = path("gw" + run + ".log");
        logs_.resize(std::max(logs_.size(), i + 1));
        logs_[i] = options.stderr_path;
        gateways_[i] = std::make_unique<BackgroundProcess>(
            program_path("nymgw"),
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(ports_[i]), "--port-file",
                                     port_file, "--config", path("gateway.ini")},
            options);
        std::string port_text;
        if (!wait_until(
                [&] {
                    port_text = file_or_empty(port_file);
                    return !port_text.empty() && port_text.back() == '\n';
                },
                kStepLimit)) {
            throw std::runtime_error("nymgw did not start: " + log(i));
        }
        ports_[i] = std::stoi(port_text);
    }
    void kill_gateway(std::size_t i) { gateways_.at(i)->stop(SIGKILL); }

    // The log of gateway i's latest run.
    std::string log(std::size_t i) const { return file_or_empty(logs_.at(i)); }
    std::size_t count_in_log(std::size_t i, const std::string &text) const { return count_of(log(i), text); }
    bool wait_for_log(std::size_t i, const std::string &text, std::size_t count = 1) const {
        return wait_until([&] { return count_in_log(i, text) >= count; }, kStepLimit);
    }
    std::size_t registrations(std::size_t i) const {
        return count_in_log(i, "registered program " + program_id_ + " from");
    }
    std::size_t sessions(std::size_t i) const { return count_in_log(i, "session started: "); }
    std::string logs() const {
        std::string all;
        for (std::size_t i = 0; i < logs_.size(); ++i)
            all += "--- gateway " + std::to_string(i) + "\n" + log(i);
        return all;
    }

    // Writes zolnym.ini: one TYPE=R destination of the program per entry,
    // (name, lines).
    void write_destinations(const std::vector<std::pair<std::string, std::string>> &destinations) const {
        std::string text;
        for (const auto &[name, lines] : destinations)
            text += "[" + name + "]\nTYPE=R\nPROGRAM_ID=" + program_id_ + "\n" + lines + "\n";
        write_file(path("zolnym.ini"), text);
    }
    // "GATEWAYS = 127.0.0.1:P1, ..." of these gateways' ports.
    static std::string gateways_line(const std::vector<int> &ports) {
        std::string line = "GATEWAYS = ";
        for (const int p : ports)
            line += (p == ports.front() ? "" : ", ") + std::string("127.0.0.1:") + std::to_string(p);
        return line + "\n";
    }

    std::size_t start_filer(const std::vector<std::string> &args,
                            const std::vector<std::pair<std::string, std::string>> &env = {}) {
        BackgroundOptions options;
        options.stdout_path = path("filer" + std::to_string(filers_.size()) + ".out");
        options.stderr_path = options.stdout_path;
        options.cwd = dir_;
        options.env = env;
        options.env.emplace_back("NYM_INI", path("zolnym.ini"));
        filers_.push_back(std::make_unique<BackgroundProcess>(program_path("nymfiler"), args, options));
        return filers_.size() - 1;
    }
    std::string filer_output(std::size_t index) const {
        return file_or_empty(path("filer" + std::to_string(index) + ".out"));
    }

    // nymcall writing input's lines into target (appending, so that a call
    // carried out twice would show twice) through destination.
    ProcessResult write_call(const std::string &destination, const std::string &target,
                             const std::string &input = "one line\n") const {
        return run_process(
            "/usr/bin/timeout",
            {"-k", "5", "30", program_path("nymcall"), "-d", destination, "-F", "ZQEL_WRITE_FILE", "-E",
             "FILE=" + target, "-E", "APPEND=X", "-T", "FILEDATA,80,r=-"},
            input, {{"NYM_INI", path("zolnym.ini")}}, dir_);
    }
    std::unique_ptr<BackgroundProcess> start_write_call(const std::string &destination,
                                                        const std::string &target,
                                                        const std::string &name) const {
        write_file(path(name + ".in"), "held line\n");
        BackgroundOptions options;
        options.stdout_path = path(name + ".out");
        options.stderr_path = path(name + ".err");
        options.cwd = dir_;
        options.env = {{"NYM_INI", path("zolnym.ini")}};
        return std::make_unique<BackgroundProcess>(
            program_path("nymcall"),
            std::vector<std::string>{"-d", destination, "-F", "ZQEL_WRITE_FILE", "-E", "FILE=" + target, "-T",
                                     "FILEDATA,80,r=" + name + ".in"},
            options);
    }

private:
    std::string dir_;
    std::string program_id_;
    std::vector<int> ports_;
    std::vector<std::unique_ptr<BackgroundProcess>> gateways_;
    std::vector<int> runs_;
    std::vector<std::string> logs_;
    std::vector<std::unique_ptr<BackgroundProcess>> filers_;
};

// The bytes nymfiler writes for one line of input: the line blank-filled
// to 80.
std::string line80(std::string text) {
    text.resize(80, ' ');
    return text;
}

TEST(GatewayGroups, CallerSkipsADownGatewayAndOneWithoutTheProgram) {
    GatewayGroup group("skip", 2);
    const DownPort down;
    group.write_destinations(
        {{"ONLY2", "GATEWAY_HOST = 127.0.0.1\nGATEWAY_SERVICE = " + std::to_string(group.port(1))},
         {"GROUP", GatewayGroup::gateways_line({down.port(), group.port(0), group.port(1)}) +
                       "GATEWAY_ORDER = ordered"}});
    // The server is registered at the second gateway only: the first one
    // does not have the program.
    group.start_filer({"-D", "ONLY2"});
    ASSERT_TRUE(wait_until([&] { return group.registrations(1) == 1; }, kStepLimit)) << group.logs();

    const std::string target = group.path("skip.dat");
    const ProcessResult r = group.write_call("GROUP", target);
    ASSERT_EQ(r.status, 0) << r.err << r.out << group.logs();
    EXPECT_EQ(file_or_empty(target), line80("one line"));
    EXPECT_EQ(group.sessions(0), 0u);
    EXPECT_EQ(group.sessions(1), 1u);
    EXPECT_EQ(group.count_in_log(0, "refused caller"), 1u) << group.log(0);
}

TEST(GatewayGroups, LastErrorNamesEveryGatewayTried) {
    GatewayGroup group("last-error", 1);
    const DownPort down;
    const std::string down_address = "127.0.0.1:" + std::to_string(down.port());
    group.write_destinations(
        {{"GROUP", GatewayGroup::gateways_line({down.port(), group.port(0)}) + "GATEWAY_ORDER = ordered"},
         {"DOWN", GatewayGroup::gateways_line({down.port()})}});
    const ProcessResult r = group.write_call("GROUP", group.path("never.dat"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("NYM_ERROR_NOT_REGISTERED"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no gateway of destination GROUP took the call: " + down_address + ": refused; " +
                         group.address(0) + ": not registered"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_or_empty(group.path("never.dat")).size() > 0);
    // A group of one is one gateway: the error is the one it always was.
    const ProcessResult one = group.write_call("DOWN", group.path("never.dat"));
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("connection to " + down_address + " refused"), std::string::npos) << one.err;
    EXPECT_EQ(one.err.find("no gateway"), std::string::npos) << one.err;
}

// Which gateway NymOpen tried first, read from the order of the failures in
// the last error (no gateway listens on either port).
TEST(GatewayGroups, RandomOrderSpreadsCallersAndOrderedKeepsTheList) {
    const std::string dir = scratch_dir("e2e-group-order");
    const DownPort first;
    const DownPort second;
    const std::string first_address = "127.0.0.1:" + std::to_string(first.port());
    write_file(dir + "/zolnym.ini", "[RANDOM]\nTYPE=R\nPROGRAM_ID=p\n" +
                                        GatewayGroup::gateways_line({first.port(), second.port()}) +
                                        "[ORDERED]\nTYPE=R\nPROGRAM_ID=p\n" +
                                        GatewayGroup::gateways_line({first.port(), second.port()}) +
                                        "GATEWAY_ORDER=ordered\n");
    auto first_tried = [&](const std::string &destination) {
        EXPECT_EQ(open_destination(dir + "/zolnym.ini", destination), 0);
        ErrorInfo info;
        NymLastError(&info);
        const std::string message = info.message;
        const std::string head = "no gateway of destination " + destination + " took the call: ";
        EXPECT_EQ(message.substr(0, head.size()), head) << message;
        EXPECT_NE(message.find("; "), std::string::npos) << message;
        return message.substr(head.size(), first_address.size()) == first_address;
    };
    int random_first = 0;
    int ordered_first = 0;
    constexpr int kOpens = 40;
    for (int i = 0; i < kOpens; ++i) {
        random_first += first_tried("RANDOM") ? 1 : 0;
        ordered_first += first_tried("ORDERED") ? 1 : 0;
    }
    EXPECT_EQ(ordered_first, kOpens);
    // Both gateways came first at times: all 40 on one side happens by
    // chance once in 2^39.
    EXPECT_GT(random_first, 0);
    EXPECT_LT(random_first, kOpens);
}

TEST(GatewayGroups, ServerRegistersEverywhereAndABusyServerIsNotPairedTwice) {
    GatewayGroup group("busy", 2);
    group.write_destinations(
        {{"GROUP", GatewayGroup::gateways_line({group.port(0), group.port(1)}) + "GATEWAY_ORDER = ordered"},
         {"BACKWARDS",
          GatewayGroup::gateways_line({group.port(1), group.port(0)}) + "GATEWAY_ORDER = ordered"},
         {"ONLY2", "GATEWAY_HOST = 127.0.0.1\nGATEWAY_SERVICE = " + std::to_string(group.port(1))}});
    group.start_filer({"-D", "GROUP"});
    ASSERT_TRUE(
        wait_until([&] { return group.registrations(0) == 1 && group.registrations(1) == 1; }, kStepLimit))
        << group.logs();

    // The first caller holds the server inside its call at gateway 0; its
    // registration at gateway 1 is withdrawn meanwhile.
    HeldTarget held(group.path("held.fifo"));
    auto holder = group.start_write_call("GROUP", held.path(), "holder");
    ASSERT_TRUE(group.wait_for_log(0, "session started: ")) << group.logs();
    ASSERT_TRUE(group.wait_for_log(1, "dropped registration of program " + group.program_id()))
        << group.logs();

    // So a second caller finds the program at neither gateway free: not
    // registered at gateway 1, busy at gateway 0.
    const ProcessResult refused = group.write_call("BACKWARDS", group.path("second.dat"));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find("NYM_ERROR_BUSY"), std::string::npos) << refused.err;
    EXPECT_NE(
        refused.err.find(group.address(1) + ": not registered; " + group.address(0) + ": all servers busy"),
        std::string::npos)
        << refused.err;
    EXPECT_EQ(group.sessions(1), 0u);

    // A second server at gateway 1 only: the busy gateway 0 is skipped for it.
    const std::size_t second = group.start_filer({"-D", "ONLY2"});
    ASSERT_TRUE(wait_until([&] { return group.registrations(1) == 2; }, kStepLimit)) << group.logs();
    const ProcessResult skipped = group.write_call("GROUP", group.path("second.dat"));
    ASSERT_EQ(skipped.status, 0) << skipped.err << group.logs();
    EXPECT_EQ(file_or_empty(group.path("second.dat")), line80("one line"));
    EXPECT_EQ(group.sessions(1), 1u);

    // The held call ends; the first server registers with both gateways
    // again and takes the next call.
    held.release();
    ASSERT_TRUE(holder->wait_for_exit(kStepLimit).has_value());
    EXPECT_EQ(*holder->wait_for_exit(kStepLimit), 0) << file_or_empty(group.path("holder.err"));
    ASSERT_TRUE(
        wait_until([&] { return group.registrations(0) == 2 && group.registrations(1) >= 3; }, kStepLimit))
        << group.logs() << group.filer_output(second);
    const ProcessResult again = group.write_call("GROUP", group.path("third.dat"));
    ASSERT_EQ(again.status, 0) << again.err << group.logs();
    EXPECT_EQ(file_or_empty(group.path("third.dat")), line80("one line"));
}

TEST(GatewayGroups, ServerComesBackToAKilledAndRestartedGateway) {
    GatewayGroup group("restart", 3);
    group.write_destinations(
        {{"GROUP", GatewayGroup::gateways_line({group.port(0), group.port(1), group.port(2)}) +
                       "GATEWAY_ORDER = ordered"},
         {"ONLY1", "GATEWAY_HOST = 127.0.0.1\nGATEWAY_SERVICE = " + std::to_string(group.port(0))}});
    const std::size_t filer = group.start_filer({"-D", "GROUP", "-t"});
    ASSERT_TRUE(wait_until(
        [&] {
            return group.registrations(0) == 1 && group.registrations(1) == 1 && group.registrations(2) == 1;
        },
        kStepLimit))
        << group.logs();

    group.kill_gateway(0);
    // Calls go on through the other gateways meanwhile, each carried out
    // once.
    const std::string target = group.path("calls.dat");
    ASSERT_EQ(group.write_call("GROUP", target, "first\n").status, 0) << group.logs();
    EXPECT_EQ(group.sessions(1), 1u);

    group.start_gateway(0);
    // Tried again 1 s, 2 s, 4 s ... (with jitter) after the loss: well within
    // the step limit.
    ASSERT_TRUE(wait_until([&] { return group.registrations(0) == 1; }, kStepLimit))
        << group.logs() << group.filer_output(filer);
    ASSERT_EQ(group.write_call("ONLY1", target, "second\n").status, 0) << group.logs();
    EXPECT_EQ(group.sessions(0), 1u);
    EXPECT_EQ(file_or_empty(target), line80("first") + line80("second"));
    // The server never gave up its registration meanwhile.
    EXPECT_EQ(count_of(group.filer_output(filer), "NymAccept failed"), 0u) << group.filer_output(filer);
}

TEST(GatewayGroups, RegistrationHoldsAtOneGatewayAndFailsWhenNoneTakesIt) {
    GatewayGroup group("register", 1);
    const DownPort down;
    const DownPort also_down;
    group.write_destinations({{"HALF", GatewayGroup::gateways_line({down.port(), group.port(0)})},
                              {"NONE", GatewayGroup::gateways_line({down.port(), also_down.port()})}});
    // One gateway down: the registration holds at the other.
    group.start_filer({"-D", "HALF"}, {{"NYM_REGISTER_RETRY_MS", "0"}});
    ASSERT_TRUE(wait_until([&] { return group.registrations(0) == 1; }, kStepLimit)) << group.logs();
    // None up: NymAccept fails and names both.
    const std::size_t none = group.start_filer({"-D", "NONE"}, {{"NYM_REGISTER_RETRY_MS", "0"}});
    ASSERT_TRUE(wait_until(
        [&] { return group.filer_output(none).find("Waiting one minute") != std::string::npos; }, kStepLimit))
        << group.filer_output(none);
    const std::string down_address = "127.0.0.1:" + std::to_string(down.port());
    const std::string also_address = "127.0.0.1:" + std::to_string(also_down.port());
    EXPECT_NE(group.filer_output(none).find("no gateway of destination NONE accepted the registration: " +
                                            down_address + ": connection to " + down_address + " refused; " +
                                            also_address + ": connection to " + also_address + " refused"),
              std::string::npos)
        << group.filer_output(none);
}

// Every registration of a waiting server answers its gateway's PING, not
// only the one that will be paired.
TEST(GatewayGroups, EveryRegistrationAnswersItsGatewaysPing) {
    GatewayGroup group("ping", 2, "idle_check_interval_ms = 50\nidle_timeout_ms = 300\n");
    group.write_destinations(
        {{"GROUP", GatewayGroup::gateways_line({group.port(0), group.port(1)}) + "GATEWAY_ORDER = ordered"},
         {"ONLY2", "GATEWAY_HOST = 127.0.0.1\nGATEWAY_SERVICE = " + std::to_string(group.port(1))}});
    group.start_filer({"-D", "GROUP"});
    ASSERT_TRUE(
        wait_until([&] { return group.registrations(0) == 1 && group.registrations(1) == 1; }, kStepLimit))
        << group.logs();
    // Many checks' worth of time: a registration that did not answer would
    // have been dropped several times over.
    EXPECT_FALSE(wait_until([&] { return group.logs().find("no answer to PING") != std::string::npos; },
                            std::chrono::milliseconds(1500)))
        << group.logs();
    const ProcessResult r = group.write_call("ONLY2", group.path("ping.dat"));
    ASSERT_EQ(r.status, 0) << r.err << group.logs();
    EXPECT_EQ(group.sessions(1), 1u);
    // Its registration at the other gateway was withdrawn for the session.
    EXPECT_TRUE(group.wait_for_log(0, "dropped registration of program " + group.program_id()))
        << group.log(0);
}

// A server program's own NymAccept and NymClose: the handle stands for the
// registrations at every gateway until a caller is paired, and closing it
// withdraws them all.
TEST(GatewayGroups, ClosingAnUnpairedHandleWithdrawsEveryRegistration) {
    GatewayGroup group("close", 2);
    group.write_destinations({{"GROUP", GatewayGroup::gateways_line({group.port(0), group.port(1)})}});
    ::setenv("NYM_INI", group.path("zolnym.ini").c_str(), 1);
    std::vector<std::string> texts{"e2e_tests", "-D", "GROUP"};
    std::vector<char *> argv;
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const ConnectionHandle handle = NymAccept(argv.data());
    ::unsetenv("NYM_INI");
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(
        wait_until([&] { return group.registrations(0) == 1 && group.registrations(1) == 1; }, kStepLimit))
        << group.logs();
    EXPECT_EQ(NymClose(handle), 0);
    const std::string dropped = "dropped registration of program " + group.program_id();
    EXPECT_TRUE(group.wait_for_log(0, dropped)) << group.logs();
    EXPECT_TRUE(group.wait_for_log(1, dropped)) << group.logs();
}

}  // namespace
