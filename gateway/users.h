// The users file: who may log on to the gateway's own functions. One user
// a line, "CLIENT USER HASH", separated by blanks; '#' starts a comment
// line. HASH is what `nymgw --hash-password` prints.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "text_parse.h"

namespace nym::gw {

// Longest client or user name, and the most users a file may hold.
inline constexpr std::size_t kMaxUserNameLength = 64;
inline constexpr std::size_t kMaxUsers = 10000;
inline constexpr std::size_t kMaxUsersFileBytes = 4 * 1024 * 1024;

class UsersTable {
public:
    // The stored hash of client/user, or null when there is no such user.
    const std::string *find_hash(std::string_view client, std::string_view user) const;
    std::size_t size() const { return hashes_.size(); }

    // False when the pair is already there.
    bool add(std::string client, std::string user, std::string hash);

private:
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> hashes_;
};

// Either the table or an error "FILE:LINE: reason".
using UsersResult = std::variant<UsersTable, std::string>;

// Every faulty line is reported; the users of the others are read.
Checked<UsersTable> check_users(std::string_view text, std::string_view file_name);
Checked<UsersTable> check_users_file(const std::string &path);
// As the two above, stopping at the first fault.
UsersResult parse_users(std::string_view text, std::string_view file_name);
UsersResult load_users(const std::string &path);

}  // namespace nym::gw
