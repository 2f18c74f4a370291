// What a lying peer may make the library hold: a caller that sends a server
// more table bytes than its MAX_TABLE_BYTES (packed or plain), and a server
// that replies with packed data the call did not ask for, with a table no
// entry of the call names, or with more table bytes than the caller's
// MAX_TABLE_BYTES. The peers are raw protocol clients of this test, through
// a real nymgw, against the real nymfiler and nymcall; their peak resident
// memory is read from /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#if NYM_TEST_ZSTD
#include <zstd.h>
#endif

#include "gateway/raw_client.h"
#include "nym_network.h"
#include "support/standin.h"

namespace {

namespace raw = nym::gw::test;
namespace proto = nym::proto;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What the tests bring: 64 MiB of table lines, where the limits are 8 MiB.
constexpr std::uint32_t kWidth = 1024;
constexpr std::uint32_t kLines = 64 * 1024;
constexpr std::uint64_t kLimit = 8 * kMiB;
// A bound on what refused or dropped bytes may cost a process.
constexpr std::size_t kGrowthLimit = 16 * kMiB;

// The peak resident memory of a process in bytes, from /proc.
std::size_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Sets an environment variable for the processes the test starts, and
// takes it away again.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
};

// Under AddressSanitizer freed memory waits in its quarantine and counts as
// resident; a small quarantine leaves what the programs hold.
void small_quarantine() {
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan ? asan : "";
    if (options.find("quarantine_size_mb") == std::string::npos)
        ::setenv("ASAN_OPTIONS",
                 (options.empty() ? "" : options + ":").append("quarantine_size_mb=1").c_str(), 1);
}

// A TABLE_DATA frame of table index carrying bytes packed with zstd.
proto::Bytes packed_table_data(std::uint32_t index, const std::string &bytes) {
    proto::Bytes frame;
#if NYM_TEST_ZSTD
    std::string packed(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1);
    if (ZSTD_isError(n)) return frame;
    const auto head = proto::encode_packed_data_head(
        proto::kCodecZstd, index, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(n));
    frame.assign(head.begin(), head.end());
    frame.insert(frame.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n));
#else
    (void)index;
    (void)bytes;
#endif
    return frame;
}

// Sends lines x width bytes of letter for table index: plain chunks of
// 256 KiB, or packed chunks of 1 MiB (a few dozen bytes each on the wire).
void send_lines(raw::RawClient &peer, std::uint32_t index, std::uint32_t width, std::uint32_t lines,
                bool packed, char letter) {
    const std::uint32_t per_frame = (packed ? 1024 * 1024 : 256 * 1024) / width;
    const std::string chunk(std::size_t{per_frame} * width, letter);
    for (std::uint32_t sent = 0; sent < lines; sent += per_frame) {
        const std::string bytes = chunk.substr(0, std::size_t{std::min(per_frame, lines - sent)} * width);
        peer.send(packed ? packed_table_data(index, bytes) : raw::table_data(index, bytes));
    }
}

// Reads the reply to a call: the REPLY_END's outcome, key and message.
struct ReplyEnd {
    proto::Outcome outcome{};
    std::string key;
    std::string message;
    std::size_t table_bytes = 0;
};

