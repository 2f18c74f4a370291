// A small blocking client that speaks the wire protocol byte by byte, so
// that tests can send the gateway exactly what they mean, good or bad;
// plain, or inside TLS (OpenSSL) after start_tls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace nym::gw::test {

// How a client speaks TLS to the gateway.
struct TlsOptions {
    // The CA the gateway's certificate must chain to, for the name
    // "localhost"; empty: the gateway's certificate is not checked.
    std::string ca_file;
    // A client certificate and its key, both or neither.
    std::string cert_file;
    std::string key_file;
    // A session of an earlier connection to resume, if any.
    std::shared_ptr<ssl_session_st> resume;
    // The newest TLS version offered (e.g. TLS1_2_VERSION); 0: OpenSSL's.
    int max_version = 0;
};

struct Frame {
    proto::FrameType type{};
    proto::Bytes payload;

    proto::Refusal refusal() const;  // of REFUSED or ERROR
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    // Connects from a given local IPv4 address, e.g. 127.0.0.2, so that a
    // test can stand for peers on other addresses of the loopback network.
    RawClient(std::uint16_t port, const char *source_address);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // Runs a TLS handshake before anything else is sent; from then on the
    // preamble and frames travel inside TLS (send_without_waiting and
    // shut_write excepted). Empty on success, else OpenSSL's reason.
    std::string start_tls(const TlsOptions &options);
    // Why the last TLS read ended, if it failed (e.g. an alert).
    const std::string &tls_error() const { return tls_error_; }
    // The TLS session, to resume on another connection (after a read, so
    // that a TLS 1.3 ticket has come); whether this one was resumed.
    std::shared_ptr<ssl_session_st> tls_session() const;
    bool tls_resumed() const;
    // The TLS version agreed on (e.g. TLS1_3_VERSION); 0 without TLS.
    int tls_version() const;

    // One write (over TLS: one record, up to 16 KiB).
    void send(const proto::Bytes &bytes);
    void send(std::string_view bytes);
    // Sends what the socket takes without waiting; how many bytes that was.
    std::size_t send_without_waiting(const std::uint8_t *data, std::size_t size);
    // Whether the socket takes more bytes within milliseconds.
    bool writable_within(int milliseconds);
    // No more bytes from us (the gateway sees end of stream).
    void shut_write();
    // Ends the connection with a reset (SO_LINGER 0): the gateway's next
    // read or write fails instead of seeing the end of the stream.
    void reset();
    // Exactly size bytes, or fewer when the stream ends first.
    proto::Bytes read_bytes(std::size_t size);
    // The next frame; nullopt when the connection ends first.
    std::optional<Frame> read_frame();
    // True when the gateway closes the connection (frames before the end are
    // skipped); false if it stays open past the safety limit.
    bool wait_closed();

    // The feature bits of our preamble (default none).
    void set_features(std::uint16_t features) { features_ = features; }
    // Our preamble out, the gateway's in (checked); gives the gateway's
    // feature bits.
    std::uint16_t exchange_preambles();
    // Preamble, then REGISTER / OPEN / LOGON; the gateway's answer.
    std::optional<Frame> register_program(std::string_view program);
    std::optional<Frame> open_program(std::string_view program);
    std::optional<Frame> logon(std::string_view client, std::string_view user, std::string_view password);

private:
    // Reads or writes some bytes, on the socket or inside TLS: the count,
    // 0 at the end of the stream, -1 on a failure (errno set).
    long receive_some(std::uint8_t *data, std::size_t size);
    long send_some(const std::uint8_t *data, std::size_t size);

    int fd_ = -1;
    ssl_ctx_st *tls_context_ = nullptr;
    ssl_st *tls_ = nullptr;
    std::string tls_error_;
    std::uint16_t features_ = 0;
};

// Frames of the wire protocol, ready to send.
proto::Bytes empty(proto::FrameType type);
proto::Bytes call(std::string_view function, std::vector<proto::Parameter> parameters = {},
                  std::vector<proto::TableHeader> tables = {});
proto::Bytes table_data(std::uint32_t index, std::string_view bytes);
proto::Bytes reply(std::vector<proto::TableHeader> tables = {});
proto::Bytes reply_end(proto::Outcome outcome, std::string_view key = {}, std::string_view message = {});
proto::Bytes header(std::uint32_t length, std::uint8_t type, std::uint8_t flags = 0);
std::string preamble(std::uint16_t version = proto::kVersion, std::uint16_t features = 0);

}  // namespace nym::gw::test
