// Reading and writing argument files on disk. Both take only regular files
// and never block on a FIFO or device. A written file is readable and
// writable by its owner only, since it may hold a password.
#pragma once

#include <string>
#include <string_view>

namespace nym {

// Reads the whole file (at most kMaxArgvFileBytes). Gives an empty text, or
// the reason of the failure.
std::string read_argv_file(const char *path, std::string &bytes);

// Creates or replaces the file with bytes, mode 0600, without following a
// symbolic link at path. Gives an empty text, or the reason of the failure.
std::string write_argv_file(const char *path, std::string_view bytes);

}  // namespace nym
