// The bounds on the table bytes calls to the gateway's own functions may
// bring, against the real gateway: one call (max_builtin_table_bytes) and
// all calls at once (max_builtin_total_bytes). Whatever the tables announce,
// bytes past a bound are counted and dropped, not held.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "password.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

std::size_t rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// Under AddressSanitizer freed frames wait in its quarantine and count as
// resident; a small quarantine leaves only what the gateway holds.
void small_quarantine() {
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan ? asan : "";
    if (options.find("quarantine_size_mb") == std::string::npos)
        setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("quarantine_size_mb=1").c_str(),
               1);
}

TEST(BuiltinTableLimit, AnnouncedSizesThatWrapPastTwoToThe64DoNotLiftTheBound) {
    ASSERT_TRUE(start_password_hashing());
    const auto hash = hash_password("pw");
    ASSERT_TRUE(hash);
    small_quarantine();
    GatewayProcess gateway("users_file = users\nmax_builtin_table_bytes = 1048576\n",
                           {{"users", "000 ADMIN " + *hash + "\n"}});
    RawClient client(gateway.port());
    const auto answer = client.logon("000", "ADMIN", "pw");
    ASSERT_TRUE(answer && answer->type == FrameType::opened);

    // 2^28 + 4 x (2^31 - 1)^2 + 16 x (2^30 - 2^24) = 2^64 + 4: summed in 64
    // bits without care, the tables announce 4 bytes in all.
    constexpr std::uint32_t kHuge = 0x7fffffff;
    client.send(call("NYM_ECHO", {},
                     {{"A", 0, 4096, 65536},
                      {"B", 0, kHuge, kHuge},
                      {"C", 0, kHuge, kHuge},
                      {"D", 0, kHuge, kHuge},
                      {"E", 0, kHuge, kHuge},
                      {"F", 0, 16, (1u << 30) - (1u << 24)}}));
    const std::size_t before_kib = rss_kib(gateway.pid());
    // 64 MiB of table A, far past the 1 MiB bound.
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) client.send(table_data(0, chunk));
    // The PONG comes after every chunk before it was taken.
    client.send(empty(FrameType::ping));
    const auto pong = client.read_frame();
    ASSERT_TRUE(pong) << gateway.log();
    ASSERT_EQ(pong->type, FrameType::pong) << (pong->type == FrameType::error ? pong->refusal().message : "");
    const std::size_t after_kib = rss_kib(gateway.pid());
    EXPECT_LT(after_kib, before_kib + 16 * 1024) << "nymgw held the table: VmRSS " << before_kib
                                                 << " KiB before, " << after_kib << " KiB after 64 MiB";
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A logged-on connection that echoes one table of width x lines bytes: the
// call and all its bytes are sent (and taken by the gateway, which the
// PONG after them shows) before its reply is read.
struct Echo {
    static constexpr std::uint32_t kWidth = 1024;
    explicit Echo(std::uint16_t port) : client(port) {}
    bool logon() {
        const auto answer = client.logon("000", "ADMIN", "pw");
        return answer && answer->type == FrameType::opened;
    }
    void send_call(std::uint32_t lines, char letter) {
        client.send(call("NYM_ECHO", {}, {{"T", 0, kWidth, lines}}));
        const std::string chunk(64 * kWidth, letter);
        for (std::uint32_t sent = 0; sent < lines; sent += 64)
            client.send(
                table_data(0, std::string_view(chunk).substr(0, std::min(64u, lines - sent) * kWidth)));
        client.send(empty(FrameType::ping));
    }
    bool taken() {
        const auto pong = client.read_frame();
        return pong && pong->type == FrameType::pong;
    }
    // CALL_END, then the reply: its REPLY_END, and the table bytes it echoed.
    std::optional<proto::ReplyEnd> finish(std::string &echoed, std::string &texts) {
        client.send(empty(FrameType::call_end));
        for (;;) {
            auto f = client.read_frame();
            if (!f) return std::nullopt;
            proto::ReplyEnd end;
            if (f->type == FrameType::table_data) {
                proto::TableChunk chunk;
                if (!proto::read_table_data(f->payload, chunk)) return std::nullopt;
                echoed.append(reinterpret_cast<const char *>(chunk.bytes.data()), chunk.bytes.size());
            } else if (f->type == FrameType::reply_end) {
                if (!proto::read_reply_end(f->payload, end)) return std::nullopt;
                texts.assign(end.key).append("|").append(end.message);
                return end;
            } else if (f->type != FrameType::reply) {
                return std::nullopt;
            }
        }
    }
    RawClient client;
};

