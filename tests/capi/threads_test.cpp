// Many threads through one library: eight callers, each with connections of
// its own, and four servers registering again after each session, all in
// this process and all at once through a real nymgw. Each thread checks
// that what it gets back is its own: parameters, tables, exceptions and
// the last error. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/nym_network.h"
#include "library_server.h"
#include "nym.h"

namespace {

constexpr int kCallers = 8;
constexpr int kServers = 4;
constexpr int kSessionsPerCaller = 4;
constexpr int kCallsPerSession = 75;
constexpr int kWidth = 16;

// Z_ECHO: gives TEXT back as ECHO, the number of LINES' lines as COUNT,
// and LINES back with each line's bytes reversed.
int32_t echo(ConnectionHandle handle) {
    ParameterList in({"TEXT"}, 64);
    TableEntry tables[] = {{"LINES", 5, NYM_TYPE_CHAR, kWidth, 0, 0, nullptr},
                           {nullptr, 0, 0, 0, 0, 0, nullptr}};
    if (NymGetData(handle, in.entries(), tables) != 0) return 9;
    const TableHandle received = tables[0].handle;
    const int32_t count = received != 0 ? ItCount(received) : 0;
    const TableHandle answer = ItCreate("LINES", kWidth, 0, 0);
    if (answer == 0) return 8;
    for (int32_t i = 1; i <= count; ++i) {
        const char *line = static_cast<const char *>(ItGetLine(received, i));
        char *copy = static_cast<char *>(ItAppLine(answer));
        if (line == nullptr || copy == nullptr) return 7;
        for (int b = 0; b < kWidth; ++b) copy[b] = line[kWidth - 1 - b];
    }
    ParameterList out({{"ECHO", in.value(0)}, {"COUNT", std::to_string(count)}});
    tables[0].handle = answer;
    const int32_t sent = NymSendData(handle, out.entries(), tables);
    ItDestroy(answer);
    return sent;
}

// Z_REFUSE: raises Z_REFUSED with TEXT as its message.
int32_t refuse(ConnectionHandle handle) {
    ParameterList in({"TEXT"}, 64);
    if (NymGetData(handle, in.entries(), nullptr) != 0) return 9;
    return NymRaise(handle, "Z_REFUSED", in.value(0).c_str());
}

// Registers, serves one session, and again, until stop is set; counts the
// sessions that served calls.
void serve_until(const std::atomic<bool> &stop, std::atomic<int> &sessions) {
    while (!stop) {
        LibraryServer server(NymAccept, registration_args(NymNetwork::kFilerDestination));
        if (server.handle() == 0) continue;  // the gateway stopped under it
        int served = 0;
        while (NymDispatch(server.handle()) == 0) ++served;
        // A registration that the gateway's stop ended served nobody.
        if (served > 0) ++sessions;
    }
}

struct Failures {
    std::mutex mutex;
    std::vector<std::string> texts;
    void add(const std::string &text) {
        const std::lock_guard lock(mutex);
        if (texts.size() < 20) texts.push_back(text);
    }
};

// One caller: sessions of calls, each checked against what it sent.
void call_many(int caller, Failures &failures, std::atomic<int> &calls) {
    const std::string me = "caller " + std::to_string(caller);
    for (int session = 0; session < kSessionsPerCaller; ++session) {
        const ConnectionHandle h = NymOpenDestination(NymNetwork::kFilerDestination);
        if (h == 0) {
            failures.add(me + " open: " + last_error_text());
            continue;
        }
        for (int call = 0; call < kCallsPerSession; ++call) {
            const std::string text = me + " call " + std::to_string(session) + "." + std::to_string(call);
            ParameterList out({{"TEXT", text}});
            if (call % 10 == 9) {
                const char *exception = nullptr;
                const int32_t rc = NymCallReceive(h, "Z_REFUSE", out.entries(), nullptr, nullptr, &exception);
                const ErrorInfo info = last_error();
                if (rc != NYM_CALL_EXCEPTION || exception == nullptr ||
                    std::strcmp(exception, "Z_REFUSED") != 0 || text != info.internal) {
                    failures.add(text + ": exception " + std::to_string(rc) + " " + last_error_text());
                }
                ++calls;
                continue;
            }
            // A table of this thread's own, freed after the call.
            const int lines = call % 5;
            TableHandle table = ItCreate("LINES", kWidth, 0, 0);
            for (int i = 0; i < lines; ++i) {
                char *line = static_cast<char *>(ItAppLine(table));
                std::memset(line, 'a' + caller, kWidth);
                line[0] = static_cast<char>('0' + i);
            }
            TableEntry tables[] = {{"LINES", 5, NYM_TYPE_CHAR, kWidth, table, 0, nullptr},
                                   {nullptr, 0, 0, 0, 0, 0, nullptr}};
            ParameterList in({"ECHO", "COUNT"}, 64);
            const int32_t rc = NymCallReceive(h, "Z_ECHO", out.entries(), in.entries(), tables, nullptr);
            bool right = rc == NYM_CALL_OK && in.value(0) == text && in.value(1) == std::to_string(lines) &&
                         ItCount(tables[0].handle) == lines;
            for (int i = 0; right && i < lines; ++i) {
                const char *line = static_cast<const char *>(ItGetLine(tables[0].handle, i + 1));
                right = line != nullptr && line[kWidth - 1] == '0' + i && line[0] == 'a' + caller;
            }
            if (!right) failures.add(text + ": echo " + std::to_string(rc) + " " + last_error_text());
            if (ItDestroy(tables[0].handle) != 0) failures.add(text + ": table not freed");
            ++calls;
        }
        if (NymClose(h) != 0) failures.add(me + " close: " + last_error_text());
    }
}

TEST(Threads, CallersAndServersOnManyThreadsEachGetTheirOwnAnswers) {
    GatewaySettings settings;
    settings.busy_wait_ms = 120000;  // callers outnumber servers: they queue
    NymNetwork net("threads", settings);
    ASSERT_EQ(::setenv("NYM_INI", net.path("zolnym.ini").c_str(), 1), 0);
    // Servers registering while the gateway stops give up soon.
    ASSERT_EQ(::setenv("NYM_REGISTER_RETRY_MS", "200", 1), 0);
    ASSERT_EQ(NymInstallFunction("Z_ECHO", echo, "echoes TEXT and LINES"), 0);
    ASSERT_EQ(NymInstallFunction("Z_REFUSE", refuse, "raises Z_REFUSED"), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i) servers.emplace_back(serve_until, std::cref(stop), std::ref(sessions));
    ASSERT_TRUE(net.wait_for_registrations(kServers));

    Failures failures;
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back(call_many, i, std::ref(failures), std::ref(calls));
    for (std::thread &t : callers) t.join();

    stop = true;
    net.stop_gateway();
    for (std::thread &t : servers) t.join();
    ::unsetenv("NYM_REGISTER_RETRY_MS");
    ::unsetenv("NYM_INI");

    for (const std::string &f : failures.texts) ADD_FAILURE() << f;
    EXPECT_EQ(calls.load(), kCallers * kSessionsPerCaller * kCallsPerSession);
    EXPECT_EQ(sessions.load(), kCallers * kSessionsPerCaller);
}

}  // namespace
