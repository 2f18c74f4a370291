// Password hashes of the users file: libsodium's crypto_pwhash_str format
// (Argon2, salted, its parameters inside the text). Verifying is slow on
// purpose; the gateway does it on a worker thread, never on the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace nym::gw {

// Longest password the gateway hashes or checks.
inline constexpr std::size_t kMaxPasswordBytes = 255;
// Most memory (KiB) and passes a stored hash may ask for, so that a users
// file line cannot make one check take gigabytes or minutes.
inline constexpr std::uint64_t kMaxHashMemoryKiB = 1024 * 1024;
inline constexpr std::uint64_t kMaxHashPasses = 16;

// Starts libsodium once; false when it cannot be started.
bool start_password_hashing();

// Whether text has the form of a hash this gateway can verify within the
// limits above (algorithm, parameters, length).
bool is_usable_password_hash(std::string_view text);

// A new hash of password with the interactive limits; nullopt on failure.
std::optional<std::string> hash_password(std::string_view password);

// A hash of a random password, made like hash_password's: an unknown
// client/user is checked against it, so that its refusal costs what a wrong
// password costs. Throws std::runtime_error when it cannot be made.
std::string make_dummy_hash();

// True when password matches the stored hash. Constant-time comparison.
bool verify_password(const std::string &hash, std::string_view password);

// nymgw --hash-password: reads one line from in (the password, without its
// line break), writes the hash and a line break to out. Returns the exit status.
int run_hash_password(std::FILE *in, std::FILE *out, std::FILE *err);

}  // namespace nym::gw
