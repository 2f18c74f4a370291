/*
 * Parses the input as a users file and checks either the error text or the size of the table, then
 * looks up one fixed client and user so that the lookup also runs on the table.
 */
#include <string_view>
#include <variant>

#include "fuzz_targets.h"
#include "gateway_error_check.h"
#include "users.h"

int nym_fuzz_gateway_users(const std::uint8_t *data, std::size_t size) {
    static constexpr std::string_view kFileName = "fuzz/users";
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const nym::gw::UsersResult result = nym::gw::parse_users(text, kFileName);
    if (const auto *error = std::get_if<std::string>(&result)) {
        nym::fuzz::check_file_error(*error, kFileName);
        return 0;
    }
    const auto &users = std::get<nym::gw::UsersTable>(result);
    nym::fuzz::check(users.size() <= nym::gw::kMaxUsers, "no more users than the limit");
    (void)users.find_hash("client", "user");
    return 0;
}
