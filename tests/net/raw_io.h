// Blocking socket reads and writes for the tests' own protocol peers (the
// fake gateway, hand-written servers): whole buffers or nothing, and one
// frame at a time. Every loop ends at the first failed read or write; a
// peer that needs a deadline sets SO_RCVTIMEO/SO_SNDTIMEO on its socket.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace raw_io {

// Reads exactly size bytes; false at the end of the stream or on a failure.
inline bool read_exact(int fd, void *data, std::size_t size) {
    auto *p = static_cast<std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes all size bytes; false when the peer is gone (no SIGPIPE).
inline bool write_all(int fd, const void *data, std::size_t size) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool write_all(int fd, const nym::proto::Bytes &bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}

// Reads one frame's header and skips its payload; false at the end.
inline bool next_frame(int fd, nym::proto::FrameType &type) {
    std::uint8_t header[nym::proto::kHeaderSize];
    if (!read_exact(fd, header, sizeof header)) return false;
    const nym::proto::HeaderResult h = nym::proto::FrameDecoder().decode_header(header, sizeof header);
    if (h.state != nym::proto::DecodeState::complete) return false;
    nym::proto::Bytes payload(h.header.payload_size);
    type = h.header.type;
    return read_exact(fd, payload.data(), payload.size());
}

}  // namespace raw_io
