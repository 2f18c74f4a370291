// SIGHUP against the real gateway: the settings files read again, a good
// set applied to the next connections while running calls and
// registrations go on, a faulty set refused with its faults in the log,
// the listen address kept, and the gateway never ended by the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "password.h"
#include "signal_gateway.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;
using proto::Outcome;

constexpr auto kExitLimit = std::chrono::seconds(30);

// Rewrites the configuration and waits for the reload's last line.
void reload(SignalGateway &gateway, const std::string &config,
            std::string_view last_line = "settings reloaded") {
    const std::size_t before = count_of(gateway.log(), last_line);
    gateway.write_file("gw.ini", config);
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log(last_line, before + 1)) << gateway.log();
}

void stop(SignalGateway &gateway) {
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
}

// One call of a session: CALL from the caller to the server, the reply
// back.
void call_through(RawClient &caller, RawClient &server, std::string_view function) {
    caller.send(call(function));
    caller.send(empty(FrameType::call_end));
    EXPECT_EQ(next_type(server), "CALL");
    EXPECT_EQ(next_type(server), "CALL_END");
    server.send(reply());
    server.send(reply_end(Outcome::ok));
    EXPECT_EQ(next_type(caller), "REPLY");
    EXPECT_EQ(next_type(caller), "REPLY_END");
}

TEST(Reload, RunningWorkGoesOnAndNewRulesApplyToTheNextConnection) {
    SignalGateway gateway("allow_callers = 127.0.0.1, 127.0.0.2\n");
    auto server = registered_from(gateway.port(), "FILER");
    // Registered before the reload, from an address it no longer allows.
    auto idle = registered_from(gateway.port(), "FILER", "127.0.0.3");
    auto caller = opened_from(gateway.port(), "FILER");
    EXPECT_EQ(next_type(*server), "SESSION");
    caller->send(call("IN_FLIGHT"));
    EXPECT_EQ(next_type(*server), "CALL");

    reload(gateway, "allow_callers = 127.0.0.2\nallow_servers = 127.0.0.1\n");
    // The call in flight ends, and the session takes further calls.
    caller->send(empty(FrameType::call_end));
    EXPECT_EQ(next_type(*server), "CALL_END");
    server->send(reply());
    server->send(reply_end(Outcome::ok));
    EXPECT_EQ(next_type(*caller), "REPLY");
    EXPECT_EQ(next_type(*caller), "REPLY_END");
    call_through(*caller, *server, "AFTER_RELOAD");

    // New connections meet the new lists.
    RawClient refused(gateway.port(), "127.0.0.1");
    EXPECT_EQ(refusal_of(refused.open_program("FILER")),
              "REFUSED NYM_ERROR_NOT_ALLOWED: callers may not connect from 127.0.0.1");
    // 127.0.0.3 is no longer allowed at all: closed at once, before a word.
    RawClient stranger(gateway.port(), "127.0.0.3");
    EXPECT_TRUE(stranger.wait_closed());
    // The idle registration was not cut: a caller that may open gets it.
    auto allowed = opened_from(gateway.port(), "FILER", "127.0.0.2");
    EXPECT_EQ(next_type(*idle), "SESSION");
    call_through(*allowed, *idle, "ON_THE_OLD_REGISTRATION");
    stop(gateway);
}

TEST(Reload, AccessRulesApplyToTheNextOpen) {
    SignalGateway gateway("access_file = access\n", {{"access", "FILER register any\nFILER call any\n"}});
    auto server = registered_from(gateway.port(), "FILER");
    gateway.write_file("access", "FILER register any\nOTHER call any\n");
    reload(gateway, "access_file = access\n");
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).open_program("FILER")),
              "REFUSED NYM_ERROR_NOT_ALLOWED: program ID FILER may not be called from 127.0.0.1");
    gateway.write_file("access", "FILER register any\nFILER call addr:127.0.0.1\n");
    reload(gateway, "access_file = access\n");
    auto caller = opened_from(gateway.port(), "FILER");
    EXPECT_EQ(next_type(*server), "SESSION");
    stop(gateway);
}

