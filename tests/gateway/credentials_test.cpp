// CREDENTIALS with an OPEN, against the real gateway: where the access
// rules let a user call a program ID and nothing else about the caller
// does, a caller that can answer is asked with LOGON_WANTED, and what it
// sends is checked like a LOGON.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "gateway_process.h"
#include "password.h"
#include "raw_client.h"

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

// FILER may be called by user 000/ADMIN only; 000/CLERK exists but is not
// named; OPEN_FILER by anyone.
constexpr const char *kRules =
    "FILER register any\n"
    "FILER call user:000/ADMIN\n"
    "OPEN_FILER register any\n"
    "OPEN_FILER call any, user:000/ADMIN\n";

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_password_hashing());
        const auto admin = hash_password("admin secret");
        const auto clerk = hash_password("clerk secret");
        ASSERT_TRUE(admin && clerk);
        gateway_ = std::make_unique<GatewayProcess>(
            "users_file = users\naccess_file = access\n",
            std::vector<std::pair<std::string, std::string>>{
                {"users", "000 ADMIN " + *admin + "\n000 CLERK " + *clerk + "\n"}, {"access", kRules}});
        server_ = std::make_unique<RawClient>(gateway_->port());
        const auto registered = server_->register_program("FILER");
        ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
    }
    void TearDown() override { EXPECT_EQ(gateway_->stop(SIGTERM), 0); }

    // A caller that can answer LOGON_WANTED opens the program.
    std::unique_ptr<RawClient> asking_caller(const char *program = "FILER") {
        auto caller = std::make_unique<RawClient>(gateway_->port());
        caller->set_features(proto::kFeatureCredentials);
        const auto wanted = caller->open_program(program);
        EXPECT_TRUE(wanted && wanted->type == FrameType::logon_wanted) << refusal_message(wanted);
        return caller;
    }
    static std::optional<Frame> send_credentials(RawClient &caller, const char *client, const char *user,
                                                 const char *password) {
        proto::Bytes frame;
        EXPECT_TRUE(proto::write_credentials(frame, {client, user, password, "E"}));
        caller.send(frame);
        return caller.read_frame();
    }

    std::unique_ptr<GatewayProcess> gateway_;
    std::unique_ptr<RawClient> server_;
};

// The right password opens the session; the server hears of it.
TEST_F(Credentials, TheRightUserAndPasswordOpen) {
    auto caller = asking_caller();
    const auto opened = send_credentials(*caller, "000", "ADMIN", "admin secret");
    ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
    const auto session = server_->read_frame();
    ASSERT_TRUE(session && session->type == FrameType::session);
    EXPECT_TRUE(gateway_->wait_for_log("credentials of user ADMIN of client 000 from 127.0.0.1:"));
}

// Every other answer to LOGON_WANTED, and a caller that cannot answer.
TEST_F(Credentials, WrongOrMissingCredentialsAreRefused) {
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        const char *key;
        const char *message;
    };
    const Case cases[] = {
        {"a wrong password", "ADMIN", "guess", "NYM_ERROR_LOGON",
         "logon refused: wrong client, user or password"},
        {"an unknown user", "NOBODY", "guess", "NYM_ERROR_LOGON",
         "logon refused: wrong client, user or password"},
        {"a user the rule does not name", "CLERK", "clerk secret", "NYM_ERROR_NOT_ALLOWED",
         "program ID FILER may not be called from 127.0.0.1 by user CLERK of client 000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto caller = asking_caller();
        const auto answer = send_credentials(*caller, "000", c.user, c.password);
        EXPECT_EQ(refusal_key(answer), c.key);
        EXPECT_EQ(refusal_message(answer), c.message);
        EXPECT_TRUE(caller->wait_closed());
    }
    EXPECT_TRUE(gateway_->wait_for_log("refused credentials of user ADMIN of client 000 from 127.0.0.1:"));
    EXPECT_TRUE(gateway_->wait_for_log(": wrong password"));
    EXPECT_TRUE(gateway_->wait_for_log(": unknown client or user"));

    // Without the feature bit the caller is refused as it always was.
    RawClient old_caller(gateway_->port());
    const auto refused = old_caller.open_program("FILER");
    EXPECT_EQ(refusal_key(refused), "NYM_ERROR_NOT_ALLOWED");
    EXPECT_EQ(refusal_message(refused), "program ID FILER may not be called from 127.0.0.1");

    // Another frame where CREDENTIALS belongs is a protocol error.
    auto confused = asking_caller();
    proto::Bytes logon;
    proto::write_logon(logon, {"000", "ADMIN", "admin secret", "E"});
    confused->send(logon);
    const auto error = confused->read_frame();
    EXPECT_EQ(refusal_key(error), "NYM_ERROR_PROTOCOL");
    EXPECT_EQ(refusal_message(error), "protocol error: expected CREDENTIALS, got LOGON");

    // The server was never paired: a good caller still gets it.
    auto caller = asking_caller();
    const auto opened = send_credentials(*caller, "000", "ADMIN", "admin secret");
    EXPECT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
}

// Where the address is enough, no credentials are asked for.
TEST_F(Credentials, NotAskedWhenTheCallerIsGrantedAnyway) {
    RawClient open_server(gateway_->port());
    const auto registered = open_server.register_program("OPEN_FILER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_message(registered);
    RawClient caller(gateway_->port());
    caller.set_features(proto::kFeatureCredentials);
    const auto opened = caller.open_program("OPEN_FILER");
    EXPECT_TRUE(opened && opened->type == FrameType::opened) << refusal_message(opened);
}

// Without a users file no user can be proved: nobody is asked.
TEST(CredentialsWithoutUsers, AreNotAskedFor) {
    GatewayProcess gateway("access_file = access\n", {{"access", kRules}});
    RawClient caller(gateway.port());
    caller.set_features(proto::kFeatureCredentials);
    const auto refused = caller.open_program("FILER");
    EXPECT_EQ(refusal_key(refused), "NYM_ERROR_NOT_ALLOWED");
    EXPECT_EQ(refusal_message(refused), "program ID FILER may not be called from 127.0.0.1");
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace nym::gw::test
