// Honest logons: an unknown client/user is refused like a wrong password,
// and failed logons make further attempts wait, per source address and per
// client/user pair, in bounded memory. The limiter with its clock in the
// test's hands, its settings, then the real gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "gateway_process.h"
#include "logon_limiter.h"
#include "password.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;
using Clock = LogonLimiter::Clock;

// ---- The limiter ------------------------------------------------------------

TEST(LogonLimiter, WaitsStartAtTheThresholdAndDoubleUpToTheLongest) {
    LogonLimiter limiter({3, 1000ms, 4000ms, 100});
    const Clock::time_point start{};
    struct Step {
        std::chrono::milliseconds at;    // of the failure, from start
        std::chrono::milliseconds wait;  // left just after it
    };
    const Step steps[] = {
        {0ms, 0ms}, {10ms, 0ms}, {20ms, 1000ms}, {1020ms, 2000ms}, {3020ms, 4000ms}, {7020ms, 4000ms},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at.count());
        limiter.failed("k", start + step.at);
        EXPECT_EQ(limiter.wait_left("k", start + step.at), step.wait);
        // Half way through, half is left; at its end, none.
        EXPECT_EQ(limiter.wait_left("k", start + step.at + step.wait / 2), step.wait - step.wait / 2);
        EXPECT_EQ(limiter.wait_left("k", start + step.at + step.wait), 0ms);
    }
    EXPECT_EQ(limiter.wait_left("other", start), 0ms);
    limiter.succeeded("k");
    EXPECT_EQ(limiter.failures("k"), 0u);
    EXPECT_EQ(limiter.wait_left("k", start + 7020ms), 0ms);
    EXPECT_EQ(limiter.size(), 0u);
}

TEST(LogonLimiter, NoFirstWaitMeansNoWaitsAndLongCountsDoNotOverflow) {
    LogonLimiter off({1, 0ms, 0ms, 10});
    LogonLimiter capped({1, 1ms, 60000ms, 10});
    for (int i = 0; i < 200; ++i) {
        off.failed("k", Clock::time_point{});
        capped.failed("k", Clock::time_point{});
    }
    EXPECT_EQ(off.wait_left("k", Clock::time_point{}), 0ms);
    EXPECT_EQ(off.failures("k"), 200u);
    EXPECT_EQ(capped.wait_left("k", Clock::time_point{}), 60000ms);
}

TEST(LogonLimiter, AtItsBoundTheKeyWhoseLastFailureIsOldestIsForgotten) {
    LogonLimiter limiter({1, 1000ms, 1000ms, 3});
    const Clock::time_point t{};
    limiter.failed("a", t);
    limiter.failed("b", t + 1ms);
    limiter.failed("c", t + 2ms);
    limiter.failed("a", t + 3ms);  // a is now the newest
    limiter.failed("d", t + 4ms);  // b goes
    EXPECT_EQ(limiter.size(), 3u);
    EXPECT_EQ(limiter.failures("b"), 0u);
    EXPECT_EQ(limiter.failures("a"), 2u);
    EXPECT_EQ(limiter.failures("c"), 1u);
    EXPECT_EQ(limiter.failures("d"), 1u);
    for (int i = 0; i < 1000; ++i) limiter.failed("n" + std::to_string(i), t + 5ms);
    EXPECT_EQ(limiter.size(), 3u);
    EXPECT_EQ(limiter.failures("n999"), 1u);
    EXPECT_EQ(limiter.failures("a"), 0u);
}