// Eight connections echo 8 MiB each at once under a total of 16 MiB: two
// calls are held whole and echoed; the others fail with NYM_ERROR_LIMIT
// naming max_builtin_total_bytes, their bytes dropped as they came, so the
// gateway holds the total and not the 64 MiB all eight bring. Once the
// echoes are sent their bytes are free again, and a SIGHUP that lowers the
// total applies to the next call.
TEST(BuiltinTotalLimit, ConcurrentEchoesPastTheTotalAreRefusedUntilBytesAreFree) {
    ASSERT_TRUE(start_password_hashing());
    const auto hash = hash_password("pw");
    ASSERT_TRUE(hash);
    small_quarantine();
    const std::string settings = "users_file = users\nmax_builtin_total_bytes = 16777216\n";
    GatewayProcess gateway(settings, {{"users", "000 ADMIN " + *hash + "\n"}});
    constexpr std::uint32_t kLines = 8 * 1024;  // 8 MiB of 1024-byte lines
    std::vector<std::unique_ptr<Echo>> echoes;
    for (int i = 0; i < 8; ++i) {
        echoes.push_back(std::make_unique<Echo>(gateway.port()));
        ASSERT_TRUE(echoes.back()->logon()) << gateway.log();
    }
    const std::size_t before_kib = rss_kib(gateway.pid());
    for (std::size_t i = 0; i < echoes.size(); ++i) {
        echoes[i]->send_call(kLines, static_cast<char>('a' + i));
        ASSERT_TRUE(echoes[i]->taken()) << gateway.log();
    }
    const std::size_t during_kib = rss_kib(gateway.pid());
    // Two calls of 8 MiB held, in strings that may have grown to twice
    // their bytes; all eight would be 64 MiB and more.
    EXPECT_LT(during_kib, before_kib + 40 * 1024)
        << "nymgw held the echoes: VmRSS " << before_kib << " KiB before, " << during_kib << " KiB during";

    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < echoes.size(); ++i) {
        std::string echoed, texts;
        const auto end = echoes[i]->finish(echoed, texts);
        ASSERT_TRUE(end) << gateway.log();
        if (end->outcome == proto::Outcome::ok) {
            EXPECT_EQ(echoed, std::string(std::size_t{kLines} * Echo::kWidth, static_cast<char>('a' + i)));
            continue;
        }
        refused.push_back(i);
        EXPECT_EQ(end->outcome, proto::Outcome::failure);
        EXPECT_EQ(texts.substr(0, texts.find('|')), "NYM_ERROR_LIMIT");
        EXPECT_NE(texts.find("max_builtin_total_bytes"), std::string::npos) << texts;
        EXPECT_TRUE(echoed.empty());
    }
    EXPECT_EQ(refused.size(), 6u);

    // Every echo has been answered: the pool is empty again, and a refused
    // connection's next call is taken whole.
    ASSERT_FALSE(refused.empty());
    Echo &again = *echoes[refused.front()];
    again.send_call(kLines, 'z');
    ASSERT_TRUE(again.taken());
    std::string echoed, texts;
    auto end = again.finish(echoed, texts);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, proto::Outcome::ok) << texts;
    EXPECT_EQ(echoed.size(), std::size_t{kLines} * Echo::kWidth);

    // A lower total takes effect on reload, for the next call.
    gateway.write_file("gw.ini", "users_file = users\nmax_builtin_total_bytes = 1048576\n");
    ::kill(gateway.pid(), SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("settings reloaded")) << gateway.log();
    again.send_call(2 * 1024, 'y');
    ASSERT_TRUE(again.taken());
    echoed.clear();
    end = again.finish(echoed, texts);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, proto::Outcome::failure) << texts;
    EXPECT_NE(texts.find("max_builtin_total_bytes"), std::string::npos) << texts;
}

}  // namespace
}  // namespace nym::gw::test
