// nymgw as a process, driven by raw protocol clients on loopback: bad
// input, registration and pairing, relaying, busy and missing servers,
// failing peers, logon and the built-in functions, idle checks, limits.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "gateway_process.h"
#include "password.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;
using proto::Outcome;

std::string as_text(const proto::Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Accepts a missing frame as well, so that failure messages can use it when the connection ended
// without an answer.
std::string refusal_key(const std::optional<Frame> &got) {
    return got ? std::string(got->refusal().key) : "(no frame)";
}

std::string bytes_of(const proto::Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every test ends by stopping the gateway with SIGTERM, which must give exit 0.
class Gateway : public ::testing::Test {
protected:
    void start(std::string config = {}) { gateway_ = std::make_unique<GatewayProcess>(std::move(config)); }
    void TearDown() override {
        // Null if the test started no gateway, or stopped it itself and reset the pointer, as the
        // SIGINT test does.
        if (!gateway_) return;
        EXPECT_EQ(gateway_->stop(SIGTERM), 0);
        // 15 is the number of SIGTERM, the signal sent one line up.
        EXPECT_NE(gateway_->log().find("stopping on signal 15"), std::string::npos) << gateway_->log();
    }
    std::uint16_t port() const { return gateway_->port(); }

    // A server registered under program, checked.
    std::unique_ptr<RawClient> registered(std::string_view program) {
        // The checks here are EXPECT, because a gtest ASSERT returns without a value and so cannot
        // stand in a function that returns one. The client must be kept by the test: dropping the
        // pointer ends the connection and with it the registration.
        auto server = std::make_unique<RawClient>(port());
        const auto answer = server->register_program(program);
        EXPECT_TRUE(answer && answer->type == FrameType::registered) << refusal_key(answer);
        return server;
    }
    // A caller paired with a server of program, checked.
    std::unique_ptr<RawClient> opened(std::string_view program) {
        // Reads only the caller's OPENED. The SESSION frame for the paired server is still waiting
        // on that server's connection, so a test has to take it off before it looks for a CALL
        // there.
        auto caller = std::make_unique<RawClient>(port());
        const auto answer = caller->open_program(program);
        EXPECT_TRUE(answer && answer->type == FrameType::opened) << refusal_key(answer);
        return caller;
    }
    // Takes exactly one frame off the connection. The ASSERT leaves only this helper, so the test
    // itself goes on after a failure.
    static void expect_frame(RawClient &client, FrameType type) {
        const auto got = client.read_frame();
        ASSERT_TRUE(got) << "expected " << proto::frame_type_name(type) << ", connection ended";
        EXPECT_EQ(got->type, type) << "got " << proto::frame_type_name(got->type);
    }

    // Null until start() runs. The Logon fixture fills it directly, because it also has to hand
    // over a users file.
    std::unique_ptr<GatewayProcess> gateway_;
};

// ---- Malformed input ----------------------------------------------------

struct MalformedCase {
    const char *name;
    std::string bytes;      // sent right after connecting
    bool close_after_send;  // we end the stream ourselves
    // Matched as a substring. Reasons that name the peer stop at the colon after the address,
    // because the port changes from run to run.
    const char *logged;     // the reason the gateway logs
};

// Gives the frame alone; the preamble has to be put in front of it when it opens a connection.
std::string register_frame(std::string_view program) {
    proto::Bytes bytes;
    proto::write_register(bytes, program);
    return bytes_of(bytes);
}

// Two entries depend on the configuration of the test that uses them: 8192 is too long only under
// a max_frame_size below it, and the silence entry expects a logon_timeout_ms of 1000.
std::vector<MalformedCase> malformed_cases() {
    const std::string hello = preamble();
    std::string open_with_trailing_bytes;
    {
        proto::Bytes bytes;
        proto::write_open(bytes, "FILER");
        // If the length were not raised too, the '!' would count as the start of another frame
        // header instead of as part of this payload.
        bytes.push_back('!');
        bytes[0] += 1;  // the length covers the extra byte
        open_with_trailing_bytes = hello + bytes_of(bytes);
    }
    // The truncated entries end the stream themselves, since a frame that announces 100 bytes and
    // brings 10 is only known to be cut short once no more can come. The others leave closing to
    // the gateway.
    return {
        {"wrong magic", "GET / HTTP/1.1\r\n\r\n", false, "bad magic from 127.0.0.1:"},
        {"one wrong byte is enough", "X", false, "bad magic from 127.0.0.1:"},
        {"other protocol version", preamble(2), false, "protocol version 2 is not supported"},
        {"oversized length", hello + bytes_of(header(0x7fffffff, 4)) + "FILER", false, "frame too long"},
        {"over the configured frame size", hello + bytes_of(header(8192, 4)), false, "frame too long"},
        {"truncated frame then close", hello + bytes_of(header(100, 1)) + "0123456789", true,
         "truncated frame"},
        {"truncated header then close", hello + "\x05\x00", true, "inside a frame header"},
        {"unknown type", hello + bytes_of(header(0, 99)), false, "unknown frame type"},
        {"bad flags", hello + bytes_of(header(0, 4, 0x80)), false, "bad frame flags"},
        {"first frame not a handshake", hello + bytes_of(call("F")), false,
         "expected REGISTER, OPEN or LOGON, got CALL"},
        {"trailing bytes in payload", open_with_trailing_bytes, false, "trailing bytes in payload"},
        {"garbage after a valid frame", hello + register_frame("GARBAGE") + "garbage!", false,
         "dropped registration of program GARBAGE from 127.0.0.1:"},
        {"silence", "", false, "no complete handshake within 1000 ms"},
    };
}

TEST_F(Gateway, ProtocolErrorsGetAnErrorFrameBeforeTheClose) {
    start();
    struct ErrorCase {
        const char *name;
        std::string bytes;
        const char *message;
    };
    const ErrorCase cases[] = {
        {"other version", preamble(7), "protocol version 7 is not supported (this gateway speaks version 1)"},
        {"unknown type", preamble() + bytes_of(header(0, 200)), "protocol error: unknown frame type"},
        {"empty program ID", preamble() + bytes_of(header(4, 1)) + std::string(4, '\0'),
         "protocol error: empty program ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient bad(port());
        bad.send(c.bytes);
        // The gateway sends its own preamble even to a peer it is about to turn away. It has to be
        // read off first, or its bytes would be taken for the header of the ERROR frame.
        EXPECT_EQ(bad.read_bytes(proto::kPreambleSize).size(), proto::kPreambleSize);
        const auto got = bad.read_frame();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->type, FrameType::error);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_PROTOCOL");
        EXPECT_EQ(got->refusal().message, std::string(c.message));
        // Checked after the ERROR has been read, which shows that the message arrives ahead of the
        // end of the stream.
        EXPECT_TRUE(bad.wait_closed());
    }
}

// ---- Registration, pairing, relaying ------------------------------------

TEST_F(Gateway, SessionRelaysFramesUnchangedBothWays) {
    start();
    auto server = registered("FILER");
    auto caller = opened("FILER");
    expect_frame(*server, FrameType::session);
    ASSERT_TRUE(gateway_->wait_for_log("session started: program FILER, caller 127.0.0.1:"));

    // More than one chunk, with line breaks, NUL and high bytes.
    std::string lines;
    // Each line is 18 bytes: 8 from the first string, whose last byte is the literal's own closing
    // NUL, then one digit and 9 spaces. That must equal the width below, and 20000 lines make
    // 360000 bytes.
    for (int i = 0; i < 20000; ++i)
        lines += std::string("line\n\0\xff", 8) + std::to_string(i % 10) + "         ";
    const std::uint32_t width = 18;
    const auto request = call("ZQEL_WRITE_FILE", {{"FILE", 0, "/tmp/x"}}, {{"FILEDATA", 0, width, 20000}});
    caller->send(request);
    // Dividing and multiplying again rounds the chunk limit down to whole lines, so no line is
    // split between frames. With a limit of 100 bytes, 100 / 18 * 18 would give 90.
    const std::string first = lines.substr(0, proto::kTableChunkBytes / width * width);
    const std::string second = lines.substr(first.size());
    caller->send(table_data(0, first));
    caller->send(table_data(0, second));
    caller->send(empty(FrameType::call_end));

    auto got = server->read_frame();
    ASSERT_TRUE(got && got->type == FrameType::call);
    // The frame read back has its header taken off already, so the header is cut from the sent
    // bytes before comparing.
    proto::Bytes whole = proto::Bytes(request.begin() + proto::kHeaderSize, request.end());
    EXPECT_EQ(got->payload, whole);
    std::string received;
    // Stops at the first frame of another type or at the end of the connection, and leaves that
    // result in got for the check after the loop. The first 4 payload bytes stand before the line
    // data and are dropped.
    while ((got = server->read_frame()) && got->type == FrameType::table_data)
        received += as_text(got->payload).substr(4);
    // A plain comparison instead of EXPECT_EQ keeps a failure from printing both 360000-byte
    // strings.
    EXPECT_TRUE(received == lines);
    ASSERT_TRUE(got && got->type == FrameType::call_end);

    server->send(reply({{"FILEDATA", 0, width, 20000}}));
    server->send(table_data(0, first));
    server->send(table_data(0, second));
    server->send(reply_end(Outcome::ok));
    expect_frame(*caller, FrameType::reply);
    // The same buffer now collects the opposite direction, so the request's lines must go first.
    received.clear();
    while ((got = caller->read_frame()) && got->type == FrameType::table_data)
        received += as_text(got->payload).substr(4);
    EXPECT_TRUE(received == lines);
    ASSERT_TRUE(got && got->type == FrameType::reply_end);

    // The caller goes: the gateway ends the server's connection, so that
    // the server registers again.
    caller.reset();
    EXPECT_TRUE(server->wait_closed());
    ASSERT_TRUE(gateway_->wait_for_log("session ended: program FILER"));
    // A registration serves one session. The server's old connection is closed by now, so a new
    // one is needed before the next caller can be paired.
    auto again = registered("FILER");
    auto next = opened("FILER");
    expect_frame(*again, FrameType::session);
}

// The gateway reads what comes in large reads and passes whole frames on
// together; however the bytes are cut, the server gets exactly the frames
// the caller sent in a session, and the caller's PING is answered by the
// gateway, not passed on.
TEST_F(Gateway, SessionPassesOnFramesHoweverTheBytesArrive) {
    start();
    // The table has 2 lines of 3 bytes, which the 6 bytes of "abcdef" fill exactly.
    const proto::Bytes request = call("F", {{"IN", 0, "value"}}, {{"T", 0, 3, 2}});
    const proto::Bytes lines = table_data(0, "abcdef");
    const proto::Bytes end = empty(FrameType::call_end);
    proto::Bytes all = request;
    const proto::Bytes ping = empty(FrameType::ping);
    // The PING goes between the CALL and its table data, so the gateway has to pick it out of the
    // middle of a call.
    for (const auto *part : {&ping, &lines, &end}) all.insert(all.end(), part->begin(), part->end());
    struct CutCase {
        const char *name;
        std::size_t piece;  // bytes per write; 0 for one write
    };
    for (const CutCase c :
         {CutCase{"one write", 0}, CutCase{"byte by byte", 1}, CutCase{"5-byte pieces", 5}}) {
        SCOPED_TRACE(c.name);
        // Each way of cutting gets a new pair; both connections close at the end of the pass.
        auto server = registered("FILER");
        auto caller = opened("FILER");
        expect_frame(*server, FrameType::session);
        const std::size_t piece = c.piece == 0 ? all.size() : c.piece;
        // The last piece is cut to what is left: 12 bytes in pieces of 5 would go out as 5, 5 and
        // 2.
        for (std::size_t at = 0; at < all.size(); at += piece)
            caller->send(
                proto::Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + piece))));
        // The PONG must be the first frame the caller gets, since the server has not replied yet.
        expect_frame(*caller, FrameType::pong);
        for (const auto *sent : {&request, &lines, &end}) {
            const auto got = server->read_frame();
            ASSERT_TRUE(got);
            // Byte 4 of a frame is its type. The server must see CALL, TABLE_DATA and CALL_END in
            // this order; a PING passed on by mistake would turn up as the second frame.
            EXPECT_EQ(static_cast<std::uint8_t>(got->type), (*sent)[4]);
            EXPECT_EQ(bytes_of(got->payload), bytes_of(*sent).substr(proto::kHeaderSize));
        }
        server->send(reply());
        server->send(reply_end(Outcome::ok));
        expect_frame(*caller, FrameType::reply);
        expect_frame(*caller, FrameType::reply_end);
    }
}

