// The TLS keys of a destination, read strictly like the others, and what a
// library built without TLS says of TLS = ON.
#include <gtest/gtest.h>

#include <string>

#include "client_target.h"
#include "config.h"
#include "connection.h"
#include "ini.h"
#include "paths.h"
#include "standin.h"
#include "tls.h"

namespace nym::net {
namespace {

constexpr const char *kRegistered = "[D]\nTYPE=R\nPROGRAM_ID=p\nGATEWAY_HOST=gw.example\nGATEWAY_SERVICE=1\n";
// One line shorter than kRegistered, so a key appended here has a line number lower by one.
constexpr const char *kLogon = "[D]\nTYPE=A\nHOST=app.example\nSYSTEM_NUMBER=00\n";

// Runs text through the parser and then the destination reader, as one status. A syntax fault gets
// the key PARSE, so it can't pass for the NYM_ERROR_CONFIG that the fault cases expect. The text
// needs at least one section, since at(0) throws on an empty list.
Status destination(const std::string &text, Destination &d) {
    IniFile f;
    std::string error;
    if (!parse_ini(text, "d.ini", f, error)) return Status::fail("PARSE", error);
    return destination_from_section(f, f.sections.at(0), d);
}

TEST(TlsKeys, TakenForBothTypes) {
    Destination d;
    ASSERT_TRUE(destination(kRegistered, d));
    EXPECT_FALSE(d.tls.enabled);
    for (const char *section : {kRegistered, kLogon}) {
        SCOPED_TRACE(section);
        // The keys are mixed on purpose: lower case, and with or without blanks around the equals
        // sign, all of which must read the same.
        const Status s = destination(std::string(section) +
                                         "tls = on\nTLS_CA_FILE = /etc/nym/ca.pem\nTLS_CERT_FILE=filer.pem\n"
                                         "TLS_KEY_FILE=filer.key\nTLS_SERVER_NAME=gw.internal.example\n",
                                     d);
        ASSERT_TRUE(s) << s.message();
        EXPECT_TRUE(d.tls.enabled);
        EXPECT_EQ(d.tls.ca_file, "/etc/nym/ca.pem");
        EXPECT_EQ(d.tls.cert_file, "filer.pem");
        EXPECT_EQ(d.tls.key_file, "filer.key");
        EXPECT_EQ(d.tls.server_name, "gw.internal.example");
    }
    ASSERT_TRUE(destination(std::string(kRegistered) + "TLS=Off\n", d));
    EXPECT_FALSE(d.tls.enabled);
    ASSERT_TRUE(destination(std::string(kRegistered) + "TLS=ON\nTLS_SERVER_NAME=10.1.2.3\n", d));
    // d held a CA file after the loop above, so an empty one shows that a read leaves nothing over
    // from an earlier one. It also shows that TLS = ON does not require a CA file.
    EXPECT_TRUE(d.tls.ca_file.empty());
    EXPECT_EQ(d.tls.server_name, "10.1.2.3");
}

TEST(TlsKeys, FaultsNameFileAndLine) {
    struct Case {
        std::string keys;  // after the five lines of kRegistered
        std::string error;
    };
    // A key's line is 5 plus its place in keys. Faults between keys are reported at the key that
    // can't stand: a certificate without its key file at the certificate's line, and TLS_CA_FILE
    // at its own line whether TLS is OFF or absent. The name of 254 bytes is one over the limit.
    const Case cases[] = {
        {"TLS=MAYBE\n", "d.ini:6: TLS must be ON or OFF"},
        {"TLS=\n", "d.ini:6: TLS must be ON or OFF"},
        {"TLS=1\n", "d.ini:6: TLS must be ON or OFF"},
        {"TLS=ON\nTLS_CERT_FILE=c.pem\n",
         "d.ini:7: TLS_CERT_FILE and TLS_KEY_FILE go together: give both or neither"},
        {"TLS=ON\nTLS_KEY_FILE=c.key\n",
         "d.ini:7: TLS_CERT_FILE and TLS_KEY_FILE go together: give both or neither"},
        {"TLS_CA_FILE=ca.pem\n", "d.ini:6: TLS_CA_FILE needs TLS = ON"},
        {"TLS=OFF\nTLS_CA_FILE=ca.pem\n", "d.ini:7: TLS_CA_FILE needs TLS = ON"},
        {"TLS=OFF\nTLS_SERVER_NAME=gw\n", "d.ini:7: TLS_SERVER_NAME needs TLS = ON"},
        {"TLS=ON\nTLS_CA_FILE=\n", "d.ini:7: TLS_CA_FILE must not be empty"},
        {"TLS=ON\nTLS_SERVER_NAME=\n", "d.ini:7: TLS_SERVER_NAME must not be empty"},
        {"TLS=ON\nTLS_SERVER_NAME=gw example\n",
         "d.ini:7: TLS_SERVER_NAME must be a host name or address of at most 253 bytes without blanks"},
        {"TLS=ON\nTLS_SERVER_NAME=" + std::string(254, 'g') + "\n",
         "d.ini:7: TLS_SERVER_NAME must be a host name or address of at most 253 bytes without blanks"},
        {"TLS=ON\nTLS_VERIFY=0\n", "d.ini:7: unknown key TLS_VERIFY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        // Made anew for each case, so no setting of an earlier case can hide or cause a fault.
        Destination d;
        const Status s = destination(std::string(kRegistered) + c.keys, d);
        EXPECT_FALSE(s);
        EXPECT_EQ(s.message(), c.error);
        EXPECT_EQ(s.key(), "NYM_ERROR_CONFIG");
    }
}

TEST(TlsKeys, CallersTakeThemWithTheDestination) {
    const std::string dir = scratch_dir("net_tls_keys");
    write_file(dir + "/zolnym.ini", std::string(kRegistered) + "TLS=ON\n");
    // The 1 replaces a value already in the environment; otherwise a NYM_INI set outside would be
    // used and section D might not be found.
    setenv("NYM_INI", (dir + "/zolnym.ini").c_str(), 1);
    ConnectionOptions o{};
    o.mode = NYM_MODE_DESTINATION;
    const ConnectionSubrecord2 sub2{"D", nullptr};
    ClientTarget t;
    ASSERT_TRUE(resolve_client_target(o, &sub2, nullptr, t));
    EXPECT_TRUE(t.tls.enabled);
    EXPECT_EQ(t.destination, "D");
    // A gateway named in full without a destination goes plain.
    const ConnectionSubrecord2 unnamed{"PROG", nullptr};
    const ConnectionSubrecord4 gateway{nullptr, "gw", "4000", 0};
    // t is used again while it still holds TLS and the name D from the first call, so the checks
    // below also show that resolving clears both.
    ASSERT_TRUE(resolve_client_target(o, &unnamed, &gateway, t));
    EXPECT_FALSE(t.tls.enabled);
    EXPECT_TRUE(t.destination.empty());
}

TEST(TlsKeys, ALibraryWithoutTlsRefusesTlsOn) {
    // With TLS built in, the refusal tested here does not apply, and connect_gateway would go on
    // to try the connection.
    if (tls_built_in()) GTEST_SKIP() << "this build has TLS (NYM_TLS); the 32-bit build runs this test";
    GatewayEndpoint e;
    e.host = "127.0.0.1";
    // The endpoint is complete apart from TLS support, so a missing host or port can't be the
    // reason for the refusal.
    e.port = 1;
    e.destination = "D";
    e.tls.enabled = true;
    FrameStream stream;
    // Refused before anything is connected.
    const Status s = connect_gateway(e, stream);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.key(), "NYM_ERROR_NOT_SUPPORTED");
    // The message names the destination from the endpoint, which tells the user which ini section
    // to change.
    EXPECT_EQ(s.message(), "destination D has TLS = ON, but this library was built without TLS");
    EXPECT_FALSE(stream.is_open());
}

}  // namespace
}  // namespace nym::net