TEST(LogonLimiter, PastTheThresholdAnAttemptHoldsItsKeyUntilItsAnswer) {
    LogonLimiter limiter({2, 1000ms, 8000ms, 10});
    const Clock::time_point t{};
    // Below the threshold attempts do not hold: any number may be checked at once.
    limiter.begin_attempt("k", t, 10000ms);
    EXPECT_EQ(limiter.wait_left("k", t), 0ms);
    limiter.failed("k", t);
    limiter.failed("k", t);
    ASSERT_EQ(limiter.wait_left("k", t), 1000ms);
    // The wait is over; one attempt begins and holds the key.
    limiter.begin_attempt("k", t + 1000ms, 10000ms);
    EXPECT_EQ(limiter.wait_left("k", t + 1001ms), 9999ms);
    // A hold ends with its answer: a failure sets the next wait from then ...
    limiter.failed("k", t + 1500ms);
    EXPECT_EQ(limiter.wait_left("k", t + 1500ms), 2000ms);
    // ... an answer that is no failure ends it at once ...
    limiter.begin_attempt("k", t + 3500ms, 10000ms);
    limiter.release("k", t + 3600ms);
    EXPECT_EQ(limiter.wait_left("k", t + 3600ms), 0ms);
    // ... and an attempt that never answers holds it for its hold only.
    limiter.begin_attempt("k", t + 4000ms, 500ms);
    EXPECT_EQ(limiter.wait_left("k", t + 4499ms), 1ms);
    EXPECT_EQ(limiter.wait_left("k", t + 4500ms), 0ms);
    // Releasing a key that is not held, or not known, changes nothing.
    limiter.release("other", t);
    EXPECT_EQ(limiter.failures("k"), 3u);
}

// ---- The hash for unknown users ---------------------------------------------

// Up to the salt: algorithm, version and parameters.
std::string hash_parameters(const std::string &hash) {
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = hash.find('$', at + 1);
    return hash.substr(0, at);
}

TEST(DummyHash, IsMadeLikeTheUsersHashesAndMatchesNoGuess) {
    ASSERT_TRUE(start_password_hashing());
    const auto user_hash = hash_password("pw");
    ASSERT_TRUE(user_hash);
    const std::string dummy = make_dummy_hash();
    EXPECT_TRUE(is_usable_password_hash(dummy)) << dummy;
    EXPECT_EQ(hash_parameters(dummy), hash_parameters(*user_hash));
    EXPECT_NE(hash_parameters(dummy), *user_hash);  // the salt and hash were cut off
    EXPECT_NE(make_dummy_hash(), dummy);            // a random password each time
    for (const char *guess :
         {"", "pw", "password", "0000000000000000000000000000000000000000000000000000000000000000"})
        EXPECT_FALSE(verify_password(dummy, guess)) << guess;
}

// ---- Settings ---------------------------------------------------------------

TEST(LogonLimitSettings, DefaultsAndStrictValues) {
    const GatewayConfig defaults;
    EXPECT_EQ(defaults.logon_failures_before_delay, 5u);
    EXPECT_EQ(defaults.logon_delay_first_ms, 1000u);
    EXPECT_EQ(defaults.logon_delay_max_ms, 60000u);
    EXPECT_EQ(defaults.max_logon_failure_entries, 10000u);

    const auto good = parse_config(
        "logon_failures_before_delay = 2\nlogon_delay_first_ms = 0\nlogon_delay_max_ms = 0\n"
        "max_logon_failure_entries = 1\n",
        "gw.ini");
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(good)) << std::get<std::string>(good);
    const auto &config = std::get<GatewayConfig>(good);
    EXPECT_EQ(config.logon_failures_before_delay, 2u);
    EXPECT_EQ(config.logon_delay_first_ms, 0u);
    EXPECT_EQ(config.max_logon_failure_entries, 1u);

    struct ErrorCase {
        const char *text;
        const char *expected;
    };
    const ErrorCase cases[] = {
        {"logon_failures_before_delay = 0\n",
         "gw.ini:1: logon_failures_before_delay: expected a whole number from 1"},
        {"logon_delay_first_ms = 1s\n", "gw.ini:1: logon_delay_first_ms: expected a whole number from 0"},
        {"logon_delay_max_ms = 86400001\n",
         "gw.ini:1: logon_delay_max_ms: expected a whole number from 0 to 86400000"},
        {"max_logon_failure_entries = 0\n",
         "gw.ini:1: max_logon_failure_entries: expected a whole number from 1"},
        {"max_logon_failure_entries = 1000001\n", "to 1000000"},
        {"logon_delay_first_ms = 2000\nlogon_delay_max_ms = 1000\n",
         "gw.ini: logon_delay_max_ms must not be below logon_delay_first_ms"},
    };
    for (const auto &c : cases) {
        const auto result = parse_config(c.text, "gw.ini");
        const auto *error = std::get_if<std::string>(&result);
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_NE(error->find(c.expected), std::string::npos) << "got: " << *error;
    }
}