// Frames that arrived before a bad one are passed on first; a server that
// ends inside a frame gives its caller an ERROR, never half a frame.
TEST_F(Gateway, BadOrTruncatedFramesEndTheSessionAfterTheGoodOnes) {
    start();
    {
        auto server = registered("FILER");
        auto caller = opened("FILER");
        expect_frame(*server, FrameType::session);
        // The good and the bad frame go out in one write, so the gateway may well find both in a
        // single read and still has to deliver the first.
        proto::Bytes bytes = call("F");
        const proto::Bytes bad = header(0, 99);
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        caller->send(bytes);
        expect_frame(*server, FrameType::call);
        // The ERROR goes to the caller, which broke the protocol; the server only sees its
        // connection end.
        expect_frame(*caller, FrameType::error);
        EXPECT_TRUE(server->wait_closed());
        EXPECT_TRUE(gateway_->wait_for_log("protocol error from the caller: unknown frame type"));
    }
    {
        auto server = registered("FILER");
        auto caller = opened("FILER");
        expect_frame(*server, FrameType::session);
        caller->send(call("F"));
        expect_frame(*server, FrameType::call);
        // The REPLY announces 1000 lines of 4 bytes, and the one TABLE_DATA frame for them would
        // hold all 4000.
        proto::Bytes bytes = reply({{"T", 0, 4, 1000}});
        const proto::Bytes lines = table_data(0, std::string(4000, 'x'));
        // Only the first 100 bytes of that frame are sent, so its header arrives whole and its
        // payload does not.
        bytes.insert(bytes.end(), lines.begin(), lines.begin() + 100);
        server->send(bytes);
        server.reset();
        // The complete REPLY still gets through. What follows must be the ERROR and not the start
        // of the cut TABLE_DATA frame.
        expect_frame(*caller, FrameType::reply);
        const auto got = caller->read_frame();
        ASSERT_TRUE(got && got->type == FrameType::error);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_COMMUNICATION");
        EXPECT_NE(got->refusal().message.find("connection ended inside a frame"), std::string::npos)
            << got->refusal().message;
        EXPECT_TRUE(caller->wait_closed());
    }
}

