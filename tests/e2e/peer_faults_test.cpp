// Peers that die in the middle of a transfer, and peers that announce far
// more than they send: the library must end a failed send at once with a
// definite error, keep its memory where it was, and grow table storage only
// with the bytes that arrive. The peers are real processes (killed or
// stopped) or raw protocol clients of this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/raw_client.h"
#include "nym.h"
#include "nym_network.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace raw = nym::gw::test;
namespace proto = nym::proto;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// A failed send must end the call, not spin for ever: any definite end
// within this bound is a pass, and the figure measured is printed beside it.
constexpr auto kDefiniteErrorLimit = 10s;

// Resident memory of a process in bytes, from /proc; 0 once it is gone.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The gateway of net, found by the port file in its command line.
pid_t gateway_pid(const NymNetwork &net) {
    const std::string wanted = net.path("gateway.port");
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = file_or_empty(entry.path().string() + "/cmdline");
        for (char &c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find("nymgw") != std::string::npos && cmdline.find(wanted) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// Waits for the process to end while watching its memory: the exit status
// (nullopt when it still runs at limit), the time it took and the largest
// resident size seen.
struct Ending {
    std::optional<int> status;
    std::chrono::milliseconds took{};
    std::size_t peak_bytes = 0;
};

Ending watch_until_exit(BackgroundProcess &process, std::chrono::milliseconds limit) {
    Ending e;
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        e.peak_bytes = std::max(e.peak_bytes, resident_bytes(process.pid()));
        e.status = process.wait_for_exit(20ms);
        if (e.status) break;
    }
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return e;
}

// Lines of width bytes, each of a different letter run, enough for bytes.
std::string wide_lines(std::size_t width, std::size_t lines) {
    std::string text;
    text.reserve((width + 1) * lines);
    for (std::size_t i = 0; i < lines; ++i) {
        text.append(width, static_cast<char>('a' + i % 26));
        text += '\n';
    }
    return text;
}

// A nymcall stuck in the middle of sending a table far larger than every
// buffer between it and its server: the server is stopped, so the caller
// blocks in its send until the test kills someone.
// (nymcall reads lines of up to 3999 bytes whole.)
constexpr std::size_t kBigWidth = 3000;
constexpr std::size_t kBigLines = 22000;  // 63 MiB of table

struct SendingCaller {
    std::unique_ptr<BackgroundProcess> caller;
    std::size_t resident_before_kill = 0;
};

SendingCaller start_stalled_caller(NymNetwork &net, std::size_t filer) {
    write_file(net.path("big.in"), wide_lines(kBigWidth - 1, kBigLines));
    ::kill(net.filer(filer).pid(), SIGSTOP);
    SendingCaller s;
    s.caller = net.start_call(
        {"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E", "FILE=" + net.path("big.dat"),
         "-T", "FILEDATA," + std::to_string(kBigWidth) + ",r=big.in"},
        "caller");
    EXPECT_TRUE(net.wait_for_log("session started: program " + net.program_id())) << net.gateway_log();
    // The caller writes until every buffer on the way is full.
    std::this_thread::sleep_for(1500ms);
    s.resident_before_kill = resident_bytes(s.caller->pid());
    return s;
}

struct KillCase {
    const char *name;
    bool kill_gateway;  // else the server
    int signal_number;
    const char *message;  // part of the error block's message line
};

class FailedSend : public ::testing::TestWithParam<KillCase> {};

// Killing the peer of a caller that is sending a large table ends the call
// with the error block within a second or so, not with a spin that eats
// memory; the gateway's last ERROR, when it sent one, is the message.
TEST_P(FailedSend, CallerEndsAtOnceWithTheErrorBlock) {
    const KillCase &k = GetParam();
    NymNetwork net(std::string("failed-send-") + k.name);
    const std::size_t filer = net.start_filer();
    SendingCaller s = start_stalled_caller(net, filer);
    ASSERT_FALSE(s.caller->wait_for_exit(0ms).has_value()) << file_or_empty(net.path("caller.err"));

    if (k.kill_gateway) {
        const pid_t gateway = gateway_pid(net);
        ASSERT_GT(gateway, 0);
        ::kill(gateway, k.signal_number);
        if (k.signal_number == SIGTERM) {
            // A stopping gateway lets a call in flight run for its shutdown
            // grace; a second SIGTERM stops it at once.
            ASSERT_TRUE(net.wait_for_log("letting running calls finish")) << net.gateway_log();
            ::kill(gateway, k.signal_number);
        }
    } else {
        net.filer(filer).stop(k.signal_number);
    }
    const Ending e = watch_until_exit(*s.caller, kDefiniteErrorLimit);
    const std::string err = file_or_empty(net.path("caller.err"));
    std::cout << "[ figure ] " << k.name << ": nymcall ended after " << e.took.count() << " ms, resident "
              << s.resident_before_kill / kMiB << " MiB before, peak " << e.peak_bytes / kMiB << " MiB\n";
    ASSERT_TRUE(e.status.has_value())
        << "nymcall still runs " << kDefiniteErrorLimit.count() << " s after the failed send; resident "
        << e.peak_bytes / kMiB << " MiB";
    EXPECT_EQ(*e.status, 1) << err;
    EXPECT_EQ(err.substr(0, err.find('\n')), "NYM error : operation/code call/receive error") << err;
    EXPECT_NE(err.find(std::string("message : ") + k.message), std::string::npos) << err;
    // Memory stays where it was: the table and the buffers, nothing more.
    EXPECT_LT(e.peak_bytes, s.resident_before_kill + 64 * kMiB);
    EXPECT_FALSE(std::ifstream(net.path("big.dat")).good()) << "the server never got the call";
}

const KillCase kKillCases[] = {
    {"server_killed", false, SIGKILL, "server of program "},
    {"gateway_killed", true, SIGKILL, "connection closed by "},
    {"gateway_stopped", true, SIGTERM, "the gateway is stopping"},
};

INSTANTIATE_TEST_SUITE_P(Peers, FailedSend, ::testing::ValuesIn(kKillCases),
                         [](const auto &test) { return std::string(test.param.name); });

// The CALL, table lines and CALL_END of ZQEL_WRITE_FILE for file, one table
// FILEDATA of width × lines bytes that the server may not send back as
// "unchanged" (its header does not offer it), in frames of whole lines.
void send_write_call(raw::RawClient &caller, const std::string &file, std::size_t width, std::size_t lines) {
    const proto::Parameter name{"FILE", NYM_TYPE_CHAR, file};
    caller.send(raw::call("ZQEL_WRITE_FILE", {name},
                          {{"FILEDATA", NYM_TYPE_CHAR, static_cast<std::uint32_t>(width), lines}}));
    const std::size_t per_frame = proto::kTableChunkBytes / width;
    const std::string chunk = wide_lines(width - 1, per_frame);  // width bytes per line with its '\n'
    for (std::size_t sent = 0; sent < lines; sent += per_frame) {
        const std::size_t n = std::min(per_frame, lines - sent);
        caller.send(raw::table_data(0, std::string_view(chunk).substr(0, n * width)));
    }
    caller.send(raw::empty(proto::FrameType::call_end));
}

// nymfiler sending a large reply to a caller that stopped reading and then
// died: its send fails, it reports the library's last error and registers
// again at once, without a spin and without its memory growing.
TEST(FailedSend, ServerReportsAndRegistersAgainWhenItsCallerDiesDuringTheReply) {
    NymNetwork net("failed-reply");
    const std::size_t filer = net.start_filer();
    const std::size_t width = 8000;
    const std::size_t lines = 8192;
    auto caller = std::make_unique<raw::RawClient>(static_cast<std::uint16_t>(net.port()));
    const auto opened = caller->open_program(net.program_id());
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->type, proto::FrameType::opened);
    send_write_call(*caller, net.path("reply.dat"), width, lines);
    // The file is written before the reply goes out; then the server blocks
    // in its send, since this caller reads nothing.
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ignored;
            return std::filesystem::file_size(net.path("reply.dat"), ignored) == width * lines;
        },
        NymNetwork::kStepLimit));
    std::this_thread::sleep_for(1500ms);
    const std::size_t before = resident_bytes(net.filer(filer).pid());

    caller.reset();  // closes with the reply unread, as a killed process would
    const auto start = Clock::now();
    std::size_t peak = before;
    const bool registered = wait_until(
        [&] {
            peak = std::max(peak, resident_bytes(net.filer(filer).pid()));
            return net.registrations() >= 2;
        },
        kDefiniteErrorLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "[ figure ] nymfiler registered again after " << took.count() << " ms, resident "
              << before / kMiB << " MiB before, peak " << peak / kMiB << " MiB\n";
    const std::string out = net.filer_output(filer);
    ASSERT_TRUE(registered) << "nymfiler did not register again; resident " << peak / kMiB << " MiB\n" << out;
    EXPECT_FALSE(net.filer(filer).wait_for_exit(0ms).has_value()) << out;
    EXPECT_NE(out.find("Last Error:\n  Key:"), std::string::npos) << out;
    EXPECT_NE(out.find("  Status:NymSendData\n"), std::string::npos) << out;
    EXPECT_LT(peak, before + 64 * kMiB);

    // And it serves the next caller.
    const ProcessResult r = net.call({"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                      "FILE=" + net.path("after.dat"), "-T", "FILEDATA,80,r=-"},
                                     "after\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Tables announced 4 MiB wide, one line each, of which one byte arrives.
constexpr std::uint32_t kAnnouncedWidth = 4 << 20;

std::vector<std::string> table_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("T" + std::to_string(i));
    return names;
}

std::vector<proto::TableHeader> announced_tables(const std::vector<std::string> &names) {
    std::vector<proto::TableHeader> headers;
    for (const std::string &name : names) headers.push_back({name, NYM_TYPE_CHAR, kAnnouncedWidth, 1});
    return headers;
}

// A bound on what a few bytes may cost a process that receives them.
constexpr std::size_t kGrowthLimit = 16 * kMiB;

// A caller announcing 256 tables of one 4 MiB line and sending one byte of
// each: nymfiler's memory stays near where it was, and when the call ends
// short it refuses it, reports and registers again.
TEST(AnnouncedTables, ServerMemoryGrowsWithTheBytesNotWithTheAnnouncement) {
    NymNetwork net("announced-call");
    const std::size_t filer = net.start_filer();
    const std::size_t before = resident_bytes(net.filer(filer).pid());
    raw::RawClient caller(static_cast<std::uint16_t>(net.port()));
    const auto opened = caller.open_program(net.program_id());
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->type, proto::FrameType::opened);

    const std::vector<std::string> names = table_names(256);
    caller.send(raw::call("ZQEL_WRITE_FILE", {}, announced_tables(names)));
    for (std::uint32_t i = 0; i < names.size(); ++i) caller.send(raw::table_data(i, "x"));
    // The bytes are few: nymfiler has taken them long before this.
    std::this_thread::sleep_for(1500ms);
    const std::size_t during = resident_bytes(net.filer(filer).pid());
    std::cout << "[ figure ] nymfiler resident " << before / kMiB << " MiB before, " << during / kMiB
              << " MiB with 256 tables announced 4 MiB wide and 1 byte each\n";
    EXPECT_LT(during, before + kGrowthLimit);

    // Ending the call short of its lines: the server refuses it and the
    // gateway tells the caller so.
    caller.send(raw::empty(proto::FrameType::call_end));
    std::optional<raw::Frame> answer;
    while ((answer = caller.read_frame()) && answer->type != proto::FrameType::error) {
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->refusal().message.find("ended the connection during a call"), std::string::npos);
    ASSERT_TRUE(net.wait_for_registrations(2)) << net.filer_output(filer);
    EXPECT_NE(net.filer_output(filer).find("ended after 1 of 4194304 bytes"), std::string::npos)
        << net.filer_output(filer);
}

// A server replying with 512 tables of one 4 MiB line and sending one byte
// of each: nymcall's memory stays small, and when the server goes it ends
// with its error block.
TEST(AnnouncedTables, CallerMemoryGrowsWithTheBytesNotWithTheAnnouncement) {
    NymNetwork net("announced-reply");
    raw::RawClient server(static_cast<std::uint16_t>(net.port()));
    const auto registered = server.register_program(net.program_id());
    ASSERT_TRUE(registered.has_value());
    ASSERT_EQ(registered->type, proto::FrameType::registered);

    auto caller = net.start_call({"-d", NymNetwork::kFilerDestination, "-F", "ANY"}, "caller");
    std::optional<raw::Frame> f;
    while ((f = server.read_frame()) && f->type != proto::FrameType::call_end) {
    }
    ASSERT_TRUE(f.has_value()) << file_or_empty(net.path("caller.err"));
    const std::size_t before = resident_bytes(caller->pid());

    const std::vector<std::string> names = table_names(512);
    proto::Bytes reply;
    ASSERT_TRUE(proto::write_reply(reply, {{}, announced_tables(names)}));
    server.send(reply);
    for (std::uint32_t i = 0; i < names.size(); ++i) server.send(raw::table_data(i, "x"));
    std::this_thread::sleep_for(1500ms);
    const std::size_t during = resident_bytes(caller->pid());
    std::cout << "[ figure ] nymcall resident " << before / kMiB << " MiB before, " << during / kMiB
              << " MiB with 512 reply tables announced 4 MiB wide and 1 byte each\n";
    EXPECT_LT(during, before + kGrowthLimit);

    server.send(raw::reply_end(proto::Outcome::ok));
    const auto status = caller->wait_for_exit(NymNetwork::kStepLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string err = file_or_empty(net.path("caller.err"));
    EXPECT_NE(err.find("ended after 1 of 4194304 bytes"), std::string::npos) << err;
}

// ZQEL_WRITE_FILE called without a FILEDATA table: nymfiler writes the file
// (empty) and its reply names no table, which is a success, not "no internal
// table with handle 0".
struct NoTableCase {
    const char *name;
    std::vector<std::string> table_options;
    std::string input;
    std::string output;  // what the caller's own table holds after the call
};

class ReplyWithoutTable : public ::testing::TestWithParam<NoTableCase> {};

TEST_P(ReplyWithoutTable, SucceedsAndWritesAnEmptyFile) {
    const NoTableCase &c = GetParam();
    NymNetwork net(std::string("no-table-") + c.name);
    net.start_filer();
    write_file(net.path("target.dat"), "old contents");
    std::vector<std::string> args{"-d", NymNetwork::kFilerDestination,   "-F", "ZQEL_WRITE_FILE",
                                  "-E", "FILE=" + net.path("target.dat")};
    args.insert(args.end(), c.table_options.begin(), c.table_options.end());
    const ProcessResult r = net.call(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(file_or_empty(net.path("target.dat")), "");
}

const NoTableCase kNoTableCases[] = {
    {"no_table", {}, "", ""},
    {"other_name", {"-T", "LINES,8,r=-,w=-"}, "kept\n", "kept    "},
};

INSTANTIATE_TEST_SUITE_P(Calls, ReplyWithoutTable, ::testing::ValuesIn(kNoTableCases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
