// Opening a file that a program reads as configuration. Only a regular
// file is read, and opening it never waits: a FIFO opened for reading
// waits for a writer (for ever, when nobody writes), and a device may wait
// or do something on open. The file is opened without blocking and then
// examined through the descriptor that was opened, so that nothing can put
// another file in its place between the check and the reading.
#pragma once

#include <string>

namespace nym::net {

// The reason given for a file that is no regular file.
inline constexpr const char *kNotRegularFile = "not a regular file";

// A file opened for reading by open_regular_file; closed with the object.
class RegularFile {
public:
    RegularFile() = default;
    RegularFile(RegularFile &&other) noexcept;
    RegularFile &operator=(RegularFile &&other) noexcept;
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile();

    bool is_open() const { return fd_ >= 0; }
    // The descriptor, open for reading; -1 when the file could not be used.
    int fd() const { return fd_; }
    // Why not: kNotRegularFile, or the system's text for the failed open.
    std::string reason() const;
    bool not_regular() const { return not_regular_; }
    int error_number() const { return error_number_; }

private:
    friend RegularFile open_regular_file(const std::string &path);

    int fd_ = -1;
    int error_number_ = 0;
    bool not_regular_ = false;
};

// Opens path for reading if it is a regular file (a symbolic link is
// followed to it).
RegularFile open_regular_file(const std::string &path);

// Empty when path is a regular file that can be opened for reading, else
// why not. For files that another reader (OpenSSL) opens by name after
// this check.
std::string regular_file_fault(const std::string &path);

}  // namespace nym::net