// A server that does not read stops the gateway from reading its caller:
// the caller can push no more than what the sockets buffer, not the whole
// table into the gateway's memory; once the server reads, all of it arrives.
TEST_F(Gateway, RelayHoldsBackACallerWhileItsServerDoesNotRead) {
    start();
    auto server = registered("FILER");
    auto caller = opened("FILER");
    expect_frame(*server, FrameType::session);
    constexpr std::uint32_t kWidth = 1024;
    // 64 MiB, or 65536 lines of 1024 bytes, meant to be far more than the socket buffers on the
    // way can hold.
    constexpr std::uint64_t kTableBytes = std::uint64_t{64} << 20;
    const std::string lines(proto::kTableChunkBytes, 'x');
    const proto::Bytes chunk = table_data(0, lines);
    // The chunk size has to divide the table evenly, or the total checked at the end would fall
    // short of kTableBytes.
    const std::uint64_t chunks = kTableBytes / lines.size();
    caller->send(call("F", {}, {{"T", 0, kWidth, kTableBytes / kWidth}}));

    // Push without waiting until nothing more is taken for a while.
    std::uint64_t sent_chunks = 0;
    // How much of the current chunk has been taken. A write that does not wait can stop in the
    // middle of a frame, and the next one has to go on from that byte.
    std::size_t offset = 0;
    constexpr int kStallMs = 1000;
    while (sent_chunks < chunks) {
        const auto n = caller->send_without_waiting(chunk.data() + offset, chunk.size() - offset);
        offset += n;
        if (offset == chunk.size()) {
            ++sent_chunks;
            offset = 0;
        }
        // A write that took nothing is not yet a stall. Only when the socket also stays unwritable
        // for a full second does the loop give up.
        if (n == 0 && !caller->writable_within(kStallMs)) break;
    }
    // Half the table, 32 MiB, is the allowance for everything buffered between the two clients.
    EXPECT_LT(sent_chunks, chunks / 2) << "the gateway read on while the server did not";

    std::uint64_t received = 0;
    bool ended = false;
    // The server has to read while the main thread sends. In a single thread the waiting sends
    // below would block for good, because nobody would empty the server's side.
    std::thread reading([&] {
        while (auto got = server->read_frame()) {
            if (got->type == FrameType::table_data) received += got->payload.size() - 4;
            // The single = is an assignment: it records whether CALL_END was seen and ends the
            // loop when it was.
            if ((ended = got->type == FrameType::call_end)) break;
        }
    });
    // Finishes the chunk that the stall cut, or the stream would lose its framing. If the loop
    // stopped at sent_chunks 10 and offset 300, this sends chunk 10 from byte 300 on and the next
    // line goes on with chunk 11.
    caller->send(proto::Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(offset), chunk.end()));
    for (std::uint64_t i = sent_chunks + 1; i < chunks; ++i) caller->send(chunk);
    caller->send(empty(FrameType::call_end));
    // received and ended are plain variables written by the other thread, so they may be read only
    // after the join.
    reading.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, kTableBytes);
}