// The frame limit of a connection is the one of its start: a server
// registered before a reload is told its own limit when it is paired, and
// frames over it are still refused; the caller after the reload gets the
// new one.
TEST(Reload, FrameLimitsStayWithTheirConnections) {
    SignalGateway gateway("max_frame_size = 4096\n");
    RawClient server(gateway.port());
    server.set_features(proto::kFeatureFrameLimit);
    EXPECT_EQ(refusal_of(server.register_program("FILER")), "REGISTERED");
    reload(gateway, "max_frame_size = 65536\n");
    RawClient caller(gateway.port());
    caller.set_features(proto::kFeatureFrameLimit);
    const auto opened = caller.open_program("FILER");
    const auto session = server.read_frame();
    ASSERT_TRUE(opened && opened->type == FrameType::opened) << refusal_of(opened);
    ASSERT_TRUE(session && session->type == FrameType::session) << refusal_of(session);
    proto::Pairing told;
    ASSERT_TRUE(proto::read_pairing(opened->payload, told));
    EXPECT_EQ(told.max_payload, 65536u);
    ASSERT_TRUE(proto::read_pairing(session->payload, told));
    EXPECT_EQ(told.max_payload, 4096u);
    // A caller frame over the server's limit passes (the caller's link
    // takes it); the server's own may not exceed its 4096.
    caller.send(call("F", {{"P", 0, std::string(8000, 'x')}}));
    EXPECT_EQ(next_type(server), "CALL");
    server.send(reply({{"T", 0, 5000, 1}}));
    server.send(table_data(0, std::string(5000, 'y')));
    EXPECT_EQ(next_type(caller), "REPLY");
    const std::string ended = refusal_of(caller.read_frame());
    EXPECT_EQ(ended.rfind("ERROR NYM_ERROR_COMMUNICATION: server of program FILER broke the protocol (", 0),
              0u)
        << ended;
    EXPECT_TRUE(gateway.wait_for_log("frame too long")) << gateway.log();
    stop(gateway);
}

TEST(Reload, UsersFileChangesApplyToTheNextLogon) {
    ASSERT_TRUE(start_password_hashing());
    const std::string hash = *hash_password("secret");
    SignalGateway gateway("");
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).logon("000", "ADMIN", "secret")),
              "REFUSED NYM_ERROR_LOGON: logon refused: the gateway has no users file");

    gateway.write_file("users", "000 ADMIN " + hash + "\n");
    reload(gateway, "users_file = users\n", "settings reloaded (1 users)");
    RawClient admin(gateway.port());
    EXPECT_EQ(refusal_of(admin.logon("000", "ADMIN", "secret")), "OPENED");
    // An unknown user is checked against the hash made for the new file.
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).logon("000", "NOBODY", "secret")),
              "REFUSED NYM_ERROR_LOGON: logon refused: wrong client, user or password");

    gateway.write_file("users", "000 OTHER " + hash + "\n");
    reload(gateway, "users_file = users\n", "settings reloaded (1 users)");
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).logon("000", "ADMIN", "secret")),
              "REFUSED NYM_ERROR_LOGON: logon refused: wrong client, user or password");
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).logon("000", "OTHER", "secret")), "OPENED");
    // The connection logged on before stays, and is answered.
    admin.send(call("NYM_ECHO"));
    admin.send(empty(FrameType::call_end));
    EXPECT_EQ(next_type(admin), "REPLY");
    EXPECT_EQ(next_type(admin), "REPLY_END");
    stop(gateway);
}

