// A small blocking client that speaks the wire protocol byte by byte, so
// that tests can send the gateway exactly what they mean, good or bad.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"

namespace nym::gw::test {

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

    void send(const proto::Bytes &bytes);
    void send(std::string_view bytes);
    // Sends what the socket takes without waiting; how many bytes that was.
    std::size_t send_without_waiting(const std::uint8_t *data, std::size_t size);
    // Whether the socket takes more bytes within milliseconds.
    bool writable_within(int milliseconds);
    // No more bytes from us (the gateway sees end of stream).
    void shut_write();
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
    int fd_ = -1;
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
