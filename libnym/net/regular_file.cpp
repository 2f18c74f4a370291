#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nym::net {

RegularFile::RegularFile(RegularFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_number_(other.error_number_),
      not_regular_(other.not_regular_) {}

RegularFile &RegularFile::operator=(RegularFile &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        error_number_ = other.error_number_;
        not_regular_ = other.not_regular_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::reason() const {
    if (not_regular_) return kNotRegularFile;
    return error_number_ != 0 ? std::strerror(error_number_) : std::string();
}

RegularFile open_regular_file(const std::string &path) {
    RegularFile file;
    // O_NONBLOCK: a FIFO opens at once without a writer; O_NOCTTY: a
    // terminal named here does not become the program's.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.error_number_ = errno;
        return file;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        file.error_number_ = errno;
        ::close(fd);
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.not_regular_ = true;
        ::close(fd);
        return file;
    }
    // O_NONBLOCK may stay: reads of a regular file do not wait.
    file.fd_ = fd;
    return file;
}

std::string regular_file_fault(const std::string &path) {
    return open_regular_file(path).reason();
}

}  // namespace nym::net
