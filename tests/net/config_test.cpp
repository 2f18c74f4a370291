#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ini.h"
#include "protocol.h"

namespace nym::net {
namespace {

TEST(Ini, ParsesSectionsKeysCommentsAndLineEnds) {
    // CRLF and LF endings are mixed, blanks surround a header, keys and values, and the last line
    // has no line end at all.
    const std::string text =
        "; comment\r\n# another\n\n[filer]\r\n  type = R \nProgram_Id=host.nymfiler\n"
        "GATEWAY_HOST=gw\n[SYS-A.1]\nHOST=h\nEMPTY=\nVALUE = a = b ";
    IniFile f;
    std::string error;
    ASSERT_TRUE(parse_ini(text, "x.ini", f, error)) << error;
    ASSERT_EQ(f.sections.size(), 2u);
    // Section and key names are found whatever their case: the text has [filer] and Program_Id,
    // the lookups use FILER and program_id.
    const IniSection *filer = f.find("FILER");
    ASSERT_NE(filer, nullptr);
    EXPECT_EQ(filer->line, 4);
    EXPECT_EQ(filer->find("TYPE")->value, "R");
    EXPECT_EQ(filer->find("program_id")->value, "host.nymfiler");
    const IniSection *sys = f.find("sys-a.1");
    ASSERT_NE(sys, nullptr);
    // A key with nothing after the equals sign is present with an empty value, so find still gives
    // an entry.
    EXPECT_EQ(sys->find("EMPTY")->value, "");
    // The line is split at its first equals sign, and later ones belong to the value.
    EXPECT_EQ(sys->find("VALUE")->value, "a = b");
    EXPECT_EQ(sys->find("VALUE")->line, 11);
}

TEST(Ini, SyntaxErrorsNameFileAndLine) {
    struct Case {
        std::string text;
        const char *error;
    };
    // The NUL row gives its length, 10, because a plain literal would end at the NUL. The long
    // line passes the limit by the two bytes of "K=". The oversized file is refused as a whole, so
    // its message has no line number.
    const Case cases[] = {
        {"KEY=1\n", "z.ini:1: key outside a section"},
        {"[A]\nno equals sign\n", "z.ini:2: expected KEY=value, [SECTION] or a comment"},
        {"[A\n", "z.ini:1: section header without ']'"},
        {"[]\n", "z.ini:1: bad section name"},
        {"[A B]\n", "z.ini:1: bad section name"},
        {"[A]\n[a]\n", "z.ini:2: section given twice"},
        {"[A]\nK=1\nk=2\n", "z.ini:3: key given twice in this section"},
        {"[A]\n=1\n", "z.ini:2: bad key"},
        {"[A]\nK-Y=1\n", "z.ini:2: bad key"},
        {std::string("[A]\nK=a\0b\n", 10), "z.ini:2: NUL byte in line"},
        {"[A]\n\nK=" + std::string(kMaxIniLineBytes, 'v') + "\n", "z.ini:3: line too long"},
        {std::string(kMaxIniFileBytes + 1, '\n'), "z.ini: file too large"},
    };
    for (const Case &c : cases) {
        IniFile f;
        std::string error;
        EXPECT_FALSE(parse_ini(c.text, "z.ini", f, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(Destinations, RegisteredAndLogonWithTheirKeys) {
    const std::string text =
        "[R1]\nTYPE=R\nPROGRAM_ID=p\nGATEWAY_HOST=gw\nGATEWAY_SERVICE=zolgw03\nTRACE=1\nCONNECT_TIMEOUT_MS="
        "250\nCOMPRESSION=zstd\n"
        "[A1]\nTYPE=A\nHOST=app\nSYSTEM_NUMBER=07\n"
        "[A2]\nTYPE=A\nHOST=app\nSYSTEM_NUMBER=07\nGATEWAY_SERVICE=4000\n";
    IniFile f;
    std::string error;
    ASSERT_TRUE(parse_ini(text, "d.ini", f, error)) << error;
    // One object is filled three times on purpose: after R1 has set zstd and 250 ms, A1 must show
    // the defaults again, so destination_from_section has to reset what a section leaves out.
    Destination d;
    ASSERT_TRUE(destination_from_section(f, *f.find("R1"), d));
    EXPECT_EQ(d.type, DestinationType::registered);
    EXPECT_EQ(d.program_id, "p");
    EXPECT_EQ(d.host, "gw");
    EXPECT_EQ(d.service, "zolgw03");
    EXPECT_TRUE(d.trace);
    EXPECT_EQ(d.connect_timeout_ms, 250);
    EXPECT_EQ(d.compression, nym::proto::kCodecZstd);
    ASSERT_TRUE(destination_from_section(f, *f.find("A1"), d));
    EXPECT_EQ(d.compression, 0);
    EXPECT_EQ(d.type, DestinationType::logon);
    EXPECT_EQ(d.host, "app");
    // A system number is turned into a service name here, 07 into zolgw07, and becomes a port
    // later.
    EXPECT_EQ(d.service, "zolgw07");
    EXPECT_EQ(d.connect_timeout_ms, kDefaultConnectTimeoutMs);
    ASSERT_TRUE(destination_from_section(f, *f.find("A2"), d));
    // An explicit GATEWAY_SERVICE wins over the name made from SYSTEM_NUMBER.
    EXPECT_EQ(d.service, "4000");
}

TEST(Destinations, FaultsNameFileAndLine) {
    struct Case {
        std::string section;
        const char *error;
    };
    const Case cases[] = {
        {"[D]\nPROGRAM_ID=p\n", "d.ini:1: destination D has no TYPE"},
        {"[D]\nTYPE=X\n", "d.ini:2: TYPE must be R or A"},
        {"[D]\nTYPE=R\nPROGRAM_ID=p\nGATEWAY_HOST=gw\n", "d.ini:1: destination D has no GATEWAY_SERVICE"},
        {"[D]\nTYPE=R\nPROGRAM_ID=\nGATEWAY_HOST=gw\nGATEWAY_SERVICE=1\n",
         "d.ini:1: destination D has no PROGRAM_ID"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=7\n", "d.ini:4: SYSTEM_NUMBER must be two digits"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nPROGAM_ID=x\n", "d.ini:5: unknown key PROGAM_ID"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nTRACE=yes\n", "d.ini:5: TRACE must be a number from 0 to 1"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nCONNECT_TIMEOUT_MS=0\n",
         "d.ini:5: CONNECT_TIMEOUT_MS must be a number from 1 to 3600000"},
        {"[D]\nTYPE=R\nPROGRAM_ID=p\nGATEWAY_HOST=gw\nGATEWAY_SERVICE=1\nCOMPRESSION=gzip\n",
         "d.ini:6: COMPRESSION must be off, lz4 or zstd"},
        {"[D]\nTYPE=R\nPROGRAM_ID=p\nGATEWAY_HOST=gw\nGATEWAY_SERVICE=1\nCOMPRESSION=\n",
         "d.ini:6: COMPRESSION must be off, lz4 or zstd"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nMAX_TABLE_BYTES=0\n",
         "d.ini:5: MAX_TABLE_BYTES must be a number of bytes from 1 to 4611686018427387904"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nMAX_TABLE_BYTES=4611686018427387905\n",
         "d.ini:5: MAX_TABLE_BYTES must be a number of bytes from 1 to 4611686018427387904"},
        {"[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nMAX_TABLE_BYTES=64M\n",
         "d.ini:5: MAX_TABLE_BYTES must be a number of bytes from 1 to 4611686018427387904"},
    };
    for (const Case &c : cases) {
        IniFile f;
        std::string error;
        ASSERT_TRUE(parse_ini(c.section, "d.ini", f, error)) << error;
        Destination d;
        const Status s = destination_from_section(f, f.sections.at(0), d);
        EXPECT_FALSE(s);
        EXPECT_EQ(s.message(), c.error);
        EXPECT_EQ(s.key(), "NYM_ERROR_CONFIG");
    }
}

// MAX_TABLE_BYTES: by default the smaller of 4 GiB and half the memory,
// else the destination's (past 32 bits on every target), and
// NYM_MAX_TABLE_BYTES over both.
TEST(Destinations, TableLimitFromDefaultSectionAndEnvironment) {
    const std::uint64_t memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                 static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(default_max_table_bytes(), std::min<std::uint64_t>(std::uint64_t{4} << 30, memory / 2));
    IniFile f;
    std::string error;
    ASSERT_TRUE(
        parse_ini("[D]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\nMAX_TABLE_BYTES=17179869184\n"
                  "[E]\nTYPE=A\nHOST=h\nSYSTEM_NUMBER=07\n",
                  "d.ini", f, error))
        << error;
    Destination d;
    ASSERT_TRUE(destination_from_section(f, *f.find("E"), d));
    EXPECT_EQ(d.max_table_bytes, default_max_table_bytes());
    ASSERT_TRUE(destination_from_section(f, *f.find("D"), d));
    EXPECT_EQ(d.max_table_bytes, std::uint64_t{16} << 30);
    GatewayEndpoint endpoint;
    take_endpoint(d, endpoint);
    EXPECT_EQ(endpoint.max_table_bytes, std::uint64_t{16} << 30);

    struct Case {
        const char *value;  // null: unset
        std::uint64_t result;
        const char *error;
    };
    const Case cases[] = {
        {nullptr, 7, nullptr},
        {"", 7, nullptr},
        {"1", 1, nullptr},
        {"8589934592", std::uint64_t{8} << 30, nullptr},
        {"0", 7,
         "environment variable NYM_MAX_TABLE_BYTES must be a number of bytes from 1 to "
         "4611686018427387904, not '0'"},
        {"1G\n", 7,
         "environment variable NYM_MAX_TABLE_BYTES must be a number of bytes from 1 to "
         "4611686018427387904, not '1G?'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value != nullptr) {
            ::setenv(kMaxTableBytesEnvironment, c.value, 1);
        } else {
            ::unsetenv(kMaxTableBytesEnvironment);
        }
        std::uint64_t value = 7;
        const Status s = table_bytes_from_environment(kMaxTableBytesEnvironment, value);
        EXPECT_EQ(value, c.result);
        EXPECT_EQ(s.ok(), c.error == nullptr);
        if (c.error != nullptr) {
            EXPECT_EQ(s.message(), c.error);
            EXPECT_EQ(s.key(), "NYM_ERROR_CONFIG");
        }
    }
    ::unsetenv(kMaxTableBytesEnvironment);
}

TEST(Services, PortsNamesAndSystemNumbers) {
    struct Case {
        const char *service;
        bool ok;
        std::uint16_t port;
    };
    // Numbers must lie from 1 to 65535 and have nothing after them. The zolgw form needs exactly
    // two digits, which are added to 48300: zolgw17 gives 48317.
    const Case cases[] = {
        {"48300", true, 48300},   {"1", true, 1},
        {"65535", true, 65535},   {"0", false, 0},
        {"65536", false, 0},      {"12ab", false, 0},
        {"zolgw00", true, 48300}, {"zolgw17", true, 48317},
        {"zolgw99", true, 48399}, {"zolgw1", false, 0},
        {"zolgw100", false, 0},   {"zolgwxx", false, 0},
        {"", false, 0},           {"no_such_service_here", false, 0},
    };
    for (const Case &c : cases) {
        std::uint16_t port = 0;
        const Status s = resolve_service(c.service, port);
        EXPECT_EQ(s.ok(), c.ok) << c.service;
        // The port is compared only after success; the 0 in failing rows is a filler.
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.service;
        }
    }
    // A name in the services database wins over the zolgw rule (when the
    // database has one at all: containers may lack /etc/services).
    std::uint16_t port = 0;
    if (resolve_service("ssh", port)) {
        EXPECT_EQ(port, 22);
    }
}

}  // namespace
}  // namespace nym::net
