// The fenced open of ZQEL_WRITE_FILE's target: with NYMFILER_BASE_DIR set,
// a file name is resolved as if the base folder were the root of the file
// system, and only a regular file is opened.
#pragma once

#include <cerrno>
#include <cstdio>

// The environment variable that names the base folder. Unset: names are
// opened as given, anywhere the server's user may write.
inline constexpr const char *kBaseDirVariable = "NYMFILER_BASE_DIR";

// How a name is resolved inside the base folder.
inline constexpr int kResolveByKernel = 0;  // openat2 with RESOLVE_IN_ROOT, the walk where it is missing
inline constexpr int kResolveByWalk = 1;    // the walk alone, one component at a time

// The error number for a name that resolves to something other than a
// regular file or a directory (a FIFO, a device, a socket).
inline constexpr int kNotRegularFileError = ENXIO;  // "No such device or address"
// The error number for a file with more than one name (hard links): one
// of the others may be outside the base folder.
inline constexpr int kTooManyLinksError = EMLINK;  // "Too many links"

// Opens name inside the folder base for binary writing ("wb"), or appending
// when append is 1 ("ab"): created with mode 0666 less the umask when
// missing, emptied in write mode. name is taken as if base were "/": a
// leading "/" and every ".." stop at base. A symbolic link as the last
// component is refused (ELOOP); one met on the way is resolved inside base
// by the kernel, and refused (ELOOP) by the walk. Only a regular file is
// opened, and only one with no other name (kTooManyLinksError): a hard
// link in base may be a file outside it. Opening never blocks. Gives the
// stream, or null with errno set.
std::FILE *open_in_base_dir(const char *base, const char *name, int append, int resolver);
