/*
 * Turns the text of a users file into a table from client and user to password hash, and looks
 * hashes up in it. The text goes line by line through apply_line, which either adds a user to the
 * table being built or returns an error text, so one bad line does not discard the users of
 * others. The file variants hand the content to the same check, and the parse and load functions
 * reduce its outcome to a table or one fault.
 */
#include "users.h"

#include <vector>

#include "password.h"
#include "text_parse.h"

namespace nym::gw {
namespace {

bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxUserNameLength) return false;
    // Accepts the bytes 0x21 to 0x7e, so blanks, control characters, DEL and every byte of a
    // non-ASCII UTF-8 character are refused.
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The fields are views into the caller's text and must not outlive it. Trimming in each round
// makes a run of blanks count as one separator: "A  B" gives "A" and "B", with no empty field
// between.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        line = trim(line);
        if (line.empty()) return fields;
        const auto end = line.find_first_of(" \t");
        fields.push_back(line.substr(0, end));
        // The last field has no blank after it; going on would call substr with npos, which
        // throws.
        if (end == std::string_view::npos) return fields;
        line = line.substr(end);
    }
}

// Adds the user of one line; returns an error text, empty when all is well.
std::string apply_line(UsersTable &users, std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return {};
    const auto fields = split_blanks(line);
    // A '#' after the fields does not start a comment: "A B HASH # note" has five fields and is
    // refused.
    if (fields.size() != 3) return "expected CLIENT USER HASH";
    if (!is_valid_name(fields[0]) || !is_valid_name(fields[1]))
        return "client and user must be 1 to " + std::to_string(kMaxUserNameLength) + " visible characters";
    if (!is_usable_password_hash(fields[2]))
        return "not a password hash made by nymgw --hash-password (or its limits are too high)";
    // Tested before the add, so in a full table even a repeated pair gets this message and not the
    // one about duplicates.
    if (users.size() >= kMaxUsers) return "more than " + std::to_string(kMaxUsers) + " users";
    if (!users.add(std::string(fields[0]), std::string(fields[1]), std::string(fields[2])))
        return "user " + std::string(fields[1]) + " of client " + std::string(fields[0]) + " given twice";
    return {};
}

}  // namespace

const std::string *UsersTable::find_hash(std::string_view client, std::string_view user) const {
    // The key holds owned strings, so both names are copied for the lookup. The pointer given back
    // leads into the map and stays valid while the entry exists; adding other users does not move
    // it.
    const auto found = hashes_.find(std::make_pair(std::string(client), std::string(user)));
    return found == hashes_.end() ? nullptr : &found->second;
}

bool UsersTable::add(std::string client, std::string user, std::string hash) {
    // An emplace on an existing key changes nothing, so the first hash of a pair is kept.
    return hashes_.emplace(std::make_pair(std::move(client), std::move(user)), std::move(hash)).second;
}

Checked<UsersTable> check_users(std::string_view text, std::string_view file_name) {
    Checked<UsersTable> checked;
    // The lambda fills checked.value while the faults are being collected, so both parts of the
    // result come from one pass.
    checked.errors = faults_of_each_line(
        text, file_name, [&](std::string_view line, int) { return apply_line(checked.value, line); });
    return checked;
}

Checked<UsersTable> check_users_file(const std::string &path) {
    return check_small_file<UsersTable>(path, kMaxUsersFileBytes, "users file", check_users);
}

UsersResult parse_users(std::string_view text, std::string_view file_name) {
    return first_fault_or_value<UsersResult>(check_users(text, file_name));
}

UsersResult load_users(const std::string &path) {
    return first_fault_or_value<UsersResult>(check_users_file(path));
}

}  // namespace nym::gw