TEST_F(Gateway, EachCallerGetsItsOwnServer) {
    start();
    // The test relies on servers being handed out in the order they registered: the first caller
    // must get first_server.
    auto first_server = registered("FILER");
    auto second_server = registered("FILER");
    auto first_caller = opened("FILER");
    auto second_caller = opened("FILER");
    expect_frame(*first_server, FrameType::session);
    expect_frame(*second_server, FrameType::session);
    // The calls go out in the opposite order to the pairing, so a gateway that matched callers to
    // servers by the order of their calls would fail.
    second_caller->send(call("TO_SECOND"));
    first_caller->send(call("TO_FIRST"));
    auto got = first_server->read_frame();
    ASSERT_TRUE(got && got->type == FrameType::call);
    EXPECT_NE(as_text(got->payload).find("TO_FIRST"), std::string::npos);
    got = second_server->read_frame();
    ASSERT_TRUE(got && got->type == FrameType::call);
    EXPECT_NE(as_text(got->payload).find("TO_SECOND"), std::string::npos);
}

TEST_F(Gateway, NotRegisteredIsRefusedAtOnce) {
    start();
    // The returned client is dropped at once, so this server registers and leaves again. Either
    // way the program asked for below is a different one.
    registered("FILER");
    RawClient caller(port());
    const auto answer = caller.open_program("NOPE");
    ASSERT_TRUE(answer && answer->type == FrameType::refused);
    EXPECT_EQ(answer->refusal().key, "NYM_ERROR_NOT_REGISTERED");
    EXPECT_EQ(answer->refusal().message, "program NOPE is not registered at the gateway");
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(gateway_->wait_for_log("refused caller 127.0.0.1:"));
}

TEST_F(Gateway, AllBusyIsRefusedAfterTheWait) {
    start("busy_wait_ms = 200\n");
    auto server = registered("FILER");
    // Takes the only server, which leaves the second caller nothing but the wait.
    auto first = opened("FILER");
    RawClient second(port());
    // Does not return until the gateway answers, here after the 200 ms of busy_wait_ms.
    const auto answer = second.open_program("FILER");
    ASSERT_TRUE(answer && answer->type == FrameType::refused);
    EXPECT_EQ(answer->refusal().key, "NYM_ERROR_BUSY");
    EXPECT_EQ(answer->refusal().message, "all servers of program FILER stayed busy for 200 ms");
    EXPECT_TRUE(gateway_->wait_for_log("waits for a server of program FILER"));
}

TEST_F(Gateway, WaitingCallerGetsTheNextServer) {
    // The wait is long enough that it should not run out before the new server registers.
    start("busy_wait_ms = 20000\n");
    auto server = registered("FILER");
    auto first = opened("FILER");
    RawClient second(port());
    // The OPEN is sent by hand because open_program() would wait here for an answer, and that
    // answer depends on steps further down.
    second.exchange_preambles();
    proto::Bytes open;
    proto::write_open(open, "FILER");
    second.send(open);
    // The first caller may leave only once the second is known to be waiting; otherwise the test
    // might not cover the wait at all.
    ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program FILER"));
    first.reset();
    EXPECT_TRUE(server->wait_closed());
    // The old server's connection ended with its session, so what the waiting caller gets is this
    // new registration.
    auto next = registered("FILER");
    expect_frame(second, FrameType::opened);
    expect_frame(*next, FrameType::session);
}

TEST_F(Gateway, CallerThatStopsWaitingIsForgotten) {
    start("busy_wait_ms = 60000\n");
    auto server = registered("FILER");
    auto first = opened("FILER");
    {
        // Lives only to the end of this block, which closes the connection while its OPEN is still
        // waiting.
        RawClient gone(port());
        gone.exchange_preambles();
        proto::Bytes open;
        proto::write_open(open, "FILER");
        gone.send(open);
        ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program FILER"));
    }
    // Without this wait the next server could register before the gateway has noticed that the
    // caller is gone.
    ASSERT_TRUE(gateway_->wait_for_log("stopped waiting for program FILER"));
    // The next server is not handed to the caller that left: it stays idle
    // for the next caller.
    auto next_server = registered("FILER");
    // The idle one is next_server; the busy one is the first server, still paired with the first
    // caller.
    ASSERT_TRUE(gateway_->wait_for_log("(1 idle, 1 busy)"));
    auto next = opened("FILER");
    expect_frame(*next_server, FrameType::session);
}

