// Limits and deadlines between real processes: a gateway configured with
// small frames still carries ordinary calls, a call to a server that never
// answers ends at its deadline, and a server is registered again soon after
// its gateway comes back from a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library_open.h"
#include "nym.h"
#include "nym_network.h"
#include "support/paths.h"
#include "support/standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char *kDestination = "LIMITED";
constexpr int kWidth = 80;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// A gateway with a configuration of the test's own, that the test can kill
// and start again on the same port; and the servers registered with it.
class OwnNetwork {
public:
    OwnNetwork(const std::string &name, const std::string &gateway_ini)
        : dir_(scratch_dir("e2e-" + name)), program_id_("e2e." + name + "." + std::to_string(::getpid())) {
        write_file(path("gateway.ini"), "[gateway]\n" + gateway_ini);
        start_gateway(0);
    }
    ~OwnNetwork() {
        filers_.clear();
        gateway_.reset();
    }

    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    int port() const { return port_; }
    const std::string &program_id() const { return program_id_; }
    // The logs of every run of the gateway, in order.
    std::string gateway_log() const {
        std::string text;
        for (int i = 0; i < runs_; ++i)
            text += file_or_empty(path("gateway.run" + std::to_string(i) + ".log"));
        return text;
    }
    std::size_t registrations() const {
        return count_of(gateway_log(), "registered program " + program_id_ + " from");
    }
    bool wait_for_registrations(std::size_t count, milliseconds limit = NymNetwork::kStepLimit) const {
        return wait_until([&] { return registrations() >= count; }, limit);
    }

    // port 0: an ephemeral one, read back from the port file. Each run logs
    // to a file of its own.
    void start_gateway(int port) {
        std::remove(path("gateway.port").c_str());
        BackgroundOptions options;
        options.stderr_path = path("gateway.run" + std::to_string(runs_++) + ".log");
        gateway_ = std::make_unique<BackgroundProcess>(
            program_path("nymgw"),
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port), "--port-file",
                                     path("gateway.port"), "--config", path("gateway.ini")},
            options);
        std::string text;
        if (!wait_until(
                [&] {
                    text = file_or_empty(path("gateway.port"));
                    return !text.empty() && text.back() == '\n';
                },
                NymNetwork::kStepLimit)) {
            throw std::runtime_error("nymgw did not write its port file: " + gateway_log());
        }
        port_ = std::stoi(text);
    }
    void kill_gateway() { gateway_->stop(SIGKILL); }

    // The destination file: kDestination with the extra keys given.
    void write_destination(const std::string &extra = {}) const {
        write_file(path("zolnym.ini"),
                   std::string("[") + kDestination + "]\nTYPE=R\nPROGRAM_ID=" + program_id_ +
                       "\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" + std::to_string(port_) + "\n" + extra);
    }

    std::size_t start_filer(const std::vector<std::pair<std::string, std::string>> &env = {}) {
        const std::size_t index = filers_.size();
        BackgroundOptions options;
        options.stdout_path = path("filer" + std::to_string(index) + ".out");
        options.stderr_path = options.stdout_path;
        options.cwd = dir_;
        options.env = env;
        const std::size_t before = registrations();
        filers_.push_back(std::make_unique<BackgroundProcess>(
            program_path("nymfiler"),
            std::vector<std::string>{"-a", program_id_, "-g", "127.0.0.1", "-x", std::to_string(port_)},
            options));
        if (!wait_for_registrations(before + 1))
            throw std::runtime_error("nymfiler did not register: " + filer_output(index) + gateway_log());
        return index;
    }
    BackgroundProcess &filer(std::size_t index) { return *filers_.at(index); }
    std::string filer_output(std::size_t index) const {
        return file_or_empty(path("filer" + std::to_string(index) + ".out"));
    }

    ProcessResult call(const std::vector<std::string> &args, const std::string &input = {},
                       std::vector<std::pair<std::string, std::string>> env = {}) const {
        std::vector<std::string> line{"-k", "5", "60", program_path("nymcall")};
        line.insert(line.end(), args.begin(), args.end());
        env.emplace_back("NYM_INI", path("zolnym.ini"));
        return run_process("/usr/bin/timeout", line, input, env, dir_);
    }

