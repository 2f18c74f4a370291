// The users file parser and the password hashes it holds.
#include "users.h"

#include <gtest/gtest.h>

#include <variant>

#include "password.h"

namespace nym::gw {
namespace {

// Hashes one password for the whole suite and shares it, so tests read hash_ and must leave it
// unchanged.
class UsersFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Hashing has to be started before hash_password is called. If this assertion fails, setup
        // returns at once and hash_ stays null.
        ASSERT_TRUE(start_password_hashing());
        hash_ = new std::string(*hash_password("s3cret"));
    }
    // Deleting a null pointer does nothing, so this also holds when setup stopped early.
    static void TearDownTestSuite() { delete hash_; }
    static std::string *hash_;
};
std::string *UsersFile::hash_ = nullptr;

TEST_F(UsersFile, FindsUsersAndChecksPasswords) {
    // The text mixes a comment, a blank line, a CRLF ending, leading and trailing blanks and a tab
    // between fields. Two entries must come out of it.
    const std::string text =
        "# client user hash\n\n000 ADMIN " + *hash_ + "\r\n  100\tOPS   " + *hash_ + "  \n";
    auto result = parse_users(text, "users");
    ASSERT_TRUE(std::holds_alternative<UsersTable>(result)) << std::get<std::string>(result);
    const auto &users = std::get<UsersTable>(result);
    EXPECT_EQ(users.size(), 2u);
    const std::string *hash = users.find_hash("000", "ADMIN");
    ASSERT_NE(hash, nullptr);
    EXPECT_TRUE(verify_password(*hash, "s3cret"));
    // The password is compared to its last byte, so one trailing space makes it a different one.
    EXPECT_FALSE(verify_password(*hash, "s3cret "));
    EXPECT_FALSE(verify_password(*hash, ""));
    EXPECT_NE(users.find_hash("100", "OPS"), nullptr);
    // A lookup needs the client and user of the same entry: 100 and ADMIN both occur in the file,
    // but not together.
    EXPECT_EQ(users.find_hash("100", "ADMIN"), nullptr);
    // User names are case-sensitive.
    EXPECT_EQ(users.find_hash("000", "admin"), nullptr);
}

TEST_F(UsersFile, ErrorsNameFileAndLine) {
    const std::string &h = *hash_;
    struct ErrorCase {
        std::string text;
        std::string expected;
    };
    const ErrorCase cases[] = {
        {"000 ADMIN\n", "users:1: expected CLIENT USER HASH"},
        {"\n000 ADMIN " + h + " extra\n", "users:2: expected CLIENT USER HASH"},
        {"000 ADMIN plaintext\n", "users:1: not a password hash"},
        {"000 ADMIN $argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHQ$aGFzaA\n", "users:1: not a password hash"},
        {"000 ADMIN $argon2id$v=19$m=65536,t=99,p=1$c2FsdHNhbHQ$aGFzaA\n", "users:1: not a password hash"},
        {"000 ADMIN $2y$10$abcdefghijklmnopqrstuv\n", "users:1: not a password hash"},
        {"000 " + std::string(65, 'U') + " " + h + "\n", "users:1: client and user must be 1 to 64"},
        {"000 ADMIN " + h + "\n000 ADMIN " + h + "\n", "users:2: user ADMIN of client 000 given twice"},
    };
    for (const auto &c : cases) {
        const auto result = parse_users(c.text, "users");
        const auto *error = std::get_if<std::string>(&result);
        ASSERT_NE(error, nullptr) << c.text;
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test: the message may go on after the expected text.
        EXPECT_EQ(error->rfind(c.expected, 0), 0u) << "got: " << *error;
    }
}

TEST_F(UsersFile, MissingFileIsAnError) {
    const auto result = load_users("/nonexistent/users");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "/nonexistent/users: cannot open the users file");
}

TEST_F(UsersFile, HashesAreSaltedAndBounded) {
    const auto again = hash_password("s3cret");
    ASSERT_TRUE(again);
    // The salt makes two hashes of one password differ, so hashes can't be compared as strings;
    // verify_password has to do it.
    EXPECT_NE(*again, *hash_);
    EXPECT_TRUE(is_usable_password_hash(*again));
    // One byte over the limit gives no hash at all, and the check below answers false for such a
    // password instead of trying it.
    EXPECT_FALSE(hash_password(std::string(kMaxPasswordBytes + 1, 'x')));
    EXPECT_FALSE(verify_password(*hash_, std::string(kMaxPasswordBytes + 1, 'x')));
}

TEST_F(UsersFile, HashPasswordCommandReadsOneLine) {
    struct CommandCase {
        std::string input;
        int status;
        std::string password;  // checked against the printed hash when status is 0
    };
    // The line end, LF or CRLF, is not part of the password, while inner spaces are. Input may end
    // without a newline, but an empty password fails with status 1.
    const CommandCase cases[] = {
        {"pw one\n", 0, "pw one"},
        {"crlf\r\n", 0, "crlf"},
        {"no newline", 0, "no newline"},
        {"\n", 1, ""},
        {"", 1, ""},
        {std::string(kMaxPasswordBytes + 1, 'x') + "\n", 1, ""},
    };
    for (const auto &c : cases) {
        std::FILE *in = std::tmpfile();
        std::FILE *out = std::tmpfile();
        std::FILE *err = std::tmpfile();
        std::fwrite(c.input.data(), 1, c.input.size(), in);
        // Back to the start, so that the command reads what was just written; a stream also needs
        // repositioning between writing and reading.
        std::rewind(in);
        EXPECT_EQ(run_hash_password(in, out, err), c.status) << c.input;
        std::rewind(out);
        char line[256] = {};
        const bool printed = std::fgets(line, sizeof line, out) != nullptr;
        if (c.status == 0) {
            ASSERT_TRUE(printed);
            std::string hash(line);
            // A final newline proves that the whole line fitted the buffer. It is then removed, as
            // it is not part of the hash.
            ASSERT_EQ(hash.back(), '\n');
            hash.pop_back();
            EXPECT_TRUE(verify_password(hash, c.password)) << c.input;
        } else {
            EXPECT_FALSE(printed);
            // The position in err is past 0 once something has been written there, so a failure
            // must explain itself and print no hash.
            EXPECT_GT(std::ftell(err), 0);
        }
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
    }
}

}  // namespace
}  // namespace nym::gw
