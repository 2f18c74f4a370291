/*
 * Makes and checks Argon2 password hashes with libsodium, and runs the command that hashes one
 * line of input. Stored hashes are screened for form and cost before libsodium works on them, and
 * new ones share a single hashing function. Call start_password_hashing() before the rest, since
 * libsodium has to be initialised first.
 */
#include "password.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "text_parse.h"

namespace nym::gw {
namespace {

// "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>": the fields after the algorithm.
std::optional<std::uint64_t> hash_parameter(std::string_view parameters, std::string_view name) {
    for (const auto &item : split_list(parameters)) {
        // The item must have something after '=': "t=2" hands on "2", while "t=" is passed over.
        if (item.size() > name.size() + 1 && item.compare(0, name.size(), name) == 0 &&
            item[name.size()] == '=')
            return parse_number(std::string_view(item).substr(name.size() + 1), 1, UINT32_MAX);
    }
    return std::nullopt;
}

}  // namespace

bool start_password_hashing() {
    // sodium_init() returns 1 when it has already run, which is success too; only -1 is a failure.
    return sodium_init() >= 0;
}

bool is_usable_password_hash(std::string_view text) {
    // crypto_pwhash_STRBYTES counts the terminating NUL, so a text of that length is already too
    // long.
    if (text.size() >= crypto_pwhash_STRBYTES) return false;
    std::string_view rest;
    if (text.starts_with("$argon2id$v=19$"))
        rest = text.substr(15);
    else if (text.starts_with("$argon2i$v=19$"))
        rest = text.substr(14);
    else
        return false;
    const auto end = rest.find('$');
    if (end == std::string_view::npos) return false;
    const auto memory = hash_parameter(rest.substr(0, end), "m");
    const auto passes = hash_parameter(rest.substr(0, end), "t");
    // Both limits are inclusive: m=65536,t=2 passes, and m=1048577 or t=17 does not.
    return memory && passes && *memory <= kMaxHashMemoryKiB && *passes <= kMaxHashPasses;
}

std::optional<std::string> hash_password(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) return std::nullopt;
    char out[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    return std::string(out);
}

std::string make_dummy_hash() {
    // Nobody knows this password; it only gives the check its cost.
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    // Hex turns 32 random bytes into 64 characters plus a NUL. Raw bytes could contain a zero,
    // which would end the password early.
    char text[sizeof random * 2 + 1];
    sodium_bin2hex(text, sizeof text, random, sizeof random);
    auto hash = hash_password(text);
    // Wiped before the failure test, so the throw leaves neither copy behind.
    sodium_memzero(random, sizeof random);
    sodium_memzero(text, sizeof text);
    if (!hash) throw std::runtime_error("cannot make the hash for unknown users (out of memory?)");
    return std::move(*hash);
}

bool verify_password(const std::string &hash, std::string_view password) {
    // Checking the form first keeps the cost limits in force for every hash that reaches
    // libsodium.
    if (password.size() > kMaxPasswordBytes || !is_usable_password_hash(hash)) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

int run_hash_password(std::FILE *in, std::FILE *out, std::FILE *err) {
    // One byte more than the longest password, and room for "\r\n" and the terminator.
    char line[kMaxPasswordBytes + 4] = {};
    if (!std::fgets(line, sizeof line, in)) {
        std::fputs("nymgw: no password on standard input\n", err);
        return 1;
    }
    std::size_t length = std::strlen(line);
    const bool complete = length > 0 && line[length - 1] == '\n';
    // The buffer holds 258 characters, so no line break and no end of file means the line goes on.
    // A last line without a break is accepted.
    if (!complete && !std::feof(in)) {
        sodium_memzero(line, sizeof line);
        std::fprintf(err, "nymgw: password longer than %zu bytes\n", kMaxPasswordBytes);
        return 1;
    }
    if (complete) line[--length] = '\0';
    // "abc\r\n" shrinks from 5 to 4 and then to 3 characters.
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    if (length == 0 || length > kMaxPasswordBytes) {
        sodium_memzero(line, sizeof line);
        std::fprintf(err, "nymgw: the password must be 1 to %zu bytes\n", kMaxPasswordBytes);
        return 1;
    }
    const auto hash = hash_password(std::string_view(line, length));
    sodium_memzero(line, sizeof line);
    if (!hash) {
        std::fputs("nymgw: cannot hash the password (out of memory?)\n", err);
        return 1;
    }
    std::fprintf(out, "%s\n", hash->c_str());
    // A failed write may only show when the buffer is flushed, so the exit status waits for that.
    return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace nym::gw
