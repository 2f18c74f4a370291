// The fenced open of ZQEL_WRITE_FILE's target. The kernel resolves the name
// inside the base folder (openat2 with RESOLVE_IN_ROOT); where it cannot
// (no openat2, or a filter that refuses it), a walk does the same one
// component at a time. The file is opened without O_TRUNC and without
// blocking, checked to be a regular file of one name (no hard link), and
// only then emptied.
#include "base_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// The folders the walk is in below the base, one descriptor each. A FILE
// value of 256 bytes holds at most 128 folder names; deeper is refused
// with ENAMETOOLONG.
constexpr int kMaxWalkDepth = 256;
// fopen's mode for a new file; the umask is taken off by the kernel.
constexpr mode_t kNewFileMode = 0666;

void close_keeping_errno(int descriptor) {
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
}

int target_flags(int append) {
    return O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append == 1 ? O_APPEND : 0);
}

// -1 with ENOSYS (kernel without openat2) or EPERM (a seccomp filter that
// refuses it, or a file the kernel will not open for writing) sends the
// caller to the walk, which then gives the file's own error.
int open_by_kernel(int base, const char *name, int flags) {
    open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned>(flags);
    how.mode = kNewFileMode;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, base, name, &how, sizeof how));
}

bool is_dot(const char *component, std::size_t length) {
    return length == 1 && component[0] == '.';
}

bool is_dot_dot(const char *component, std::size_t length) {
    return length == 2 && component[0] == '.' && component[1] == '.';
}

// Opens the folder component (a null-terminated name) below at without
// following a symbolic link: a link gives ELOOP, anything but a folder
// ENOTDIR.
int open_folder(int at, const char *component) {
    const int folder = ::openat(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    struct stat status;
    if (::fstat(folder, &status) != 0) {
        close_keeping_errno(folder);
        return -1;
    }
    if (S_ISDIR(status.st_mode)) return folder;
    ::close(folder);
    errno = S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
    return -1;
}

// The walk: name split at '/', empty components and "." skipped, ".."
// going back to the folder walked through before (at the base it stays at
// the base), every other component but the last opened as a folder. The
// folders are those this walk opened, never the kernel's "..", so the walk
// cannot climb out of the base. The last component is opened with flags;
// a name that ends in '/', ".", or "..", names a folder: EISDIR.
int open_by_walk(int base, const char *name, int flags) {
    if (name[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int folders[kMaxWalkDepth];
    int depth = 0;
    int result = -1;
    int error = EISDIR;
    const char *cursor = name;
    for (;;) {
        while (*cursor == '/') ++cursor;
        if (*cursor == '\0') break;  // a folder is named: EISDIR
        const char *start = cursor;
        while (*cursor != '\0' && *cursor != '/') ++cursor;
        const std::size_t length = static_cast<std::size_t>(cursor - start);
        const bool last = *cursor == '\0';
        if (is_dot(start, length)) {
            if (last) break;
            continue;
        }
        if (is_dot_dot(start, length)) {
            if (depth > 0) ::close(folders[--depth]);
            if (last) break;
            continue;
        }
        if (length > NAME_MAX) {
            error = ENAMETOOLONG;
            break;
        }
        char component[NAME_MAX + 1];
        std::memcpy(component, start, length);
        component[length] = '\0';
        const int at = depth == 0 ? base : folders[depth - 1];
        if (last) {
            result = ::openat(at, component, flags, kNewFileMode);
            error = errno;
            break;
        }
        if (depth == kMaxWalkDepth) {
            error = ENAMETOOLONG;
            break;
        }
        const int folder = open_folder(at, component);
        if (folder < 0) {
            error = errno;
            break;
        }
        folders[depth++] = folder;
    }
    while (depth > 0) ::close(folders[--depth]);
    if (result < 0) errno = error;
    return result;
}

// A regular file of one name, emptied unless appending, made blocking
// again and put into a stream; anything else is closed untouched (a
// folder: EISDIR, other kinds: kNotRegularFileError, a file with more
// names, which may be outside the base: kTooManyLinksError).
std::FILE *stream_of_regular_file(int file, int append) {
    struct stat status;
    if (::fstat(file, &status) != 0) {
        close_keeping_errno(file);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(file);
        errno = S_ISDIR(status.st_mode) ? EISDIR : kNotRegularFileError;
        return nullptr;
    }
    if (status.st_nlink > 1) {
        ::close(file);
        errno = kTooManyLinksError;
        return nullptr;
    }
    if (append != 1 && ::ftruncate(file, 0) != 0) {
        close_keeping_errno(file);
        return nullptr;
    }
    const int flags = ::fcntl(file, F_GETFL);
    if (flags == -1 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close_keeping_errno(file);
        return nullptr;
    }
    std::FILE *stream = ::fdopen(file, append == 1 ? "ab" : "wb");
    if (stream == nullptr) close_keeping_errno(file);
    return stream;
}

}  // namespace

std::FILE *open_in_base_dir(const char *base, const char *name, int append, int resolver) {
    // Opened on every call: a base folder that is missing, or not a folder,
    // fails the call with its own error (an empty setting gives ENOENT).
    const int base_folder = ::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base_folder < 0) return nullptr;
    const int flags = target_flags(append);
    int file = -1;
    if (resolver == kResolveByKernel) {
        file = open_by_kernel(base_folder, name, flags);
        if (file < 0 && (errno == ENOSYS || errno == EPERM)) file = open_by_walk(base_folder, name, flags);
    } else {
        file = open_by_walk(base_folder, name, flags);
    }
    close_keeping_errno(base_folder);
    if (file < 0) return nullptr;
    return stream_of_regular_file(file, append);
}