TEST_F(Gateway, ServerDyingMidCallGivesTheCallerAnError) {
    start();
    auto server = registered("FILER");
    auto caller = opened("FILER");
    expect_frame(*server, FrameType::session);
    caller->send(call("ZQEL_WRITE_FILE"));
    // The server must have read the CALL before it goes, so that its end falls in the middle of a
    // call.
    expect_frame(*server, FrameType::call);
    server.reset();
    const auto got = caller->read_frame();
    ASSERT_TRUE(got && got->type == FrameType::error);
    EXPECT_EQ(got->refusal().key, "NYM_ERROR_COMMUNICATION");
    EXPECT_EQ(got->refusal().message, "server of program FILER ended the connection during a call");
    EXPECT_TRUE(caller->wait_closed());
    // The gateway goes on serving others.
    auto other = registered("FILER");
    auto next = opened("FILER");
    expect_frame(*other, FrameType::session);
}

// ---- Packed table data ---------------------------------------------------

// The gateway offers every codec and tells each end of a session the codecs
// both ends offered: in OPENED and SESSION, or with an empty OPENED/SESSION
// to a peer that offered none.
TEST_F(Gateway, SessionCodecsAreThoseBothEndsOffer) {
    start();
    struct CodecsCase {
        const char *name;
        std::uint16_t server_features;
        std::uint16_t caller_features;
        std::optional<std::uint8_t> opened;   // nullopt: empty payload
        std::optional<std::uint8_t> session;  // nullopt: empty payload
    };
    // Bit 1 is lz4 and bit 2 is zstd, and a session gets the bits both ends have: 3 and 1 give 1,
    // 2 and 3 give 2. A peer that offered codecs but shares none is told 0, while a peer that
    // offered none gets the empty form. 0x100 is in both feature sets of the last case and still
    // must not count as a codec.
    const CodecsCase cases[] = {
        {"both offer both", 3, 3, 3, 3},
        {"caller offers lz4 only", 3, 1, 1, 1},
        {"server offers zstd only", 2, 3, 2, 2},
        {"server offers none", 0, 3, 0, std::nullopt},
        {"caller offers none", 3, 0, std::nullopt, 0},
        {"unknown feature bits are no codecs", 0x100, 0x103, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient server(port());
        server.set_features(c.server_features);
        const auto registered_answer = server.register_program("PACK");
        ASSERT_TRUE(registered_answer && registered_answer->type == FrameType::registered);
        RawClient caller(port());
        caller.set_features(c.caller_features);
        const auto opened_answer = caller.open_program("PACK");
        ASSERT_TRUE(opened_answer && opened_answer->type == FrameType::opened) << refusal_key(opened_answer);
        const auto session = server.read_frame();
        ASSERT_TRUE(session && session->type == FrameType::session);
        const auto expect_codecs = [](const Frame &got, std::optional<std::uint8_t> codecs) {
            if (!codecs) {
                EXPECT_TRUE(got.payload.empty());
                return;
            }
            ASSERT_EQ(got.payload.size(), 2u);
            EXPECT_EQ(got.payload[0], *codecs);
            EXPECT_EQ(got.payload[1], 0);
        };
        // OPENED goes to the caller and SESSION to the server, so the two can differ within one
        // session when only one end offered codecs.
        expect_codecs(*opened_answer, c.opened);
        expect_codecs(*session, c.session);
    }
    RawClient any(port());
    EXPECT_EQ(any.exchange_preambles(), proto::kAllCodecs);
    EXPECT_TRUE(gateway_->wait_for_log(", codecs lz4 zstd"));
    // The line break is part of the text, so that the lines ending in "lz4 zstd" do not match.
    EXPECT_TRUE(gateway_->wait_for_log(", codecs lz4\n"));
}

// Packed frames of a session codec pass through unchanged, both ways; a
// frame packed with a codec the session does not have ends the session.
TEST_F(Gateway, PackedTableDataPassesOnlyWithASessionCodec) {
    start();
    RawClient server(port());
    server.set_features(proto::kAllCodecs);
    ASSERT_TRUE(server.register_program("PACK"));
    RawClient caller(port());
    // The server offers both codecs and the caller only lz4, so this session has lz4 alone.
    caller.set_features(proto::kCodecLz4);
    ASSERT_TRUE(caller.open_program("PACK"));
    expect_frame(server, FrameType::session);

    // Not real packed data. It passes because the gateway goes by the frame's head and does not
    // unpack what follows.
    const std::string packed_bytes = "not checked by the gateway";
    const auto packed_frame = [&](std::uint8_t codec) {
        // The 8000 is the unpacked size of the whole table, 100 lines of 80 bytes, as the CALL
        // announces it.
        const auto head =
            proto::encode_packed_data_head(codec, 0, 8000, static_cast<std::uint32_t>(packed_bytes.size()));
        return std::string(head.begin(), head.end()) + packed_bytes;
    };
    proto::Bytes call_frame;
    ASSERT_TRUE(proto::write_call(call_frame, {"F", {}, {{"T", 0, 80, 100}}}, proto::kCodecLz4));
    const std::string call_bytes =
        bytes_of(call_frame) + packed_frame(proto::kCodecLz4) + bytes_of(empty(FrameType::call_end));
    caller.send(call_bytes);
    // Compares the raw stream, headers included, so a frame that was repacked or rewritten on the
    // way would show.
    EXPECT_EQ(bytes_of(server.read_bytes(call_bytes.size())), call_bytes);
    const std::string reply_bytes = bytes_of(reply({{"T", 0, 80, 100}})) + packed_frame(proto::kCodecLz4) +
                                    bytes_of(reply_end(Outcome::ok));
    server.send(reply_bytes);
    EXPECT_EQ(bytes_of(caller.read_bytes(reply_bytes.size())), reply_bytes);

    caller.send(bytes_of(call_frame) + packed_frame(proto::kCodecZstd));
    // The CALL in front of the refused frame is whole and valid, so it still reaches the server.
    expect_frame(server, FrameType::call);
    const auto got = caller.read_frame();
    ASSERT_TRUE(got && got->type == FrameType::error);
    EXPECT_EQ(got->refusal().key, "NYM_ERROR_PROTOCOL");
    // A codec that the session lacks counts as a wrong flag, hence this message instead of one
    // that names the codec.
    EXPECT_EQ(got->refusal().message, "protocol error from the caller: bad frame flags");
    EXPECT_TRUE(server.wait_closed());
}

TEST_F(Gateway, FramesOutOfDirectionEndTheSession) {
    start();
    struct DirectionCase {
        const char *name;
        bool from_caller;
        proto::Bytes bytes;
        const char *logged;
    };
    const DirectionCase cases[] = {
        {"caller sends REPLY", true, reply(),
         "protocol error from the caller: REPLY is not allowed in a session"},
        {"caller sends OPEN", true,
         [] {
             proto::Bytes b;
             proto::write_open(b, "X");
             return b;
         }(),
         "protocol error from the caller: OPEN is not allowed"},
        {"server sends CALL", false, call("F"),
         "server of program FILER broke the protocol (CALL is not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = registered("FILER");
        auto caller = opened("FILER");
        expect_frame(*server, FrameType::session);
        (c.from_caller ? caller : server)->send(c.bytes);
        // The ERROR goes to the caller whichever end broke the protocol, and then both connections
        // end.
        expect_frame(*caller, FrameType::error);
        EXPECT_TRUE(caller->wait_closed());
        EXPECT_TRUE(server->wait_closed());
        EXPECT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
    }
}

// ---- Access rules and limits --------------------------------------------

TEST_F(Gateway, ConfigurationDecidesWhoMayRegisterAndCall) {
    // The callers' list leaves out loopback, where this test connects from, while servers from
    // there are still let in.
    start("allow_programs = FILER\nallow_callers = 10.0.0.0/8\n");
    struct RefusalCase {
        const char *name;
        bool as_server;
        const char *program;
        const char *message;
    };
    // FILER is an allowed program, so the second refusal can only come from the caller's address.
    const RefusalCase cases[] = {
        {"program not allowed", true, "OTHER", "program ID OTHER is not allowed at this gateway"},
        {"caller address not allowed", false, "FILER", "callers may not connect from 127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        const auto answer = c.as_server ? client.register_program(c.program) : client.open_program(c.program);
        ASSERT_TRUE(answer && answer->type == FrameType::refused);
        EXPECT_EQ(answer->refusal().key, "NYM_ERROR_NOT_ALLOWED");
        EXPECT_EQ(answer->refusal().message, c.message);
        EXPECT_TRUE(gateway_->wait_for_log(c.message));
    }
    // Shows that neither refusal keeps an allowed program from registering from the same address.
    registered("FILER");
}

TEST_F(Gateway, AddressesOutsideBothListsAreClosedAtOnce) {
    // Neither list covers loopback, so the gateway can close without a handshake. When one list
    // does let the address in, as in the test before, the refusal comes only after the peer has
    // asked to register or to call.
    start("allow_servers = 10.0.0.0/8\nallow_callers = 192.0.2.1\n");
    RawClient client(port());
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(gateway_->wait_for_log(": address not allowed"));
}

TEST_F(Gateway, ConnectionsOverTheLimitAreRefused) {
    start("max_connections = 2\n");
    auto first = registered("A");
    auto second = registered("B");
    RawClient third(port());
    // The third client sends nothing; it gets the gateway's preamble and the ERROR just for
    // connecting.
    third.read_bytes(proto::kPreambleSize);
    const auto got = third.read_frame();
    ASSERT_TRUE(got && got->type == FrameType::error);
    EXPECT_EQ(got->refusal().key, "NYM_ERROR_LIMIT");
    EXPECT_TRUE(gateway_->wait_for_log("too many connections (max_connections 2)"));
    second.reset();
    // The place is free only once the gateway has noticed the close. Connecting earlier could
    // still run into the limit.
    ASSERT_TRUE(gateway_->wait_for_log("dropped registration of program B"));
    registered("C");
}

TEST_F(Gateway, SilentIdleServersAreDropped) {
    start("idle_check_interval_ms = 100\nidle_timeout_ms = 1000\n");
    // Nothing reads or answers on this connection, so its PINGs stay without a PONG until the
    // timeout.
    auto silent = registered("SILENT");
    auto alive = registered("ALIVE");
    // The live one answers every PING until the silent one is gone.
    std::thread answering([&] {
        while (auto got = alive->read_frame()) {
            if (got->type != FrameType::ping) break;
            alive->send(empty(FrameType::pong));
            // From here on the live server answers no more PINGs, so the checks below have to
            // finish within its own idle_timeout_ms.
            if (gateway_->log().find("dropped registration of program SILENT") != std::string::npos) break;
        }
    });
    EXPECT_TRUE(silent->wait_closed());
    // The thread ends at the first PING after the drop is logged, or when its own connection ends.
    answering.join();
    EXPECT_TRUE(gateway_->wait_for_log("dropped registration of program SILENT from 127.0.0.1:"));
    EXPECT_NE(gateway_->log().find("no answer to PING within 1000 ms"), std::string::npos);
    EXPECT_EQ(gateway_->log().find("dropped registration of program ALIVE"), std::string::npos);
    RawClient caller(port());
    EXPECT_EQ(refusal_key(caller.open_program("SILENT")), "NYM_ERROR_NOT_REGISTERED");
}

TEST_F(Gateway, SigintEndsEveryKindOfConnectionAndExitsZero) {
    // The long wait keeps the waiting caller in its place until the signal comes.
    start("busy_wait_ms = 60000\n");
    auto idle = registered("IDLE");
    auto busy = registered("FILER");
    auto caller = opened("FILER");
    caller->send(call("ZQEL_WRITE_FILE"));
    expect_frame(*busy, FrameType::session);
    expect_frame(*busy, FrameType::call);
    RawClient waiting(port());
    waiting.exchange_preambles();
    proto::Bytes open;
    proto::write_open(open, "FILER");
    waiting.send(open);
    // Stays in the middle of the handshake: only 3 bytes of its preamble are ever sent.
    RawClient half(port());
    half.send(preamble().substr(0, 3));
    ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program FILER"));

    EXPECT_EQ(gateway_->stop(SIGINT), 0);
    // Read after the process has exited; the ERROR sent while stopping is still in the client's
    // socket buffer.
    const auto last = idle->read_frame();
    ASSERT_TRUE(last && last->type == FrameType::error);
    EXPECT_EQ(last->refusal().key, "NYM_ERROR_CLOSED");
    EXPECT_EQ(last->refusal().message, "the gateway is stopping");
    for (RawClient *client : {idle.get(), busy.get(), caller.get(), &waiting, &half})
        EXPECT_TRUE(client->wait_closed());
    // 2 is the number of SIGINT.
    EXPECT_NE(gateway_->log().find("stopping on signal 2"), std::string::npos);
    EXPECT_NE(gateway_->log().find("stopped"), std::string::npos);
    // TearDown() would otherwise stop the gateway again and look for signal 15 in its log.
    gateway_.reset();
}

// ---- Logon and built-in functions ---------------------------------------

class Logon : public Gateway {
protected:
    static constexpr const char *kPassword = "open sesame";
    void start_with_users(const std::string &more_config = {}) {
        ASSERT_TRUE(start_password_hashing());
        // The hash is made anew for each test, so the users file needs no fixed hash that would
        // have to be kept in step with kPassword.
        const auto hash = hash_password(kPassword);
        ASSERT_TRUE(hash);
        // A line of the users file holds client, user and password hash, separated by spaces. The
        // file is handed over under the same name that users_file gives.
        gateway_ = std::make_unique<GatewayProcess>(
            "users_file = users\n" + more_config,
            std::vector<std::pair<std::string, std::string>>{{"users", "000 ADMIN " + *hash + "\n"}});
    }
    std::unique_ptr<RawClient> logged_on() {
        auto client = std::make_unique<RawClient>(port());
        const auto answer = client->logon("000", "ADMIN", kPassword);
        // A logon that succeeds is answered with OPENED, the same frame a paired caller gets.
        EXPECT_TRUE(answer && answer->type == FrameType::opened) << refusal_key(answer);
        return client;
    }
    // Calls a built-in function; the frames of the reply up to REPLY_END.
    std::vector<Frame> call_builtin(RawClient &client, const proto::Bytes &head,
                                    const std::vector<proto::Bytes> &data = {}) {
        client.send(head);
        for (const auto &chunk : data) client.send(chunk);
        client.send(empty(FrameType::call_end));
        std::vector<Frame> frames;
        // If the connection ends early, the frames so far are returned without a REPLY_END, or
        // none at all. Tests therefore check the size before they use the first or last frame.
        while (auto got = client.read_frame()) {
            frames.push_back(*got);
            if (got->type == FrameType::reply_end) break;
        }
        return frames;
    }
};

TEST_F(Logon, MalformedInputClosesOnlyThatConnection) {
    // malformed_cases() counts on both values: its 8192-byte frame has to be over the limit, and
    // its silent peer has to time out after 1000 ms.
    start_with_users("max_frame_size = 4096\nlogon_timeout_ms = 1000\n");
    // Stays registered through all of it.
    auto survivor = registered("FILER");
    // Length of the log when the previous case ended. Some reasons, such as "bad magic" and "frame
    // too long", occur in two cases, and the earlier line must not satisfy the later one.
    std::size_t logged_before = 0;
    for (const auto &c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        RawClient bad(port());
        bad.send(c.bytes);
        // Ends only the sending direction, so the gateway's closing can still be seen on this
        // side.
        if (c.close_after_send) bad.shut_write();
        EXPECT_TRUE(bad.wait_closed());
        ASSERT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
        const std::string log = gateway_->log();
        EXPECT_NE(log.find(c.logged, logged_before), std::string::npos) << log;
        logged_before = log.size();
        // Another connection still works.
        registered("OTHER");
    }
    EXPECT_EQ(gateway_->log().find("GARBAGE\n"), std::string::npos);
    // The gateway's own functions still answer, and the first server is
    // still registered and idle.
    auto client = logged_on();
    const auto frames = call_builtin(*client, call("NYM_LIST_PROGRAMS"));
    // REPLY, a single TABLE_DATA frame and REPLY_END.
    ASSERT_EQ(frames.size(), 3u);
    const std::string programs = as_text(frames[1].payload).substr(4);
    // The name is padded to 64 characters, 5 for FILER and 59 spaces. Two right-aligned numbers of
    // 10 characters follow, here 1 idle and 0 busy.
    EXPECT_NE(programs.find("FILER" + std::string(59, ' ') + "         1         0"), std::string::npos);
    auto caller = opened("FILER");
    expect_frame(*survivor, FrameType::session);
}

TEST_F(Logon, UsersFileDecides) {
    start_with_users();
    struct LogonCase {
        const char *name;
        const char *client, *user, *password;
        bool accepted;
        const char *logged;
    };
    // The two guessed passwords differ from each other and from the right one, so each can be
    // looked for in the log by itself.
    const LogonCase cases[] = {
        {"right password", "000", "ADMIN", kPassword, true,
         "logon of user ADMIN of client 000 from 127.0.0.1:"},
        {"wrong password", "000", "ADMIN", "guessed-pw-1", false, "wrong password"},
        {"unknown user", "000", "NOBODY", "guessed-pw-2", false, "unknown client or user"},
        {"other client", "001", "ADMIN", kPassword, false, "refused logon of user ADMIN of client 001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        const auto answer = client.logon(c.client, c.user, c.password);
        ASSERT_TRUE(answer);
        if (c.accepted) {
            EXPECT_EQ(answer->type, FrameType::opened);
        } else {
            ASSERT_EQ(answer->type, FrameType::refused);
            EXPECT_EQ(answer->refusal().key, "NYM_ERROR_LOGON");
            // The peer gets the same text whichever part was wrong; only the log tells the cases
            // apart.
            EXPECT_EQ(answer->refusal().message, "logon refused: wrong client, user or password");
            EXPECT_TRUE(client.wait_closed());
        }
        EXPECT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
    }
    // Fetched after all the logons, so it covers the accepted password as well as the refused
    // ones.
    const std::string log = gateway_->log();
    for (const char *password : {kPassword, "guessed-pw-1", "guessed-pw-2"})
        EXPECT_EQ(log.find(password), std::string::npos) << "password in the log";
}

TEST_F(Gateway, LogonWithoutUsersFileIsRefused) {
    start();
    RawClient client(port());
    const auto answer = client.logon("000", "ADMIN", "pw");
    ASSERT_TRUE(answer && answer->type == FrameType::refused);
    EXPECT_EQ(answer->refusal().key, "NYM_ERROR_LOGON");
    EXPECT_EQ(answer->refusal().message, "logon refused: the gateway has no users file");
    EXPECT_TRUE(gateway_->wait_for_log("the gateway has no users file"));
}

TEST_F(Logon, EchoReturnsTablesUnchanged) {
    start_with_users();
    auto client = logged_on();
    std::string lines;
    for (int i = 0; i < 4000; ++i)
        lines += std::string("\0\n\xfe", 3) + std::string(97, static_cast<char>('a' + i % 26));
    const std::uint32_t width = 100;
    const std::string first = lines.substr(0, proto::kTableChunkBytes / width * width);
    // Table E has no lines and therefore no TABLE_DATA of its own.
    const auto frames =
        call_builtin(*client, call("NYM_ECHO", {{"P", 0, "v"}}, {{"T", 0, width, 4000}, {"E", 0, 5, 0}}),
                     {table_data(0, first), table_data(0, lines.substr(first.size()))});
    ASSERT_GE(frames.size(), 3u);
    proto::ReplyHead head;
    ASSERT_TRUE(proto::read_reply(frames[0].payload, head));
    ASSERT_EQ(head.tables.size(), 2u);
    EXPECT_EQ(head.tables[0].lines, 4000u);
    // A table without lines must still be listed in the reply.
    EXPECT_EQ(head.tables[1].lines, 0u);
    ASSERT_EQ(head.parameters.size(), 1u);
    std::string echoed;
    // Skips the REPLY in front and the REPLY_END at the back.
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        ASSERT_EQ(frames[i].type, FrameType::table_data);
        // The echo may cut the lines into other chunks than the request did, so only the size
        // limit of each frame and the joined bytes are checked.
        EXPECT_LE(frames[i].payload.size(), 4 + proto::kTableChunkBytes);
        echoed += as_text(frames[i].payload).substr(4);
    }
    EXPECT_TRUE(echoed == lines);
    proto::ReplyEnd end;
    ASSERT_TRUE(proto::read_reply_end(frames.back().payload, end));
    EXPECT_EQ(end.outcome, Outcome::ok);
}

// Also the regression test of a fault in the send queue: a frame sent from
// the handler of a finished write (the REPLY_END after the last table
// chunk) was written twice and the next frame (the next call's REPLY) lost.
TEST_F(Logon, BuiltinsAnswerOneCallAfterAnother) {
    start_with_users();
    // Gives NYM_LIST_PROGRAMS its one expected row, so it has to stay registered through the whole
    // loop.
    auto server = registered("FILER");
    auto client = logged_on();
    struct BuiltinCase {
        const char *name;
        proto::Bytes head;
        Outcome outcome;
        const char *key;
        std::string table;  // bytes of the first reply table
    };
    const BuiltinCase cases[] = {
        {"raise", call("NYM_RAISE", {{"EXCEPTION", 0, "NOT_FOUND"}}), Outcome::exception, "NOT_FOUND", ""},
        {"list programs", call("NYM_LIST_PROGRAMS"), Outcome::ok, "",
         "FILER" + std::string(59, ' ') + "         1         0"},
        {"unknown function", call("ZQEL_WRITE_FILE"), Outcome::system_exception, "FUNCTION_NOT_FOUND", ""},
    };
    // The calls share one connection, so bytes left over from one reply would spoil the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = call_builtin(*client, c.head);
        // A reply without tables is just REPLY and REPLY_END. Fewer frames would also leave
        // front() and back() without two distinct frames to look at.
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames.front().type, FrameType::reply);
        std::string table;
        // Runs zero times when there are only two frames, which leaves the empty string expected
        // for replies without a table.
        for (std::size_t i = 1; i + 1 < frames.size(); ++i) table += as_text(frames[i].payload).substr(4);
        EXPECT_EQ(table, c.table);
        proto::ReplyEnd end;
        ASSERT_TRUE(proto::read_reply_end(frames.back().payload, end));
        EXPECT_EQ(end.outcome, c.outcome);
        EXPECT_EQ(end.key, c.key);
    }
    EXPECT_TRUE(gateway_->wait_for_log("built-in function NYM_LIST_PROGRAMS called by user ADMIN"));
}

}  // namespace
}  // namespace nym::gw::test
