// What the socket calls under one TLS session saw (tls_bio.h), in a header
// that needs none of OpenSSL's, so that the library's TLS classes can hold
// it where OpenSSL is not loaded.
#pragma once

namespace nym::tls {

// The end of the stream, the errno of a failure, and whether a read found
// the socket emptied (it brought less than asked, or nothing yet), so that
// the owner knows when to wait for it to become readable.
struct SocketState {
    int fd = -1;
    bool eof = false;
    int error = 0;
    bool wait = false;     // the read in progress may wait for bytes
    bool emptied = false;  // a read of this call found the socket emptied
};

}  // namespace nym::tls
