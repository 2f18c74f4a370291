// Logon connections to the gateway's own functions, the server's function
// documentation read through the reserved function, and the trace file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "nym_network.h"

namespace {

std::string first_line(const std::string &text) {
    // Text without a line break comes back whole, because find then gives npos and substr takes
    // everything.
    return text.substr(0, text.find('\n'));
}

// Each input line is padded with spaces to the table width of 6 and written without line breaks,
// so three lines give 18 bytes. The bytes \xe9\xff are not valid UTF-8 and must pass through
// unchanged.
TEST(Logon, AcceptedLogonEchoesTableFromStdinToStdout) {
    NymNetwork net("logon-echo", GatewaySettings{.with_users = true, .busy_wait_ms = {}});
    std::vector<std::string> args = net.logon_args(NymNetwork::kPassword);
    args.insert(args.end(), {"-F", "NYM_ECHO", "-T", "LINES,6,r=-,w=-"});
    const ProcessResult r = net.call(args, "alpha\nbe\n\xe9\xff\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "alpha be    \xe9\xff    ");
    EXPECT_NE(net.gateway_log().find("logon of user alice of client 000"), std::string::npos);
}

// One logon that must fail. With with_users false the gateway gets no configuration file at all,
// as busy_wait_ms is empty too.
struct RefusedLogon {
    const char *name;
    bool with_users;
    const char *client;
    const char *user;
    const char *password;
};

class LogonRefused : public ::testing::TestWithParam<RefusedLogon> {};

TEST_P(LogonRefused, CallerGetsALogonErrorAndNoCallIsMade) {
    const RefusedLogon &c = GetParam();
    NymNetwork net(std::string("refused-") + c.name,
                   GatewaySettings{.with_users = c.with_users, .busy_wait_ms = {}});
    // Spelled out rather than taken from logon_args, which always sends the valid client and user.
    std::vector<std::string> args{"-3",       "-h",     "127.0.0.1", "-x",   std::to_string(net.port()),
                                  "-c",       c.client, "-u",        c.user, "-p",
                                  c.password, "-F",     "NYM_ECHO",  "-T",   "T,4,r=-,w=-"};
    const ProcessResult r = net.call(args, "x\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err), "NYM error : operation/code open") << r.err;
    EXPECT_NE(r.err.find("NYM_ERROR_LOGON"), std::string::npos) << r.err;
    // The refusal is logged with its reason, and never with the password.
    const std::string log = net.gateway_log();
    EXPECT_NE(log.find("refused logon"), std::string::npos) << log;
    // An empty password is left out because find("") matches at position 0 of any log, which would
    // fail the check.
    if (*c.password != '\0') {
        EXPECT_EQ(log.find(c.password), std::string::npos) << log;
    }
    // A logged built-in function would mean that NYM_ECHO ran in spite of the refusal.
    EXPECT_EQ(log.find("built-in function"), std::string::npos) << log;
}

// Each row departs from the accepted logon in a single point, so a refusal can only come from that
// point. The last row sends valid credentials to a gateway that has no users file.
const RefusedLogon kRefusedLogons[] = {
    {"wrong_password", true, "000", "alice", "not-the-Password-1"},
    {"unknown_user", true, "000", "mallory", NymNetwork::kPassword},
    {"wrong_client", true, "001", "alice", NymNetwork::kPassword},
    {"empty_password", true, "000", "alice", ""},
    {"no_users_file", false, "000", "alice", NymNetwork::kPassword},
};

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores and wants no duplicates. It also names the scratch directory of the case.
std::string refused_name(const ::testing::TestParamInfo<RefusedLogon> &case_info) {
    return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonRefused, ::testing::ValuesIn(kRefusedLogons), refused_name);

// Both servers register under the same program ID, so the list holds one line with the number 2,
// not two lines.
TEST(Logon, ListsRegisteredProgramsWithIdleServers) {
    NymNetwork net("logon-list", GatewaySettings{.with_users = true, .busy_wait_ms = {}});
    net.start_filer();
    net.start_filer();
    std::vector<std::string> args = net.logon_args(NymNetwork::kPassword);
    args.insert(args.end(), {"-F", "NYM_LIST_PROGRAMS", "-T", "PROGRAMS,84,w=-"});
    const ProcessResult r = net.call(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = net.program_id();
    // The line is the ID padded to 64 columns and two right-aligned numbers of 10 columns each,
    // which makes the 84 asked for in the -T option.
    expected.resize(64, ' ');
    expected += "         2         0";
    EXPECT_EQ(r.out, expected);
}

TEST(Documentation, WriteFileTextReadBackByteForByte) {
    // Checks the expected text itself first, so that a damaged copy fails here and not as a
    // difference in the server's answer.
    ASSERT_EQ(kExpectedWriteFileDocumentation.size(), 328u);
    NymNetwork net("docs");
    net.start_filer();
    // Width 1 puts each byte in a table line of its own. A wider table would pad its last line
    // with spaces, and the file would no longer match byte for byte. The relative name doc.txt
    // lands in the network's directory, where nymcall runs.
    const ProcessResult r = net.call({"-d", NymNetwork::kFilerDestination, "-F", "NYM_FUNCTION_DOCS", "-E",
                                      "FUNCTION=ZQEL_WRITE_FILE", "-T", "DOCUMENTATION,1,w=doc.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_or_empty(net.path("doc.txt")), kExpectedWriteFileDocumentation);
}

TEST(Documentation, FunctionListNamesEachTextLine) {
    NymNetwork net("docs-list");
    net.start_filer();
    // Wider than any line: each line is the name in 30 columns, then the text.
    const ProcessResult r =
        net.call({"-d", NymNetwork::kFilerDestination, "-F", "NYM_FUNCTION_DOCS", "-T", "FUNCTIONS,100,w=-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines arrive without separators, so their number is the size divided by the width: 1100
    // bytes are 11 lines.
    ASSERT_EQ(r.out.size() % 100, 0u);
    ASSERT_EQ(r.out.size() / 100, 11u) << r.out;
    // Builds the line as the server does: the 15 characters of the name filled up to 30, then the
    // text, then spaces up to the table width of 100.
    std::string first = "ZQEL_WRITE_FILE";
    first.resize(30, ' ');
    first += "allows binary files to be written or appended.";
    first.resize(100, ' ');
    EXPECT_EQ(r.out.substr(0, 100), first);
}

// The exception's name takes the place of the operation in the first line of the error block.
TEST(Documentation, UnknownFunctionIsASystemException) {
    NymNetwork net("docs-unknown");
    net.start_filer();
    const ProcessResult r = net.call({"-d", NymNetwork::kFilerDestination, "-F", "NYM_FUNCTION_DOCS", "-E",
                                      "FUNCTION=NOT_THERE", "-T", "DOCUMENTATION,1,w=-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(first_line(r.err), "NYM error : operation/code FUNCTION_NOT_FOUND") << r.err;
}

// Covers both ways a password gets in, by option and by environment, with one traced run for each.
TEST(Trace, PasswordNeverReachesTheTraceFile) {
    NymNetwork net("trace", GatewaySettings{.with_users = true, .busy_wait_ms = {}});
    net.start_filer();
    const std::string trace = net.path("dev_nym");
    // A logon with -p on the command line.
    std::vector<std::string> logon = net.logon_args(NymNetwork::kPassword);
    logon.insert(logon.end(), {"-t", "-F", "NYM_ECHO", "-T", "T,4,r=-,w=-"});
    ASSERT_EQ(net.call(logon, "abc\n").status, 0);
    const std::string logon_trace = file_or_empty(trace);
    // These two checks prove that a trace was written. A missing file reads as empty, and the
    // search for the password would then pass without testing anything.
    EXPECT_NE(logon_trace.find("NymOpen"), std::string::npos) << logon_trace;
    EXPECT_NE(logon_trace.find("NymCallReceive"), std::string::npos) << logon_trace;
    EXPECT_EQ(logon_trace.find(NymNetwork::kPassword), std::string::npos) << logon_trace;
    // A registered program with the default password from the environment.
    std::filesystem::remove(trace);
    // Differs from kPassword, so a match can only stem from the environment variable.
    const std::string env_password = "Env-Secret-93";
    ASSERT_EQ(net.call({"-t", "-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                        "FILE=" + net.path("t.dat"), "-T", "FILEDATA,80,r=-"},
                       "line\n", {{"NYM_PASSWORD", env_password}})
                  .status,
              0);
    const std::string call_trace = file_or_empty(trace);
    EXPECT_NE(call_trace.find("NymOpen"), std::string::npos) << call_trace;
    EXPECT_EQ(call_trace.find(env_password), std::string::npos) << call_trace;
}

}  // namespace