private:
    std::string dir_;
    std::string program_id_;
    int port_ = 0;
    int runs_ = 0;
    std::unique_ptr<BackgroundProcess> gateway_;
    std::vector<std::unique_ptr<BackgroundProcess>> filers_;
};

std::string lines_of(std::size_t count, std::size_t width, char fill_base) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = std::to_string(100000 + i) + ";";
        while (line.size() < width) line += static_cast<char>(fill_base + (line.size() + i) % 26);
        text += line + "\n";
    }
    return text;
}

// The table nymcall makes of text: it reads lines in pieces of at most
// 3999 bytes (a longer line gives several table lines), each cut or
// blank-filled to the width.
std::string table_of_text(const std::string &text, std::size_t width) {
    constexpr std::size_t kPiece = 3999;
    std::string table;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        for (std::size_t from = 0; from == 0 || from < line.size(); from += kPiece) {
            std::string piece = line.substr(from, kPiece);
            piece.resize(width, ' ');
            table += piece;
        }
        at = end + 1;
    }
    return table;
}

// ---- Frame limit ---------------------------------------------------------

struct FrameCase {
    const char *name;
    unsigned max_frame_size;
    const char *compression;
    std::size_t lines;
    std::size_t width;  // of the table; lines wider than the limit are cut across frames
};

class FrameLimitTest : public ::testing::TestWithParam<FrameCase> {};

// nymcall's table of ordinary size, and one whose lines are wider than a
// frame, reach the file through a gateway with small frames, packed or not.
TEST_P(FrameLimitTest, CallFitsTheGatewaysFrames) {
    const FrameCase &c = GetParam();
    OwnNetwork net(std::string("frames-") + c.name,
                   "max_frame_size = " + std::to_string(c.max_frame_size) + "\n");
    net.write_destination(std::string("COMPRESSION = ") + c.compression + "\n");
    net.start_filer();
    const std::string text = lines_of(c.lines, c.width, 'a');
    write_file(net.path("table.in"), text);
    const std::string target = net.path("table.out");
    const std::string returned = net.path("table.back");
    const std::size_t before = net.registrations();
    const ProcessResult r =
        net.call({"-d", kDestination, "-F", "ZQEL_WRITE_FILE", "-E", "FILE=" + target, "-T",
                  "FILEDATA," + std::to_string(c.width) + ",r=table.in,w=" + returned});
    ASSERT_EQ(r.status, 0) << r.err << net.gateway_log();
    // Compared without printing: the tables are large.
    const std::string expected = table_of_text(text, c.width);
    const std::string written = file_or_empty(target);
    const std::string back = file_or_empty(returned);
    EXPECT_TRUE(written == expected) << written.size() << " bytes written of " << expected.size();
    EXPECT_TRUE(back == expected) << back.size() << " bytes returned of " << expected.size();
    EXPECT_EQ(net.gateway_log().find("frame too long"), std::string::npos) << net.gateway_log();
    EXPECT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameLimitTest,
                         ::testing::Values(FrameCase{"lines_64k", 65536, "off", 1000, 80},
                                           FrameCase{"lines_4k", 4096, "off", 1000, 80},
                                           FrameCase{"lines_64k_lz4", 65536, "lz4", 1000, 80},
                                           FrameCase{"lines_4k_zstd", 4096, "zstd", 1000, 80},
                                           FrameCase{"wide_64k", 65536, "off", 3, 70000},
                                           FrameCase{"wide_4k_lz4", 4096, "lz4", 3, 5000}),
                         [](const ::testing::TestParamInfo<FrameCase> &param) {
                             return std::string(param.param.name);
                         });

std::string last_error_text() {
    ErrorInfo info{};
    NymLastError(&info);
    return std::string(info.key) + " / " + info.status + " / " + info.message;
}

