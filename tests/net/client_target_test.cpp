// Where NymOpen goes for each combination of mode, destination and host
// options.
#include "client_target.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "paths.h"
#include "standin.h"

namespace nym::net {
namespace {

TEST(ClientTarget, ModesDestinationsAndGatewayOverrides) {
    const std::string dir = scratch_dir("net_client_target");
    write_file(dir + "/zolnym.ini",
               "[LOOP]\nTYPE=R\nPROGRAM_ID=loop.prog\nGATEWAY_HOST=gw\nGATEWAY_SERVICE=zolgw02\n"
               "[SYS]\nTYPE=A\nHOST=app\nSYSTEM_NUMBER=07\n");
    setenv("NYM_INI", (dir + "/zolnym.ini").c_str(), 1);
    struct Case {
        const char *what;
        int mode;
        const char *destination, *host, *system, *gateway_host, *gateway_service;
        const char *error = nullptr;  // null: success with the fields below
        bool logon = false;
        const char *program_id = "";
        const char *target_host = "";
        std::uint16_t port = 0;
    };
    const Case cases[] = {
        {"registered destination", 1, "LOOP", nullptr, nullptr, nullptr, nullptr, nullptr, false, "loop.prog",
         "gw", 48302},
        {"mode 0 (a zeroed record): the default", 0, "LOOP", nullptr, nullptr, nullptr, nullptr, nullptr,
         false, "loop.prog", "gw", 48302},
        {"-g and -x override", 1, "LOOP", nullptr, nullptr, "other", "1234", nullptr, false, "loop.prog",
         "other", 1234},
        {"logon destination", 1, "SYS", nullptr, nullptr, nullptr, nullptr, nullptr, true, "", "app", 48307},
        {"-3 -h -s", 3, nullptr, "h", "05", nullptr, nullptr, nullptr, true, "", "h", 48305},
        {"-3 -h without -s", 3, nullptr, "h", nullptr, nullptr, nullptr, nullptr, true, "", "h", 48300},
        {"-3 -h beats -d", 3, "LOOP", "h", nullptr, nullptr, nullptr, nullptr, true, "", "h", 48300},
        {"-balanced -h -x", 4, nullptr, "h", nullptr, nullptr, "999", nullptr, true, "", "h", 999},
        {"-3 -d of TYPE=A", 3, "SYS", nullptr, nullptr, nullptr, nullptr, nullptr, true, "", "app", 48307},
        {"-3 -d of TYPE=R", 3, "LOOP", nullptr, nullptr, nullptr, nullptr,
         "destination LOOP is of TYPE=R; -3 needs TYPE=A or -h"},
        {"-3 bad system", 3, nullptr, "h", "5", nullptr, nullptr,
         "system number (-s) must be two digits, not '5'"},
        {"-3 alone", 3, nullptr, nullptr, nullptr, nullptr, nullptr,
         "logon (-3) needs a host (-h) or a destination (-d)"},
        {"nothing", 1, nullptr, nullptr, nullptr, nullptr, nullptr, "no destination given (-d)"},
        {"-2", 2, "LOOP", nullptr, nullptr, nullptr, nullptr, "SNA mode (-2) is not supported"},
        {"unknown mode", 9, "LOOP", nullptr, nullptr, nullptr, nullptr, "unknown connection mode 9"},
        {"bad service", 1, "LOOP", nullptr, nullptr, nullptr, "zolgw", "unknown gateway service 'zolgw'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionOptions o{};
        o.mode = c.mode;
        const ConnectionSubrecord2 sub2{c.destination, c.host};
        const ConnectionSubrecord4 sub4{c.system, c.gateway_host, c.gateway_service, 0};
        ClientTarget t;
        const Status s = resolve_client_target(o, &sub2, &sub4, t);
        if (c.error != nullptr) {
            EXPECT_EQ(s.message(), c.error);
            continue;
        }
        ASSERT_TRUE(s) << s.message();
        EXPECT_EQ(t.logon, c.logon);
        EXPECT_EQ(t.program_id, c.program_id);
        EXPECT_EQ(t.host, c.target_host);
        EXPECT_EQ(t.port, c.port);
    }
}

}  // namespace
}  // namespace nym::net
