// nymgw with an access file, as a process, driven by raw protocol clients
// bound to different loopback addresses: a server address the rules do not
// name cannot take over a program ID, callers the rules do not name cannot
// open it, and bad access files stop the gateway at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "gateway_process.h"
#include "raw_client.h"
#include "support/process.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

std::string refusal_key(const std::optional<Frame> &got) {
    return got && (got->type == FrameType::refused || got->type == FrameType::error)
               ? std::string(got->refusal().key)
               : "(no refusal)";
}

std::string refusal_message(const std::optional<Frame> &got) {
    return got && (got->type == FrameType::refused || got->type == FrameType::error)
               ? std::string(got->refusal().message)
               : "(no refusal)";
}

// FILER is served from 127.0.0.2 only and called from 127.0.0.1 only;
// ZQ* may be called by anyone and registered by no one; SECURE names a
// certificate, which no peer can show without TLS.
constexpr const char *kRules =
    "# who serves and who calls\n"
    "FILER register addr:127.0.0.2/32\n"
    "FILER call addr:127.0.0.1/32, user:000/ADMIN\n"
    "ZQ* call any\n"
    "SECURE register any\n"
    "SECURE call cert:caller.example.org\n";

class AccessFile : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_ = std::make_unique<GatewayProcess>(
            "access_file = access\n", std::vector<std::pair<std::string, std::string>>{{"access", kRules}});
    }
    void TearDown() override { EXPECT_EQ(gateway_->stop(SIGTERM), 0); }
    std::uint16_t port() const { return gateway_->port(); }

    std::unique_ptr<GatewayProcess> gateway_;
};

// A rogue on an allowed address registers FILER again and again; every
// registration is refused, and every call goes to the server the rules name.
TEST_F(AccessFile, ARogueCannotRegisterAProgramIdItIsNotGranted) {
    RawClient server(port(), "127.0.0.2");
    const auto registered = server.register_program("FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
    for (int attempt = 0; attempt < 5; ++attempt) {
        RawClient rogue(port(), "127.0.0.1");
        const auto answer = rogue.register_program("FILER");
        EXPECT_EQ(refusal_key(answer), "NYM_ERROR_NOT_ALLOWED");
        EXPECT_EQ(refusal_message(answer), "program ID FILER may not be registered from 127.0.0.1");
        EXPECT_TRUE(rogue.wait_closed());
    }
    EXPECT_TRUE(gateway_->wait_for_log("program ID FILER may not be registered from 127.0.0.1"));
    RawClient caller(port(), "127.0.0.1");
    const auto opened = caller.open_program("FILER");
    ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
    const auto session = server.read_frame();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->type, FrameType::session);
}

// Each REGISTER or OPEN from an address, granted or refused with its text.
TEST_F(AccessFile, OnlyGrantedRegistrationsAndCallsPass) {
    struct Case {
        const char *name;
        const char *from;
        bool as_server;
        const char *program;
        const char *refused;  // the message, or null when granted
    };
    const Case cases[] = {
        {"a server address the rules name", "127.0.0.2", true, "FILER", nullptr},
        {"a caller address the rules name", "127.0.0.1", false, "FILER", nullptr},
        {"a caller address the rules do not name", "127.0.0.3", false, "FILER",
         "program ID FILER may not be called from 127.0.0.3"},
        {"the server address may not call", "127.0.0.2", false, "FILER",
         "program ID FILER may not be called from 127.0.0.2"},
        {"a call rule grants no registration", "127.0.0.1", true, "ZQEL_WRITE_FILE",
         "program ID ZQEL_WRITE_FILE may not be registered from 127.0.0.1"},
        {"a program no rule names", "127.0.0.1", true, "OTHER",
         "program ID OTHER may not be registered from 127.0.0.1"},
        {"a program no rule names, called", "127.0.0.1", false, "OTHER",
         "program ID OTHER may not be called from 127.0.0.1"},
        {"register any", "127.0.0.9", true, "SECURE", nullptr},
        {"a certificate rule grants nothing without TLS", "127.0.0.1", false, "SECURE",
         "program ID SECURE may not be called from 127.0.0.1"},
        {"a user rule grants nothing without a logon", "127.0.0.4", false, "FILER",
         "program ID FILER may not be called from 127.0.0.4"},
    };
    std::vector<std::unique_ptr<RawClient>> servers;  // kept registered for the calls
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_unique<RawClient>(port(), c.from);
        const auto answer =
            c.as_server ? client->register_program(c.program) : client->open_program(c.program);
        if (!c.refused) {
            const auto expected = c.as_server ? FrameType::registered : FrameType::opened;
            EXPECT_TRUE(answer && answer->type == expected) << refusal_message(answer);
            if (c.as_server) servers.push_back(std::move(client));
            continue;
        }
        EXPECT_EQ(refusal_key(answer), "NYM_ERROR_NOT_ALLOWED");
        EXPECT_EQ(refusal_message(answer), c.refused);
        EXPECT_TRUE(gateway_->wait_for_log(c.refused));
    }
}

// The address rules still come first: a caller that allow_callers refuses
// hears that, whatever the access file says.
TEST(AccessFileOrder, AddressRulesApplyFirst) {
    GatewayProcess gateway("allow_callers = 127.0.0.1\naccess_file = access\n", {{"access", "* call any\n"}});
    RawClient caller(gateway.port(), "127.0.0.5");
    const auto answer = caller.open_program("FILER");
    EXPECT_EQ(refusal_key(answer), "NYM_ERROR_NOT_ALLOWED");
    EXPECT_EQ(refusal_message(answer), "callers may not connect from 127.0.0.5");
    RawClient allowed(gateway.port(), "127.0.0.1");
    EXPECT_EQ(refusal_key(allowed.open_program("FILER")), "NYM_ERROR_NOT_REGISTERED");
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// A bad or missing access file stops the gateway at start with its reason.
TEST(AccessFileOrder, BadAccessFilesFailAtStart) {
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/gw.ini") << "access_file = access\n";
    struct Case {
        const char *access;  // null: no file
        const char *error;
    };
    const Case cases[] = {
        {nullptr, "nymgw: access: cannot open the access file"},
        {"FILER register addr:127.0.0.2/32\nFILER serve any\n",
         "nymgw: access:2: expected register or call, not \"serve\"\n"},
        {"# a comment\n\nFILER call user:ADMIN\n",
         "nymgw: access:3: expected user:CLIENT/USER, not \"user:ADMIN\"\n"},
        {"FILER call\n", "nymgw: access:1: expected PROGRAM_PATTERN register|call IDENTITY[, IDENTITY...]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::filesystem::remove(dir + "/access");
        if (c.access) std::ofstream(dir + "/access") << c.access;
        const auto result =
            run_process(NYMGW_PATH, {"--config", "gw.ini", "--listen", "127.0.0.1:0"}, {}, {}, dir);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nym::gw::test
