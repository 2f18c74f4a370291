// nymgw reads a TLS link's records itself, one system call for as many as
// the socket holds: frames cut into records anywhere (a header over two
// records, a record that ends one frame and begins the next, a byte per
// record, pauses between them) are put together and passed on whole and in
// order, both ways.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "gateway_process.h"
#include "raw_client.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

std::unique_ptr<RawClient> tls_client(std::uint16_t port) {
    const auto &certs = test_certs();
    auto client = std::make_unique<RawClient>(port);
    EXPECT_EQ(client->start_tls({certs.ca(), {}, {}, {}}), "");
    return client;
}

// Sends bytes as records of the given sizes in turn (the last size repeats
// until all are sent); pause between records when asked.
void send_in_records(RawClient &client, const proto::Bytes &bytes, const std::vector<std::size_t> &sizes,
                     std::chrono::milliseconds pause = {}) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t size = std::min(sizes[std::min(i, sizes.size() - 1)], bytes.size() - at);
        client.send(proto::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

TEST(GatewayTlsRecords, FramesCutIntoRecordsAnywhereArePassedOnWhole) {
    const auto &certs = test_certs();
    GatewayProcess gateway("tls_cert_file = " + certs.cert("gateway") +
                           "\ntls_key_file = " + certs.key("gateway") + "\ntls = required\n");
    auto server = tls_client(gateway.port());
    const auto registered = server->register_program("RECORDS");
    ASSERT_TRUE(registered && registered->type == FrameType::registered);
    auto caller = tls_client(gateway.port());
    const auto opened = caller->open_program("RECORDS");
    ASSERT_TRUE(opened && opened->type == FrameType::opened);
    const auto session = server->read_frame();
    ASSERT_TRUE(session && session->type == FrameType::session);

    constexpr std::uint32_t kWidth = 50, kLines = 700;  // more than two full records of table data
    std::string lines;
    for (std::uint32_t i = 0; i < kLines; ++i)
        lines += std::string(kWidth - 1, static_cast<char>('a' + i % 26)) + "\n";
    proto::Bytes calling = call("Z_COPY", {{"NAME", 0, "value"}}, {{"LINES", 0, kWidth, kLines}});
    const proto::Bytes data = table_data(0, lines);
    const proto::Bytes end = empty(FrameType::call_end);
    const std::size_t call_size = calling.size();
    calling.insert(calling.end(), data.begin(), data.end());
    calling.insert(calling.end(), end.begin(), end.end());
    proto::Bytes answer = reply();
    const proto::Bytes answer_end = reply_end(proto::Outcome::ok);
    answer.insert(answer.end(), answer_end.begin(), answer_end.end());

    struct Case {
        const char *what;
        std::vector<std::size_t> caller_records;  // sizes of the call's records
        std::vector<std::size_t> server_records;  // sizes of the reply's records
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {
        // The header of the CALL over two records, then one record that
        // ends the CALL and begins TABLE_DATA, then whole records.
        {"header split, frames across records",
         {5, call_size - 5 + 20, 16384},
         {7, 16384},
         std::chrono::milliseconds(0)},
        {"a byte per record for the headers, with pauses",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 16384},
         {1},
         std::chrono::milliseconds(2)},
        {"everything in the largest records", {16384}, {16384}, std::chrono::milliseconds(0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::thread sending([&] { send_in_records(*caller, calling, c.caller_records, c.pause); });
        const auto got_call = server->read_frame();
        ASSERT_TRUE(got_call && got_call->type == FrameType::call);
        const auto got_data = server->read_frame();
        ASSERT_TRUE(got_data && got_data->type == FrameType::table_data);
        ASSERT_EQ(got_data->payload.size(), 4 + lines.size());
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), got_data->payload.begin() + 4,
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
        const auto got_end = server->read_frame();
        ASSERT_TRUE(got_end && got_end->type == FrameType::call_end);
        sending.join();
        send_in_records(*server, answer, c.server_records, c.pause);
        const auto got_reply = caller->read_frame();
        ASSERT_TRUE(got_reply && got_reply->type == FrameType::reply);
        const auto got_reply_end = caller->read_frame();
        ASSERT_TRUE(got_reply_end && got_reply_end->type == FrameType::reply_end);
    }
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

// A server that does not read for a while: the gateway's writes to it
// fill its socket and wait for room in the middle of a record, then go on
// where they stopped once it reads; every byte arrives, in order.
TEST(GatewayTlsRecords, WritesThatWaitForRoomGoOnWhereTheyStopped) {
    const auto &certs = test_certs();
    GatewayProcess gateway("tls_cert_file = " + certs.cert("gateway") +
                           "\ntls_key_file = " + certs.key("gateway") + "\ntls = required\n");
    auto server = tls_client(gateway.port());
    const auto registered = server->register_program("SLOWREADER");
    ASSERT_TRUE(registered && registered->type == FrameType::registered);
    auto caller = tls_client(gateway.port());
    const auto opened = caller->open_program("SLOWREADER");
    ASSERT_TRUE(opened && opened->type == FrameType::opened);
    const auto session = server->read_frame();
    ASSERT_TRUE(session && session->type == FrameType::session);

    constexpr std::uint32_t kWidth = 64, kLinesPerChunk = 4096, kChunks = 24;  // 6 MiB of lines
    const auto chunk_of = [](std::uint32_t n) {
        std::string bytes(kWidth * kLinesPerChunk, static_cast<char>('A' + n % 26));
        for (std::size_t at = kWidth - 1; at < bytes.size(); at += kWidth) bytes[at] = '\n';
        return bytes;
    };
    std::thread sending([&] {
        caller->send(call("Z_COPY", {}, {{"LINES", 0, kWidth, kLinesPerChunk * kChunks}}));
        for (std::uint32_t n = 0; n < kChunks; ++n)
            send_in_records(*caller, table_data(0, chunk_of(n)), {16384});
        caller->send(empty(FrameType::call_end));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto got_call = server->read_frame();
    ASSERT_TRUE(got_call && got_call->type == FrameType::call);
    for (std::uint32_t n = 0; n < kChunks; ++n) {
        SCOPED_TRACE(n);
        const auto got = server->read_frame();
        ASSERT_TRUE(got && got->type == FrameType::table_data);
        const std::string expected = chunk_of(n);
        ASSERT_EQ(got->payload.size(), 4 + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got->payload.begin() + 4,
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    }
    const auto got_end = server->read_frame();
    ASSERT_TRUE(got_end && got_end->type == FrameType::call_end);
    sending.join();
    server->send(reply());
    server->send(reply_end(proto::Outcome::ok));
    const auto got_reply = caller->read_frame();
    ASSERT_TRUE(got_reply && got_reply->type == FrameType::reply);
    const auto got_reply_end = caller->read_frame();
    ASSERT_TRUE(got_reply_end && got_reply_end->type == FrameType::reply_end);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace nym::gw::test