// A faulty set is refused whole: each fault logged, the settings in use
// (here: who may call, and the users) stay.
TEST(Reload, FaultySettingsAreRefusedAndTheOldOnesStay) {
    ASSERT_TRUE(start_password_hashing());
    const std::string good_users = "000 ADMIN " + *hash_password("secret") + "\n";
    SignalGateway gateway("allow_callers = 127.0.0.1\nusers_file = users\n", {{"users", good_users}});
    struct FaultCase {
        const char *name;
        std::string config;
        std::string users;
        std::vector<std::string> logged;
    };
    const FaultCase cases[] = {
        {"bad lines",
         "allow_callers = 127.0.0.2\nbogus = 1\nmax_connections = many\nusers_file = users\n",
         good_users,
         {"error: reload refused: ", "gw.ini:2: unknown key \"bogus\"\n",
          "gw.ini:3: max_connections: expected a whole number from 1 to 100000\n"}},
        {"bad users file",
         "allow_callers = 127.0.0.2\nusers_file = users\n",
         "000 ADMIN\n",
         {"users:1: expected CLIENT USER HASH\n"}},
        {"no access file",
         "allow_callers = 127.0.0.2\nusers_file = users\naccess_file = access\n",
         good_users,
         {"access: cannot open the access file\n"}},
        {"no configuration file", "", good_users, {"gw.ini: cannot open the configuration file\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gateway.write_file("users", c.users);
        const std::size_t before = count_of(gateway.log(), "reload refused: the settings in use stay");
        if (c.config.empty())
            std::filesystem::rename(gateway.path("gw.ini"), gateway.path("gw.ini.away"));
        else
            gateway.write_file("gw.ini", c.config);
        gateway.signal(SIGHUP);
        ASSERT_TRUE(gateway.wait_for_log("reload refused: the settings in use stay", before + 1))
            << gateway.log();
        const std::string log = gateway.log();
        for (const auto &line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        if (c.config.empty()) std::filesystem::rename(gateway.path("gw.ini.away"), gateway.path("gw.ini"));
        // The old settings: 127.0.0.1 may still call, ADMIN still logs on.
        EXPECT_EQ(refusal_of(RawClient(gateway.port()).open_program("FILER")),
                  "REFUSED NYM_ERROR_NOT_REGISTERED: program FILER is not registered at the gateway");
        EXPECT_EQ(refusal_of(RawClient(gateway.port()).logon("000", "ADMIN", "secret")), "OPENED");
    }
    stop(gateway);
}

TEST(Reload, TheListenAddressStaysAndTheRestApplies) {
    SignalGateway gateway(SignalGatewayStart{"listen = 127.0.0.1:0\n", {}, false, false, {}});
    reload(gateway, "listen = 127.0.0.2:0\nallow_programs = ONLY\n");
    EXPECT_NE(gateway.log().find("warn: listen cannot change on reload (from 127.0.0.1:0 to 127.0.0.2:0): it "
                                 "stays until a restart; the other settings apply\n"),
              std::string::npos)
        << gateway.log();
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).open_program("FILER")),
              "REFUSED NYM_ERROR_NOT_ALLOWED: program ID FILER is not allowed at this gateway");
    // The same listen again is no change: nothing more is said about it.
    reload(gateway, "listen = 127.0.0.1:0\n");
    EXPECT_EQ(count_of(gateway.log(), "listen cannot change"), 1u);
    stop(gateway);
}

// SIGHUP, however often, never ends the gateway; one that comes while it
// stops is ignored.
TEST(Reload, SighupNeverEndsTheGateway) {
    SignalGateway gateway("shutdown_grace_ms = 20000\n");
    for (int i = 0; i < 20; ++i) gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("settings reloaded")) << gateway.log();
    EXPECT_FALSE(gateway.wait_for_exit(std::chrono::milliseconds(200)));
    EXPECT_EQ(refusal_of(RawClient(gateway.port()).open_program("FILER")),
              "REFUSED NYM_ERROR_NOT_REGISTERED: program FILER is not registered at the gateway");

    auto server = registered_from(gateway.port(), "FILER");
    auto caller = opened_from(gateway.port(), "FILER");
    EXPECT_EQ(next_type(*server), "SESSION");
    caller->send(call("SLOW"));
    EXPECT_EQ(next_type(*server), "CALL");
    gateway.signal(SIGTERM);
    ASSERT_TRUE(gateway.wait_for_log("letting running calls finish")) << gateway.log();
    const std::size_t reloads = count_of(gateway.log(), "reloading");
    gateway.signal(SIGHUP);
    EXPECT_FALSE(gateway.wait_for_exit(std::chrono::milliseconds(200)));
    server->send(reply_end(Outcome::ok));
    EXPECT_EQ(next_type(*caller), "REPLY_END");
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
    EXPECT_EQ(count_of(gateway.log(), "reloading"), reloads);
}

}  // namespace
}  // namespace nym::gw::test