// This process as the caller through the real library: the table is listed
// twice, so it is not offered back unchanged and the server sends it in
// full, in frames that fit; a parameter larger than a frame is refused
// before anything is sent, and the connection stays usable.
TEST(FrameLimit, ReplyFitsAndOversizeCallIsRefused) {
    OwnNetwork net("frames-reply", "max_frame_size = 4096\n");
    net.write_destination();
    net.start_filer();
    ConnectionHandle connection = open_destination(net.path("zolnym.ini"), kDestination);
    ASSERT_NE(connection, 0) << last_error_text();

    TableHandle table = ItCreate("FILEDATA", kWidth, 0, 0);
    std::string sent;
    for (int i = 0; i < 1000; ++i) {
        char *line = static_cast<char *>(ItAppLine(table));
        ASSERT_NE(line, nullptr);
        for (int j = 0; j < kWidth; ++j) line[j] = static_cast<char>('A' + (i + j) % 26);
        sent.append(line, kWidth);
    }
    TableEntry tables[] = {{"FILEDATA", 8, NYM_TYPE_CHAR, kWidth, table, 0, nullptr},
                           {"FILEDATA", 8, NYM_TYPE_CHAR, kWidth, table, 0, nullptr},
                           {nullptr, 0, 0, 0, 0, 0, nullptr}};
    ParameterEntry importing[] = {{nullptr, 0, 0, 0, nullptr}};
    const char *exception = nullptr;

    std::string too_big(5000, 'x');
    ParameterEntry oversize[] = {
        {"FILE", 4, NYM_TYPE_CHAR, static_cast<int32_t>(too_big.size()), too_big.data()},
        {nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(NymCallReceive(connection, "ZQEL_WRITE_FILE", oversize, importing, tables, &exception), 1);
    ErrorInfo info{};
    NymLastError(&info);
    EXPECT_STREQ(info.key, "NYM_ERROR_ARGUMENT");
    EXPECT_NE(std::string(info.message).find("frame limit of 4096 bytes"), std::string::npos) << info.message;

    std::string target = net.path("reply.dat");
    ParameterEntry exporting[] = {
        {"FILE", 4, NYM_TYPE_CHAR, static_cast<int32_t>(target.size()), target.data()},
        {nullptr, 0, 0, 0, nullptr}};
    const int32_t result =
        NymCallReceive(connection, "ZQEL_WRITE_FILE", exporting, importing, tables, &exception);
    NymClose(connection);
    ASSERT_EQ(result, 0) << last_error_text() << net.gateway_log();
    EXPECT_EQ(file_or_empty(target), sent);
    std::string back;
    for (int32_t line = 1; const void *bytes = ItGetLine(table, line); ++line)
        back.append(static_cast<const char *>(bytes), kWidth);
    EXPECT_EQ(back, sent);
    EXPECT_EQ(net.gateway_log().find("frame too long"), std::string::npos) << net.gateway_log();
}

// ---- Call deadline ---------------------------------------------------------

// The first line of nymcall's error block.
std::string first_line(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

struct DeadlineCase {
    const char *name;
    std::string destination_keys;                          // extra keys of the destination
    std::vector<std::pair<std::string, std::string>> env;  // of nymcall
    std::size_t lines;  // of the table: many fill every buffer on the way, so the call stalls in sending
};

class CallDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

// A server that stops after its registration never answers: the call ends
// at its deadline with NYM_ERROR_TIMEOUT, whether the destination or the
// environment set it.
TEST_P(CallDeadlineTest, SilentServerEndsTheCallAtItsDeadline) {
    const DeadlineCase &c = GetParam();
    OwnNetwork net(std::string("deadline-") + c.name, "");
    net.write_destination(c.destination_keys);
    const std::size_t filer = net.start_filer();
    ASSERT_EQ(::kill(net.filer(filer).pid(), SIGSTOP), 0);
    const auto start = Clock::now();
    const ProcessResult r = net.call({"-d", kDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                      "FILE=" + net.path("never.dat"), "-T", "FILEDATA,80,r=-"},
                                     lines_of(c.lines, 80, 'a'), c.env);
    const long took = elapsed_ms(start);
    std::printf("call with a 1500 ms deadline ended after %ld ms\n", took);
    ::kill(net.filer(filer).pid(), SIGCONT);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(first_line(r.err), "NYM error : operation/code call/receive error") << r.err;
    EXPECT_NE(r.err.find("key     : NYM_ERROR_TIMEOUT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("did not end within 1500 ms"), std::string::npos) << r.err;
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 10000) << "the call ended long after its deadline";
    // The caller's connection is closed: the gateway ends the session.
    EXPECT_TRUE(wait_until([&] { return net.gateway_log().find("session ended") != std::string::npos; },
                           NymNetwork::kStepLimit))
        << net.gateway_log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallDeadlineTest,
    ::testing::Values(DeadlineCase{"destination", "CALL_TIMEOUT_MS = 1500\n", {}, 1},
                      DeadlineCase{"environment", "", {{"NYM_CALL_TIMEOUT_MS", "1500"}}, 1},
                      DeadlineCase{
                          "environment_wins", "CALL_TIMEOUT_MS = 0\n", {{"NYM_CALL_TIMEOUT_MS", "1500"}}, 1},
                      // 16 MB of lines: the call is still sending at its deadline.
                      DeadlineCase{"stalled_sending", "CALL_TIMEOUT_MS = 1500\n", {}, 200000}),
    [](const ::testing::TestParamInfo<DeadlineCase> &param) { return std::string(param.param.name); });

// A call that ends in time is not touched by its deadline; a deadline the
// environment gives in a form other than plain digits is refused before
// anything is sent.
TEST(CallDeadline, InTimeCallsAndBadValues) {
    OwnNetwork net("deadline-values", "");
    net.write_destination("CALL_TIMEOUT_MS = 20000\n");
    net.start_filer();
    const std::size_t before = net.registrations();
    const ProcessResult ok = net.call({"-d", kDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                       "FILE=" + net.path("ok.dat"), "-T", "FILEDATA,80,r=-"},
                                      "in time\n", {{"NYM_CALL_TIMEOUT_MS", "20000"}});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(file_or_empty(net.path("ok.dat")), table_of_text("in time\n", 80));
    ASSERT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();

    for (const char *bad : {"-1", "1.5", "10s", " 100", "3600001", "99999999999"}) {
        SCOPED_TRACE(bad);
        const ProcessResult r = net.call({"-d", kDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                          "FILE=" + net.path("bad.dat"), "-T", "FILEDATA,80,r=-"},
                                         "never\n", {{"NYM_CALL_TIMEOUT_MS", bad}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(first_line(r.err), "NYM error : operation/code open") << r.err;
        EXPECT_NE(r.err.find("environment variable NYM_CALL_TIMEOUT_MS must be a number of milliseconds"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(file_or_empty(net.path("bad.dat")), "");
    net.write_destination("CALL_TIMEOUT_MS = soon\n");
    const ProcessResult r = net.call({"-d", kDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                      "FILE=" + net.path("bad.dat"), "-T", "FILEDATA,80,r=-"},
                                     "never\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("CALL_TIMEOUT_MS must be a number from 0 to 3600000"), std::string::npos) << r.err;
}

// ---- Registration after a gateway restart ----------------------------------

// The gateway dies and comes back on the same port a few seconds later: the
// server, which lost its registration, is registered again soon after, and
// serves the next call.
TEST(GatewayRestart, ServerIsBackSoonAfterTheGateway) {
    OwnNetwork net("restart", "");
    net.write_destination();
    net.start_filer();
    const std::size_t before = net.registrations();
    net.kill_gateway();
    std::this_thread::sleep_for(milliseconds(3000));
    net.start_gateway(net.port());
    const auto back = Clock::now();
    ASSERT_TRUE(net.wait_for_registrations(before + 1, milliseconds(20000)))
        << net.gateway_log() << net.filer_output(0);
    const long took = elapsed_ms(back);
    std::printf("registered again %ld ms after the gateway came back\n", took);
    EXPECT_LT(took, 5000) << net.filer_output(0);
    // nymfiler itself saw no failed registration: the library waited.
    EXPECT_EQ(net.filer_output(0).find("NymAccept failed"), std::string::npos) << net.filer_output(0);
    const ProcessResult r = net.call({"-d", kDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                      "FILE=" + net.path("after.dat"), "-T", "FILEDATA,80,r=-"},
                                     "after\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_or_empty(net.path("after.dat")), table_of_text("after\n", 80));
}

// Failures that trying again would not mend are reported at once: the
// gateway refuses the program, or the retry time is 0; a bounded retry
// ends with the failure it last saw.
TEST(GatewayRestart, RefusalsAndNoRetryFailAtOnce) {
    OwnNetwork net("no-retry", "allow_programs = other.*\n");
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string expected;
        long at_least_ms;
    };
    const std::vector<Case> cases = {
        {"refused", {}, "is not allowed at this gateway", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundOptions options;
        options.stdout_path = net.path(std::string(c.name) + ".out");
        options.stderr_path = options.stdout_path;
        options.env = c.env;
        const auto start = Clock::now();
        BackgroundProcess filer(program_path("nymfiler"),
                                {"-a", net.program_id(), "-g", "127.0.0.1", "-x", std::to_string(net.port())},
                                options);
        ASSERT_TRUE(wait_until(
            [&] {
                return file_or_empty(options.stdout_path).find("Waiting one minute") != std::string::npos;
            },
            NymNetwork::kStepLimit))
            << file_or_empty(options.stdout_path);
        const long took = elapsed_ms(start);
        EXPECT_LT(took, 10000);
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_NE(file_or_empty(options.stdout_path).find(c.expected), std::string::npos)
            << file_or_empty(options.stdout_path);
        filer.stop(SIGKILL);
    }
    // Nobody listens on the port any more: no retry, and a short one.
    const int port = net.port();
    net.kill_gateway();
    const std::string refused = "connection to 127.0.0.1:" + std::to_string(port) + " refused";
    // The retry time from the environment, or from the destination (-D).
    net.write_destination("REGISTER_RETRY_MS = 900\n");
    struct RetryCase {
        const char *name;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> args;
        long at_least_ms;
    };
    const std::vector<std::string> by_options{"-a", net.program_id(),    "-g", "127.0.0.1",
                                              "-x", std::to_string(port)};
    const std::vector<RetryCase> retry_cases = {
        {"env_0", {{"NYM_REGISTER_RETRY_MS", "0"}}, by_options, 0},
        {"env_1200", {{"NYM_REGISTER_RETRY_MS", "1200"}}, by_options, 1200},
        {"destination_900", {{"NYM_INI", net.path("zolnym.ini")}}, {"-D", kDestination}, 900},
        {"env_wins_0",
         {{"NYM_INI", net.path("zolnym.ini")}, {"NYM_REGISTER_RETRY_MS", "0"}},
         {"-D", kDestination},
         0},
    };
    for (const RetryCase &c : retry_cases) {
        SCOPED_TRACE(c.name);
        const std::string out = net.path(std::string(c.name) + ".out");
        BackgroundOptions options;
        options.stdout_path = out;
        options.stderr_path = out;
        options.env = c.env;
        const auto start = Clock::now();
        BackgroundProcess filer(program_path("nymfiler"), c.args, options);
        ASSERT_TRUE(
            wait_until([&] { return file_or_empty(out).find("Waiting one minute") != std::string::npos; },
                       NymNetwork::kStepLimit))
            << file_or_empty(out);
        const long took = elapsed_ms(start);
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.at_least_ms + 8000);
        EXPECT_NE(file_or_empty(out).find(refused), std::string::npos) << file_or_empty(out);
        filer.stop(SIGKILL);
    }
}

}  // namespace
