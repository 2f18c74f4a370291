// MessageWriter alone, its output read back frame by frame. A message's
// pieces run out every MessageWriter::kPiecesPerWrite pieces and the writer
// writes what it has: leading pieces of a filler frame move that point over
// every frame head and every run of lines, and wherever it falls each
// TABLE_DATA frame carries its own table's index, byte count and bytes, in
// order, plain or packed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/table_pattern.h"
#include "table_io.h"

namespace nym::net {
namespace {

using table_pattern::Shape;

constexpr unsigned kSalt = 7;
// The filler frame's payload: longer than the most pieces it is cut into.
constexpr std::size_t kFillerPayload = 2 * MessageWriter::kPiecesPerWrite;

std::string all_lines(const Table &t) {
    std::string s;
    t.for_each_run([&](const char *data, std::size_t lines) { s.append(data, lines * t.width()); });
    return s;
}

// Lines appended one at a time, as a program fills a table: a table's
// storage grows in chunks, so its lines lie in several runs and each run
// is a piece of its own.
std::unique_ptr<Table> make_table(std::size_t index, const Shape &shape) {
    auto t = std::make_unique<Table>("T" + std::to_string(index), static_cast<std::int32_t>(shape.width));
    for (std::uint32_t line = 0; line < shape.lines; ++line) {
        char *out = t->append();
        if (out == nullptr) throw std::bad_alloc();
        table_pattern::fill_line(out, index, shape.width, line, kSalt);
    }
    return t;
}

struct Message {
    std::vector<Shape> shapes;
    std::vector<std::unique_ptr<Table>> tables;
};

Message small_tables(std::size_t count) {
    Message m;
    for (std::size_t i = 0; i < count; ++i) {
        m.shapes.push_back(table_pattern::small_shape(i));
        m.tables.push_back(make_table(i, m.shapes.back()));
    }
    return m;
}

// Small tables, and a few that span several chunks of chunk bytes or whose
// lines are wider than a chunk.
Message tables_across_chunks(std::size_t count, std::size_t chunk) {
    Message m = small_tables(count);
    const auto lines = static_cast<std::uint32_t>(chunk * 5 / 2 / 80);
    const Shape several_chunks{80, lines};
    const Shape wider_than_a_chunk{static_cast<std::uint32_t>(chunk + 3), 2};
    for (std::size_t i : {std::size_t{4}, std::size_t{5}, std::size_t{250}}) {
        if (i >= count) continue;
        m.shapes[i] = several_chunks;
        m.tables[i] = make_table(i, several_chunks);
    }
    for (std::size_t i : {std::size_t{10}, std::size_t{11}, std::size_t{43}}) {
        if (i >= count) continue;
        m.shapes[i] = wider_than_a_chunk;
        m.tables[i] = make_table(i, wider_than_a_chunk);
    }
    return m;
}

struct Sent {
    std::string bytes;
    std::size_t chunk = 0;  // the writer's chunk of lines
};

// The bytes the writer sends for: a PING frame with kFillerPayload bytes
// added in `shift` pieces (none for 0), the tables' TABLE_DATA, and CALL_END.
Sent write_message(const Message &m, std::size_t shift, std::uint8_t codec, std::uint32_t send_limit) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    Sent sent;
    std::thread reader([&sent, fd = fds[1]] {
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) sent.bytes.append(buffer, n);
        ::close(fd);
    });
    proto::Bytes filler;
    const auto head = proto::encode_header(proto::FrameType::ping, kFillerPayload);
    filler.assign(head.begin(), head.end());
    filler.resize(filler.size() + kFillerPayload, 'f');
    proto::Bytes end;
    (void)proto::write_empty(end, proto::FrameType::call_end);
    {
        FrameStream stream(Socket(fds[0]), "reader");
        stream.set_send_limit(send_limit);
        sent.chunk = stream.table_chunk_bytes();
        Packer packer;
        MessageWriter writer(stream, packer, codec);
        for (std::size_t i = 0; i + 1 < shift; ++i) writer.add(&filler[i], 1);
        if (shift > 0) writer.add(&filler[shift - 1], filler.size() - (shift - 1));
        for (std::size_t i = 0; i < m.tables.size(); ++i)
            writer.add_table(static_cast<std::uint32_t>(i), *m.tables[i]);
        writer.add(end.data(), end.size());
        if (!writer.flush()) ADD_FAILURE() << "the write failed";
    }
    reader.join();
    return sent;
}

struct ReadBack {
    std::string fault;  // empty when every frame was where it belongs
    std::size_t packed_frames = 0;
    std::size_t plain_frames = 0;
};