// ---- The real gateway -------------------------------------------------------

constexpr const char *kPassword = "right-pw";
constexpr const char *kRefused = "logon refused: wrong client, user or password";
constexpr const char *kTooMany = "too many failed logons";

class LogonLimits : public ::testing::Test {
protected:
    void start(const std::string &config) {
        ASSERT_TRUE(start_password_hashing());
        const auto hash = hash_password(kPassword);
        ASSERT_TRUE(hash);
        gateway_ = std::make_unique<GatewayProcess>(
            "users_file = users\n" + config,
            std::vector<std::pair<std::string, std::string>>{
                {"users", "000 ADMIN " + *hash + "\n000 OTHER " + *hash + "\n"}});
    }

    // The answer to one logon (from source, a loopback address): its frame
    // type and, when refused, its key and message.
    std::string logon(const char *client, const char *user, const char *password,
                      const char *source = "127.0.0.1") {
        RawClient client_link(gateway_->port(), source);
        const auto answer = client_link.logon(client, user, password);
        if (!answer) return "closed";
        if (answer->type == FrameType::opened) return "OPENED";
        const auto refusal = answer->refusal();
        return std::string(proto::frame_type_name(answer->type)) + " " + std::string(refusal.key) + " " +
               std::string(refusal.message);
    }

    static std::string refused(const char *message) {
        return std::string("REFUSED NYM_ERROR_LOGON ") + message;
    }

    std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(LogonLimits, AfterFiveFailuresEvenTheRightPasswordIsRefusedUntilTheWaitIsOver) {
    start("logon_delay_first_ms = 600\nlogon_delay_max_ms = 1200\n");
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(logon("000", "ADMIN", "guess"), refused(kRefused));
    }
    const auto blocked_at = std::chrono::steady_clock::now();
    EXPECT_EQ(logon("000", "ADMIN", kPassword), refused(kTooMany));
    EXPECT_EQ(logon("000", "ADMIN", "guess"), refused(kTooMany));
    // Refused at once: no password check ran for them.
    EXPECT_LT(std::chrono::steady_clock::now() - blocked_at, 600ms);
    EXPECT_TRUE(gateway_->wait_for_log("refused logon of user ADMIN of client 000 from 127.0.0.1:"));
    EXPECT_TRUE(gateway_->wait_for_log("too many failed logons ("));

    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(logon("000", "ADMIN", kPassword), "OPENED");
    // The success starts the pair again, but the address keeps its count:
    // one more failure from it makes the next attempt wait (1200 ms now).
    EXPECT_EQ(logon("000", "ADMIN", "guess"), refused(kRefused));
    EXPECT_EQ(logon("000", "ADMIN", kPassword), refused(kTooMany));
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(logon("000", "ADMIN", kPassword), "OPENED");
}

TEST_F(LogonLimits, FailuresFromOneAddressCountAcrossUsersKnownOrNot) {
    start("logon_delay_first_ms = 60000\n");
    const char *users[] = {"NOBODY1", "NOBODY2", "OTHER", "NOBODY3", "NOBODY4"};
    for (const char *user : users) {
        SCOPED_TRACE(user);
        ASSERT_EQ(logon("000", user, "guess"), refused(kRefused));
    }
    // A user none of the five tried, with the right password.
    EXPECT_EQ(logon("000", "ADMIN", kPassword), refused(kTooMany));
}

