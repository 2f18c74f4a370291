#include "argv_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "argv_file.h"

namespace nym {
namespace {

constexpr mode_t kArgvFileMode = 0600;

std::string system_reason(const char *what) {
    std::string reason(what);
    reason.append(": ");
    reason.append(std::strerror(errno));
    return reason;
}

// Closes fd on every path out of the functions below.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a full disk on NFS) is seen.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

std::string read_argv_file(const char *path, std::string &bytes) {
    bytes.clear();
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return system_reason("cannot open");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return system_reason("cannot examine");
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (static_cast<unsigned long long>(info.st_size) > kMaxArgvFileBytes) return "larger than the limit";
    // The file may grow while it is read: one byte over the limit shows it.
    bytes.resize(kMaxArgvFileBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_reason("cannot read");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (got > kMaxArgvFileBytes) return "larger than the limit";
    return {};
}

std::string write_argv_file(const char *path, std::string_view bytes) {
    // Not truncated at open: a path that turns out not to be a regular file
    // is left as it was.
    FileDescriptor fd(
        ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kArgvFileMode));
    if (fd.get() < 0) return system_reason("cannot create");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return system_reason("cannot examine");
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    // An existing file keeps its mode at open; narrow it before writing.
    if ((info.st_mode & 07777) != kArgvFileMode && ::fchmod(fd.get(), kArgvFileMode) != 0)
        return system_reason("cannot restrict access");
    if (::ftruncate(fd.get(), 0) != 0) return system_reason("cannot truncate");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_reason("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (!fd.close()) return system_reason("cannot close");
    return {};
}

}  // namespace nym