// Reads the message back: the filler (when sent), then each table's frames
// in table order, each but a table's last carrying a whole chunk of lines,
// the lines as sent, and CALL_END as the last bytes.
ReadBack read_back(const Message &m, const Sent &sent, bool with_filler) {
    ReadBack r;
    const auto *data = reinterpret_cast<const std::uint8_t *>(sent.bytes.data());
    const std::size_t size = sent.bytes.size();
    const proto::FrameDecoder decoder(proto::kMaxFramePayload, proto::kAllCodecs);
    std::vector<std::unique_ptr<Table>> received;
    TableReceiver receiver;
    for (std::size_t i = 0; i < m.shapes.size(); ++i) {
        received.push_back(std::make_unique<Table>("R", static_cast<std::int32_t>(m.shapes[i].width)));
        receiver.add_target(received.back().get(), m.shapes[i].lines);
    }
    std::vector<std::uint64_t> left;
    for (const Shape &s : m.shapes) left.push_back(std::uint64_t{s.width} * s.lines);
    Unpacker unpacker;
    std::size_t at = 0;
    std::size_t table = 0;
    bool ended = false;
    for (std::size_t frame = 0; at < size && r.fault.empty(); ++frame) {
        const proto::FrameResult f = decoder.decode(data + at, size - at);
        const std::string where = "frame " + std::to_string(frame) + " at byte " + std::to_string(at);
        if (f.state != proto::DecodeState::complete) {
            r.fault = where + ": " + (f.state == proto::DecodeState::bad ? f.reason : "cut off");
            break;
        }
        at += f.used;
        if (ended) {
            r.fault = where + ": after CALL_END";
        } else if (frame == 0 && with_filler) {
            if (f.header.type != proto::FrameType::ping || f.payload.size() != kFillerPayload)
                r.fault = where + ": not the filler";
        } else if (f.header.type == proto::FrameType::call_end) {
            ended = true;
        } else if (f.header.type != proto::FrameType::table_data) {
            r.fault = where + ": a " + proto::frame_type_name(f.header.type) + " frame";
        } else {
            proto::TableChunk chunk;
            if (const proto::Status s = unpacker.read(f, chunk); !s) {
                r.fault = where + ": " + s.reason();
                break;
            }
            ++(f.header.flags != 0 ? r.packed_frames : r.plain_frames);
            // Tables without lines send no frames.
            while (table < left.size() && left[table] == 0) ++table;
            const std::size_t whole = proto::line_chunk_bytes(m.shapes[table].width, sent.chunk);
            const std::uint64_t expected = left[table] < whole ? left[table] : whole;
            if (chunk.index != table || chunk.bytes.size() != expected) {
                r.fault = where + ": table " + std::to_string(chunk.index) + " with " +
                          std::to_string(chunk.bytes.size()) + " bytes, expected table " +
                          std::to_string(table) + " with " + std::to_string(expected);
            } else if (const Status s = receiver.accept(chunk); !s) {
                r.fault = where + ": " + s.message();
            } else {
                left[table] -= expected;
            }
        }
    }
    if (!r.fault.empty()) return r;
    if (!ended)
        r.fault = "no CALL_END";
    else if (const Status s = receiver.check_complete(); !s)
        r.fault = s.message();
    for (std::size_t i = 0; i < received.size() && r.fault.empty(); ++i)
        r.fault = table_pattern::first_difference(all_lines(*received[i]), i, m.shapes[i], kSalt);
    return r;
}

std::vector<std::uint8_t> codecs() {
    std::vector<std::uint8_t> all{0};
    for (std::uint8_t codec : {proto::kCodecLz4, proto::kCodecZstd})
        if ((built_in_codecs() & codec) != 0) all.push_back(codec);
    return all;
}

TEST(MessageWriter, FramesReadBackWhereverTheWritesFall) {
    // Messages shorter and longer than one write's pieces, around 43
    // tables (where calls failed once); the shifts move the point where
    // the pieces run out over every piece of each message.
    for (std::size_t count : {1, 2, 22, 43, 100}) {
        const Message m = small_tables(count);
        for (std::uint8_t codec : codecs()) {
            for (std::size_t shift = 0; shift <= MessageWriter::kPiecesPerWrite + 1; ++shift) {
                const ReadBack r =
                    read_back(m, write_message(m, shift, codec, proto::kMaxFramePayload), shift > 0);
                ASSERT_EQ(r.fault, "")
                    << count << " tables, " << proto::codec_name(codec) << ", " << shift << " pieces ahead";
                if (codec != 0 && count >= 21) {
                    EXPECT_GT(r.packed_frames, 0u);
                }
            }
        }
    }
}

// Tables of several chunks, lines wider than a chunk, at the smallest frame
// limit a gateway may tell and at the protocol's chunk (where such tables
// are large: fewer cases); up to 300 tables in one message, packed frames
// among plain ones.
TEST(MessageWriter, TablesAcrossChunksReadBack) {
    for (std::uint32_t limit : {proto::kMinFramePayload, proto::kMaxFramePayload}) {
        const bool small = limit == proto::kMinFramePayload;
        const std::size_t chunk = proto::table_chunk_bytes(limit);
        const std::vector<std::size_t> counts =
            small ? std::vector<std::size_t>{1, 12, 43, 300} : std::vector<std::size_t>{12, 300};
        const std::vector<std::size_t> shifts =
            small ? std::vector<std::size_t>{0, 1, 33} : std::vector<std::size_t>{33};
        for (std::size_t count : counts) {
            const Message m = tables_across_chunks(count, chunk);
            for (std::uint8_t codec : codecs()) {
                for (std::size_t shift : shifts) {
                    const Sent sent = write_message(m, shift, codec, limit);
                    ASSERT_EQ(sent.chunk, chunk);
                    const ReadBack r = read_back(m, sent, shift > 0);
                    ASSERT_EQ(r.fault, "") << count << " tables, frame limit " << limit << ", "
                                           << proto::codec_name(codec) << ", " << shift << " pieces ahead";
                    if (codec != 0 && count >= 43) {
                        EXPECT_GT(r.packed_frames, 0u);
                        EXPECT_GT(r.plain_frames, 0u);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace nym::net
