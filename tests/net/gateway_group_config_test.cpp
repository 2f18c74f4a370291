// Destinations that name a group of gateways (GATEWAYS, GATEWAY_ORDER):
// what is read from the file, every fault with its file and line, and how
// -g and -x replace a group by one gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client_target.h"
#include "config.h"
#include "ini.h"
#include "paths.h"
#include "standin.h"

namespace nym::net {
namespace {

// Reads the one section of text ("[D]\n" is put in front).
Status read_destination(const std::string &lines, Destination &d) {
    IniFile f;
    std::string error;
    // Text that does not parse fails under a key of its own, so a slip in a test's text is not
    // mistaken for a fault found in the destination.
    if (!parse_ini("[D]\n" + lines, "g.ini", f, error)) return Status::fail("SYNTAX", error);
    return destination_from_section(f, f.sections.at(0), d);
}

// Writes each gateway as host|service|port, with a blank between two, so one string comparison
// covers order, the service as written and the port it resolved to. An empty list gives an empty
// string.
std::string listed(const std::vector<GatewayAddress> &gateways) {
    std::string text;
    for (const GatewayAddress &g : gateways)
        text += (text.empty() ? "" : " ") + g.host + "|" + g.service + "|" + std::to_string(g.port);
    return text;
}

TEST(GatewayGroups, ListsAreReadWithBlanksIpv6AndServiceNames) {
    struct Case {
        const char *value;
        const char *gateways;  // host|service|port, blank between gateways
    };
    // A service name stays as written while its port is resolved: zolgw01 gives 48301. Blanks and
    // tabs around host, service and comma are dropped, as are the brackets of an IPv6 address, but
    // its scope (%lo) is kept. One host may appear twice if the ports differ.
    const Case cases[] = {
        {"gw1:48300", "gw1|48300|48300"},
        {"gw1:1001,gw2:1002", "gw1|1001|1001 gw2|1002|1002"},
        {" gw1 : zolgw01 ,\tgw2:zolgw02 ", "gw1|zolgw01|48301 gw2|zolgw02|48302"},
        {"[::1]:7000, 127.0.0.2:7000, [fe80::1%lo]:7001",
         "::1|7000|7000 127.0.0.2|7000|7000 fe80::1%lo|7001|7001"},
        {"gw:1, gw:2", "gw|1|1 gw|2|2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Destination d;
        const Status s = read_destination(std::string("TYPE=R\nPROGRAM_ID=p\nGATEWAYS=") + c.value + "\n", d);
        // Must stop the test on failure, because front() below is undefined on an empty vector.
        ASSERT_TRUE(s) << s.message();
        EXPECT_EQ(listed(d.gateways), c.gateways);
        // host and service are those of the first gateway, for what reads
        // them (traces, the password check's texts).
        EXPECT_EQ(d.host, d.gateways.front().host);
        EXPECT_EQ(d.service, d.gateways.front().service);
        // None of the cases sets GATEWAY_ORDER, so this checks the default.
        EXPECT_EQ(d.gateway_order, GatewayOrder::random);
    }
}

TEST(GatewayGroups, SixteenGatewaysAreTheLimit) {
    std::string list;
    for (int i = 1; i <= 17; ++i) {
        // The list still holds 16 entries here, because the 17th is appended below; this proves
        // that the limit itself is accepted before the text after the loop goes one past it.
        if (i == 17) {
            Destination d;
            ASSERT_TRUE(read_destination("TYPE=R\nPROGRAM_ID=p\nGATEWAYS=" + list + "\n", d));
            EXPECT_EQ(d.gateways.size(), kMaxGroupGateways);
        }
        // Each entry gets its own port, since a repeated gateway would be refused as a duplicate
        // and hide the limit.
        list += (list.empty() ? "" : ",") + std::string("gw:") + std::to_string(i);
    }
    Destination d;
    const Status s = read_destination("TYPE=R\nPROGRAM_ID=p\nGATEWAYS=" + list + "\n", d);
    EXPECT_EQ(s.message(), "g.ini:4: GATEWAYS names more than 16 gateways");
}

TEST(GatewayGroups, OrderIsOrderedOrRandomInAnyCase) {
    const std::pair<const char *, GatewayOrder> cases[] = {
        {"ordered", GatewayOrder::ordered},
        {"ORDERED", GatewayOrder::ordered},
        {"random", GatewayOrder::random},
        {"Random", GatewayOrder::random},
    };
    for (const auto &[value, order] : cases) {
        Destination d;
        // The value ends the text without a newline, so this also reads a last line that is not
        // terminated.
        const Status s = read_destination(
            std::string("TYPE=R\nPROGRAM_ID=p\nGATEWAYS=a:1,b:2\nGATEWAY_ORDER=") + value, d);
        ASSERT_TRUE(s) << s.message();
        EXPECT_EQ(d.gateway_order, order) << value;
    }
}

TEST(GatewayGroups, FaultsNameFileAndLine) {
    struct Case {
        std::string lines;
        const char *error;
    };
    const std::string r = "TYPE=R\nPROGRAM_ID=p\n";
    const Case cases[] = {
        {r + "GATEWAYS=\n", "g.ini:4: GATEWAYS has an empty entry: list host:service, host:service, ..."},
        {r + "GATEWAYS=a:1,,b:2\n",
         "g.ini:4: GATEWAYS has an empty entry: list host:service, host:service, ..."},
        {r + "GATEWAYS=a:1, \n",
         "g.ini:4: GATEWAYS has an empty entry: list host:service, host:service, ..."},
        {r + "GATEWAYS=a:1,b\n", "g.ini:4: GATEWAYS entry 'b' has no service (host:service)"},
        {r + "GATEWAYS=a:\n", "g.ini:4: GATEWAYS entry 'a:' has no service (host:service)"},
        {r + "GATEWAYS=:1\n", "g.ini:4: GATEWAYS entry ':1' has no host (host:service)"},
        {r + "GATEWAYS=[::1]\n", "g.ini:4: GATEWAYS entry '[::1]' has no service (host:service)"},
        {r + "GATEWAYS=[::1:7000\n",
         "g.ini:4: GATEWAYS entry '[::1:7000' lacks the ']' after its IPv6 address"},
        {r + "GATEWAYS=::1:7000\n",
         "g.ini:4: GATEWAYS entry '::1:7000': write an IPv6 address as [address]:service"},
        {r + "GATEWAYS=a b:1\n",
         "g.ini:4: GATEWAYS entry 'a b:1': host and service are names or numbers without blanks"},
        {r + "GATEWAYS=a:70000\n",
         "g.ini:4: GATEWAYS entry 'a:70000': bad gateway service 70000: not a port number"},
        {r + "GATEWAYS=a:zolgw\n", "g.ini:4: GATEWAYS entry 'a:zolgw': unknown gateway service 'zolgw'"},
        {r + "GATEWAYS=a:1,b:2,a:1\n", "g.ini:4: GATEWAYS names a:1 twice"},
        {r + "GATEWAYS=gw:48300,GW:zolgw00\n", "g.ini:4: GATEWAYS names GW:48300 twice"},
        {r + "GATEWAYS=[::1]:5,[::1]:5\n", "g.ini:4: GATEWAYS names [::1]:5 twice"},
        {r + "GATEWAY_HOST=h\nGATEWAYS=a:1\n",
         "g.ini:5: GATEWAYS and GATEWAY_HOST exclude each other: name the gateways in GATEWAYS only"},
        {r + "GATEWAYS=a:1\nGATEWAY_SERVICE=1\n",
         "g.ini:4: GATEWAYS and GATEWAY_SERVICE exclude each other: name the gateways in GATEWAYS only"},
        {r + "GATEWAY_ORDER=random\n", "g.ini:1: destination D has no GATEWAY_HOST"},
        {r + "GATEWAYS=a:1,b:2\nGATEWAY_ORDER=first\n", "g.ini:5: GATEWAY_ORDER must be ordered or random"},
        {r + "GATEWAYS=a:1,b:2\nGATEWAY_ORDER=\n", "g.ini:5: GATEWAY_ORDER must be ordered or random"},
        {"TYPE=A\nHOST=h\nSYSTEM_NUMBER=00\nGATEWAYS=a:1\n",
         "g.ini:5: GATEWAYS is for TYPE=R destinations only"},
        {"TYPE=A\nHOST=h\nSYSTEM_NUMBER=00\nGATEWAY_ORDER=random\n",
         "g.ini:5: GATEWAY_ORDER is for TYPE=R destinations only"},
    };
    // Every fault must carry the same configuration key, whatever its text, so callers can tell
    // the kind of error without reading the message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        Destination d;
        const Status s = read_destination(c.lines, d);
        EXPECT_FALSE(s);
        EXPECT_EQ(s.message(), c.error);
        EXPECT_EQ(s.key(), "NYM_ERROR_CONFIG");
    }
}

TEST(GatewayGroups, CallersTakeTheGroupUnlessGatewayOptionsNameOne) {
    const std::string dir = scratch_dir("net_gateway_group_target");
    // GROUP sets ordered, which is not the default, so the check of the order below shows that the
    // value was carried over from the file.
    write_file(dir + "/zolnym.ini",
               "[GROUP]\nTYPE=R\nPROGRAM_ID=g.prog\nGATEWAYS=gw1:1001, gw2:1002\nGATEWAY_ORDER=ordered\n"
               "[ONE]\nTYPE=R\nPROGRAM_ID=g.prog\nGATEWAYS=gw1:1001\n");
    // setenv copies its value, so the temporary string may go away after the call.
    setenv("NYM_INI", (dir + "/zolnym.ini").c_str(), 1);
    struct Case {
        const char *what;
        const char *destination, *gateway_host, *gateway_service;
        const char *group;  // host|service|port of each gateway; empty: one gateway
        const char *host;
        std::uint16_t port;
    };
    // Either option alone is enough to drop the group; the part not given comes from the first
    // gateway. With -g other the target is other:1001, and with -x 2000 it is gw1:2000. The list
    // of one in ONE also resolves to a plain host and port with no group.
    const Case cases[] = {
        {"group", "GROUP", nullptr, nullptr, "gw1|1001|1001 gw2|1002|1002", "gw1", 1001},
        {"-g and -x", "GROUP", "other", "2000", "", "other", 2000},
        {"-g alone keeps the first gateway's service", "GROUP", "other", nullptr, "", "other", 1001},
        {"-x alone keeps the first gateway's host", "GROUP", nullptr, "2000", "", "gw1", 2000},
        {"a group of one is one gateway", "ONE", nullptr, nullptr, "", "gw1", 1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionOptions o{};
        o.mode = NYM_MODE_DESTINATION;
        // The options reach the resolver through these two subrecords: the destination in the
        // first, the -g and -x values in the second, where a null pointer means that the option
        // was not given.
        const ConnectionSubrecord2 sub2{c.destination, nullptr};
        const ConnectionSubrecord4 sub4{nullptr, c.gateway_host, c.gateway_service, 0};
        ClientTarget t;
        const Status s = resolve_client_target(o, &sub2, &sub4, t);
        ASSERT_TRUE(s) << s.message();
        EXPECT_EQ(listed(t.group), c.group);
        // Host and port are checked for a group too, where they are those of its first gateway.
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        // The order matters only where there is a group to go through, so the single-gateway cases
        // leave it unchecked.
        if (!t.group.empty()) {
            EXPECT_EQ(t.order, GatewayOrder::ordered);
        }
    }
    // The variable belongs to the whole process, so tests that run later would otherwise read this
    // file.
    unsetenv("NYM_INI");
}

}  // namespace
}  // namespace nym::net