TEST_F(LogonLimits, WrongPasswordsFromOneAddressDoNotKeepTheUserOutElsewhere) {
    start("logon_delay_first_ms = 60000\n");
    // Guesses from one address, then the right password from another
    // between more of them.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(logon("000", "ADMIN", "guess", "127.0.0.2"), refused(kRefused));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logon("000", "ADMIN", kPassword, "127.0.0.3"), "OPENED");
        EXPECT_EQ(logon("000", "ADMIN", "guess", "127.0.0.2"), refused(kTooMany));
    }
    // The guessing address is kept out, even with the right password.
    EXPECT_EQ(logon("000", "ADMIN", kPassword, "127.0.0.2"), refused(kTooMany));

    // Guesses at the user from many addresses: each address gets one ...
    for (const char *source : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(logon("000", "ADMIN", "guess", source), refused(kRefused));
    }
    // ... and once the user has failed five times, an address where it
    // failed waits with the user, whatever its own count.
    EXPECT_EQ(logon("000", "ADMIN", "guess", "127.0.0.4"), refused(kTooMany));
    EXPECT_EQ(logon("000", "ADMIN", kPassword, "127.0.0.4"), refused(kTooMany));
    // An address new to the user still gets its one guess (the price of
    // not locking the user out), and the user's own address gets in.
    EXPECT_EQ(logon("000", "ADMIN", "guess", "127.0.0.9"), refused(kRefused));
    EXPECT_EQ(logon("000", "ADMIN", "guess", "127.0.0.9"), refused(kTooMany));
    EXPECT_EQ(logon("000", "ADMIN", kPassword, "127.0.0.3"), "OPENED");
    EXPECT_TRUE(gateway_->wait_for_log("refused logon of user ADMIN of client 000 from 127.0.0.4:"));
}

TEST_F(LogonLimits, LogonsSentAtOncePastTheThresholdAreCheckedOneAtATime) {
    start("logon_failures_before_delay = 2\nlogon_delay_first_ms = 300\nlogon_delay_max_ms = 300\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(logon("000", "ADMIN", "guess"), refused(kRefused));
    std::this_thread::sleep_for(400ms);
    // Four guesses at once once the wait is over: one is checked, the rest
    // are refused at once.
    proto::Bytes guess;
    proto::write_logon(guess, {"000", "ADMIN", "guess", "E"});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(gateway_->port()));
        clients.back()->exchange_preambles();
    }
    for (auto &client : clients) client->send(guess);
    int checked = 0, too_many = 0;
    for (auto &client : clients) {
        const auto answer = client->read_frame();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->type, FrameType::refused);
        const std::string message(answer->refusal().message);
        if (message == kRefused) ++checked;
        if (message == kTooMany) ++too_many;
    }
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(too_many, 3);
}

TEST_F(LogonLimits, AnUnknownUserIsAnsweredLikeAWrongPasswordByteForByte) {
    start("logon_failures_before_delay = 1000\n");
    struct Case {
        const char *name;
        const char *client, *user;
        const char *logged;
    };
    const Case cases[] = {
        {"wrong password", "000", "ADMIN", "ADMIN of client 000 from 127.0.0.1:"},
        {"unknown user", "000", "NOBODY", "unknown client or user"},
        {"unknown client", "999", "ADMIN", "ADMIN of client 999 from 127.0.0.1:"},
    };
    std::vector<std::pair<FrameType, proto::Bytes>> answers;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(gateway_->port());
        const auto answer = client.logon(c.client, c.user, "guess");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, FrameType::refused);
        EXPECT_EQ(answer->refusal().message, kRefused);
        EXPECT_TRUE(client.wait_closed());
        answers.emplace_back(answer->type, answer->payload);
        EXPECT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
    }
    for (std::size_t i = 1; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answers[i], answers[0]);
    }
    // The log, the admin's, still tells them apart.
    EXPECT_TRUE(gateway_->wait_for_log("000 from 127.0.0.1:")) << gateway_->log();
    EXPECT_NE(gateway_->log().find("wrong password"), std::string::npos) << gateway_->log();
}

}  // namespace
}  // namespace nym::gw::test