std::optional<ReplyEnd> read_reply(raw::RawClient &caller) {
    ReplyEnd got;
    for (std::optional<raw::Frame> f; (f = caller.read_frame());) {
        if (f->type == proto::FrameType::table_data) {
            got.table_bytes += f->payload.size() - 4;
        } else if (f->type == proto::FrameType::reply_end) {
            proto::ReplyEnd end;
            if (!proto::read_reply_end(f->payload, end)) return std::nullopt;
            got.outcome = end.outcome;
            got.key = std::string(end.key);
            got.message = std::string(end.message);
            return got;
        } else if (f->type != proto::FrameType::reply) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

struct ServerCase {
    const char *name;
    bool packed;
    bool limit_in_environment;  // else in the server's destination
};

class ServerTableLimit : public ::testing::TestWithParam<ServerCase> {};

// A caller sends nymfiler 64 MiB of FILEDATA (packed: 64 frames of a few
// dozen bytes each) where its MAX_TABLE_BYTES is 8 MiB: the call is refused
// before a line is held, with NYM_ERROR_LIMIT naming the limit; nothing is
// written, nymfiler's memory stays where it was, and the connection takes
// the next call.
TEST_P(ServerTableLimit, RefusesTheCallBeforeHoldingItsLines) {
    const ServerCase &c = GetParam();
#if !NYM_TEST_ZSTD
    if (c.packed) GTEST_SKIP() << "built without compression";
#endif
    small_quarantine();
    NymNetwork net(std::string("table-limit-server-") + c.name);
    std::optional<ScopedEnv> env;
    std::size_t filer = 0;
    if (c.limit_in_environment) {
        env.emplace("NYM_MAX_TABLE_BYTES", std::to_string(kLimit));
        filer = net.start_filer();
    } else {
        net.add_destination("LIMITED", "MAX_TABLE_BYTES=" + std::to_string(kLimit) + "\n");
        filer = net.start_filer_with({"-D", "LIMITED"});
    }
    raw::RawClient caller(static_cast<std::uint16_t>(net.port()));
    caller.set_features(proto::kAllCodecs);
    const auto opened = caller.open_program(net.program_id());
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->type, proto::FrameType::opened);
    const std::size_t before = peak_resident_bytes(net.filer(filer).pid());

    const std::string target = net.path("big.dat");
    caller.send(raw::call("ZQEL_WRITE_FILE", {{"FILE", 0, target}}, {{"FILEDATA", 0, kWidth, kLines}}));
    send_lines(caller, 0, kWidth, kLines, c.packed, 'x');
    caller.send(raw::empty(proto::FrameType::call_end));
    const auto refused = read_reply(caller);
    ASSERT_TRUE(refused.has_value()) << net.filer_output(filer) << net.gateway_log();
    const std::size_t after = peak_resident_bytes(net.filer(filer).pid());
    std::cout << "[ figure ] nymfiler peak resident " << before / kMiB << " MiB before, " << after / kMiB
              << " MiB after 64 MiB of FILEDATA\n";
    EXPECT_EQ(refused->outcome, proto::Outcome::failure);
    EXPECT_EQ(refused->key, "NYM_ERROR_LIMIT");
    EXPECT_EQ(refused->message,
              "the tables of the call of ZQEL_WRITE_FILE bring 67108864 bytes, more than this "
              "server takes (MAX_TABLE_BYTES 8388608)");
    EXPECT_LT(after, before + kGrowthLimit);
    EXPECT_FALSE(std::ifstream(target).good()) << "the refused lines were written";

    // The same session serves the next call.
    caller.send(raw::call("ZQEL_WRITE_FILE", {{"FILE", 0, target}}, {{"FILEDATA", 0, 4, 2}}));
    caller.send(raw::table_data(0, "abcdefgh"));
    caller.send(raw::empty(proto::FrameType::call_end));
    const auto served = read_reply(caller);
    ASSERT_TRUE(served.has_value()) << net.filer_output(filer);
    EXPECT_EQ(served->outcome, proto::Outcome::ok) << served->key << " " << served->message;
    EXPECT_EQ(file_or_empty(target), "abcdefgh");
}

const ServerCase kServerCases[] = {
    {"zstd_limit_from_environment", true, true},
    {"plain_limit_from_destination", false, false},
};

INSTANTIATE_TEST_SUITE_P(Calls, ServerTableLimit, ::testing::ValuesIn(kServerCases),
                         [](const auto &p) { return std::string(p.param.name); });

struct ReplyCase {
    const char *name;
    std::vector<std::string> table_options;  // nymcall's -T options
    std::string limit;                       // NYM_MAX_TABLE_BYTES for nymcall; empty: the default
    proto::TableHeader reply_table;          // what the server replies with
    bool packed;
    int status;           // nymcall's exit status
    const char *message;  // part of nymcall's standard error; null: nothing to look for
};

class CallerReply : public ::testing::TestWithParam<ReplyCase> {};

// A server replies to nymcall with what the case says, each time after the
// whole call came: nymcall's memory stays where it was, and it ends as the
// case says.
TEST_P(CallerReply, HoldsOnlyWhatTheCallAskedForWithinItsLimit) {
    const ReplyCase &c = GetParam();
#if !NYM_TEST_ZSTD
    if (c.packed) GTEST_SKIP() << "built without compression";
#endif
    small_quarantine();
    NymNetwork net(std::string("table-limit-reply-") + c.name);
    raw::RawClient server(static_cast<std::uint16_t>(net.port()));
    server.set_features(proto::kAllCodecs);
    const auto registered = server.register_program(net.program_id());
    ASSERT_TRUE(registered.has_value());
    ASSERT_EQ(registered->type, proto::FrameType::registered);

    write_file(net.path("small.in"), "one\ntwo\n");
    std::vector<std::string> args = {"-d", NymNetwork::kFilerDestination, "-F", "ANY"};
    for (const std::string &t : c.table_options) {
        args.push_back("-T");
        args.push_back(t);
    }
    std::optional<ScopedEnv> env;
    if (!c.limit.empty()) env.emplace("NYM_MAX_TABLE_BYTES", c.limit);
    auto caller = net.start_call(args, "caller");
    std::optional<raw::Frame> f;
    while ((f = server.read_frame()) && f->type != proto::FrameType::call_end) {
    }
    ASSERT_TRUE(f.has_value()) << file_or_empty(net.path("caller.err"));
    const std::size_t before = peak_resident_bytes(caller->pid());

    server.send(raw::reply({c.reply_table}));
    send_lines(server, 0, c.reply_table.width, static_cast<std::uint32_t>(c.reply_table.lines), c.packed,
               'r');
    // Every frame before the end has been sent; nymcall has read all but
    // what the buffers on the way hold.
    const std::size_t during = peak_resident_bytes(caller->pid());
    server.send(raw::reply_end(proto::Outcome::ok));
    const auto status = caller->wait_for_exit(NymNetwork::kStepLimit);
    std::cout << "[ figure ] nymcall peak resident " << before / kMiB << " MiB before, " << during / kMiB
              << " MiB with the reply\n";
    const std::string err = file_or_empty(net.path("caller.err"));
    ASSERT_TRUE(status.has_value()) << err;
    EXPECT_EQ(*status, c.status) << err;
    if (c.message != nullptr) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_LT(during, before + kGrowthLimit) << err;
}

const ReplyCase kReplyCases[] = {
    // 124 KiB on the wire unpack to 64 MiB; the call asked for no packing.
    {"packed_reply_not_asked_for",
     {"T,1024,r=small.in,w=out.txt"},
     "",
     {"T", 0, kWidth, kLines},
     true,
     1,
     "TABLE_DATA: table data packed with zstd, which the call did not ask for"},
    // A table that no -T names is dropped as it comes: the call succeeds.
    {"table_no_entry_names",
     {"T,8,r=small.in,w=out.txt"},
     "",
     {"JUNK", 0, kWidth, kLines},
     false,
     0,
     nullptr},
    {"named_table_past_the_limit",
     {"T,1024,r=small.in,w=out.txt"},
     std::to_string(kLimit),
     {"T", 0, kWidth, kLines},
     false,
     1,
     "the tables of the reply of ANY bring 67108864 bytes, more than this caller takes (MAX_TABLE_BYTES "
     "8388608)"},
    // 1 MiB of 8-byte lines, fitted to the caller's 1024-byte lines: 128 MiB.
    {"narrow_table_fitted_past_the_limit",
     {"T,1024,r=small.in,w=out.txt"},
     std::to_string(kLimit),
     {"T", 0, 8, 128 * 1024},
     false,
     1,
     "(MAX_TABLE_BYTES 8388608)"},
};

INSTANTIATE_TEST_SUITE_P(Replies, CallerReply, ::testing::ValuesIn(kReplyCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
