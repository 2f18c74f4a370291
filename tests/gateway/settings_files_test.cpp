// The gateway's settings and users file read through the library's bounded
// file reader: what nymgw says when a file cannot be opened or read, or is
// over its size limit.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>

#include "config.h"
#include "paths.h"
#include "users.h"

namespace nym::gw {
namespace {

// Writes files of chosen sizes into scratch folders and checks what load_config and load_users
// make of them. Both return a variant with either the loaded value or an error text. error_of
// flattens that to a string, so results of both types fit in one table and a failed assertion can
// print the cause.
template <class Result>
std::string error_of(const Result &result) {
    const auto *error = std::get_if<std::string>(&result);
    return error ? *error : "no error";
}

TEST(GatewayFiles, ReadingFaultsNameTheFileAndWhatItIsFor) {
    const std::string dir = scratch_dir("gateway_files");
    const auto write = [&](const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the path is returned. Binary mode keeps the size exact.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    };
    // One byte over the limit, and nothing but empty lines, so that size is the only fault. The
    // expected messages spell the limits out and must change along with the constants.
    const std::string big_config = write("big.ini", std::string(kMaxConfigFileBytes + 1, '\n'));
    const std::string big_users = write("big.users", std::string(kMaxUsersFileBytes + 1, '\n'));
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {error_of(load_config(big_config)), big_config + ": configuration file larger than 65536 bytes"},
        {error_of(load_users(big_users)), big_users + ": users file larger than 4194304 bytes"},
        // A folder is opened but not read: it is no regular file.
        {error_of(load_config(dir)), dir + ": the configuration file is not a regular file"},
        {error_of(load_users(dir)), dir + ": the users file is not a regular file"},
        {error_of(load_users(dir + "/none")), dir + "/none: cannot open the users file"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(GatewayFiles, FilesAtTheirLimitAreRead) {
    const std::string dir = scratch_dir("gateway_files_ok");
    std::string config = "[gateway]\r\nmax_connections = 7\r\n";
    // Pads with empty lines to exactly the limit, which is still accepted; one byte more is the
    // fault tested above.
    config.resize(kMaxConfigFileBytes, '\n');
    const std::string path = dir + "/gw.ini";
    std::ofstream(path, std::ios::binary) << config;
    const auto result = load_config(path);
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(result)) << error_of(result);
    EXPECT_EQ(std::get<GatewayConfig>(result).max_connections, 7u);

    std::string users = "# nobody yet\n";
    // The padding forms a last line of spaces without a line end, which must not be taken for a
    // user.
    users.resize(kMaxUsersFileBytes, ' ');
    std::ofstream(dir + "/users", std::ios::binary) << users;
    const auto table = load_users(dir + "/users");
    ASSERT_TRUE(std::holds_alternative<UsersTable>(table)) << error_of(table);
    // A file without users is a valid, empty table and not an error.
    EXPECT_EQ(std::get<UsersTable>(table).size(), 0u);
}

}  // namespace
}  // namespace nym::gw
