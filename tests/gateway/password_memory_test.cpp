// No copy of a password stays in the gateway's memory once its check is
// answered: the real gateway's memory is read through /proc/PID/mem after
// each logon, and no part of the password may be found in it. Short
// passwords matter most: a std::string keeps up to 15 bytes inside the
// object itself, and a move leaves them behind in the object moved from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "password.h"
#include "raw_client.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

// Mappings larger than this are left out of the scan: the sanitizer's
// shadow memory, terabytes that are never a password's home.
constexpr std::uint64_t kMaxScannedMapping = std::uint64_t{1} << 30;

struct Mapping {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

std::vector<Mapping> readable_mappings(pid_t pid) {
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        if (permissions.empty() || permissions[0] != 'r') continue;
        if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        const auto dash = range.find('-');
        Mapping m{std::stoull(range.substr(0, dash), nullptr, 16),
                  std::stoull(range.substr(dash + 1), nullptr, 16)};
        if (m.end - m.begin <= kMaxScannedMapping) mappings.push_back(m);
    }
    return mappings;
}

// Pieces of text to look for: every run of kPieceBytes from its second
// byte on, overlapping, so that a copy of which some bytes were since
// overwritten (a freed block's first bytes hold the allocator's records)
// is still found, and so is what a moved-from short string keeps: all but
// the first byte.
constexpr std::size_t kPieceBytes = 8;

std::vector<std::string> pieces_of(const std::string &text) {
    std::vector<std::string> pieces;
    for (std::size_t at = 1; at + kPieceBytes <= text.size(); at += kPieceBytes / 2)
        pieces.push_back(text.substr(at, kPieceBytes));
    pieces.push_back(text.substr(text.size() - kPieceBytes));
    return pieces;
}

// How many of the needles are found in the memory of process pid; -1 when
// its memory cannot be read at all.
long found_in_memory(pid_t pid, const std::vector<std::string> &needles) {
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return -1;
    std::size_t overlap = 0;
    for (const auto &needle : needles) overlap = std::max(overlap, needle.size());
    std::vector<bool> found(needles.size());
    std::vector<char> chunk(1 << 20);
    for (const Mapping &m : readable_mappings(pid)) {
        // Chunks overlap by the longest needle, so that none is cut in two.
        for (std::uint64_t at = m.begin; at < m.end;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), m.end - at));
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
            for (std::size_t i = 0; i < needles.size(); ++i)
                if (!found[i] && bytes.find(needles[i]) != std::string_view::npos) found[i] = true;
            if (static_cast<std::size_t>(got) <= overlap) break;
            at += static_cast<std::uint64_t>(got) - overlap;
        }
    }
    ::close(mem);
    return std::count(found.begin(), found.end(), true);
}

// Sets a variable of the environment that the processes started meanwhile
// inherit, and puts the old value back.
class EnvironmentSetting {
public:
    EnvironmentSetting(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentSetting() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvironmentSetting(const EnvironmentSetting &) = delete;
    EnvironmentSetting &operator=(const EnvironmentSetting &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// A password of length bytes that nothing else in the gateway holds.
std::string fresh_password(std::size_t length) {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += kLetters[random() % (sizeof kLetters - 1)];
    return text;
}

struct PasswordCase {
    const char *name;
    const char *user;    // ALICE is in the users file, with a password of length bytes
    std::size_t length;  // of the password sent
    bool right;          // ALICE's own password (else another)
    bool credentials;    // sent as CREDENTIALS after an OPEN, else as a LOGON
    FrameType answer;
    bool tls = false;  // the caller speaks TLS (else plain TCP)
};

// ALICE's password is made for each case and written into the users file
// before the gateway starts.
class PasswordMemory : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordMemory, NoCopyIsLeftOnceTheLogonIsAnswered) {
    const PasswordCase &c = GetParam();
    ASSERT_TRUE(start_password_hashing());
    const std::string own = fresh_password(c.length);
    const std::string sent = c.right ? own : fresh_password(c.length);
    const auto hash = hash_password(own);
    ASSERT_TRUE(hash);
    // Under AddressSanitizer the frames of returned functions are kept
    // aside rather than written over by the next calls, as an optimised
    // build's idle stack keeps them: what a function left on its stack
    // stays to be found.
    const char *sanitizer = std::getenv("ASAN_OPTIONS");
    const EnvironmentSetting keep_frames(
        "ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_stack_use_after_return=1");
    const TestCerts &certs = test_certs();
    GatewayProcess gateway("users_file = users\naccess_file = access\ntls = allowed\ntls_cert_file = " +
                               certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") + "\n",
                           {{"users", "000 ALICE " + *hash + "\n"},
                            {"access", "FILER register any\nFILER call user:000/ALICE\n"}});
    RawClient server(gateway.port());
    const auto registered = server.register_program("FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered);

    RawClient caller(gateway.port());
    if (c.tls) {
        ASSERT_EQ(caller.start_tls({certs.ca(), {}, {}, {}}), "");
    }
    std::optional<Frame> answer;
    if (c.credentials) {
        caller.set_features(proto::kFeatureCredentials);
        const auto wanted = caller.open_program("FILER");
        ASSERT_TRUE(wanted && wanted->type == FrameType::logon_wanted);
        proto::Bytes frame;
        ASSERT_TRUE(proto::write_credentials(frame, {"000", c.user, sent, "E"}));
        caller.send(frame);
        answer = caller.read_frame();
    } else {
        answer = caller.logon("000", c.user, sent);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, c.answer);

    const long found = found_in_memory(gateway.pid(), pieces_of(sent));
    if (found < 0) GTEST_SKIP() << "the gateway's memory cannot be read: " << std::strerror(errno);
    EXPECT_EQ(found, 0) << "pieces of the password are in the gateway's memory";
    // The scan finds what is there: the hash of the users file.
    EXPECT_EQ(found_in_memory(gateway.pid(), {*hash}), 1);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

void PrintTo(const PasswordCase &c, std::ostream *os) {
    *os << c.name;
}

const PasswordCase kCases[] = {
    {"ShortRight", "ALICE", 15, true, false, FrameType::opened},
    {"ShortWrong", "ALICE", 15, false, false, FrameType::refused},
    {"ShortUnknownUser", "NOBODY", 12, false, false, FrameType::refused},
    {"LongRight", "ALICE", 40, true, false, FrameType::opened},
    {"ShortCredentials", "ALICE", 15, true, true, FrameType::opened},
    {"LongCredentialsWrong", "ALICE", 40, false, true, FrameType::refused},
    {"ShortRightOverTls", "ALICE", 15, true, false, FrameType::opened, true},
    {"LongCredentialsOverTls", "ALICE", 40, true, true, FrameType::opened, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PasswordMemory, ::testing::ValuesIn(kCases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace nym::gw::test
