// The bound on the table bytes a call to the gateway's own functions may
// bring (max_builtin_table_bytes), against the real gateway: whatever the
// tables announce, bytes past the bound are counted and dropped, not held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

TEST(BuiltinTableLimit, AnnouncedSizesThatWrapPastTwoToThe64DoNotLiftTheBound) {
    ASSERT_TRUE(start_password_hashing());
    const auto hash = hash_password("pw");
    ASSERT_TRUE(hash);
    // Under AddressSanitizer freed frames wait in its quarantine and count
    // as resident; a small quarantine leaves only what the gateway holds.
    const char *asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=1").c_str(), 1);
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

}  // namespace
}  // namespace nym::gw::test
