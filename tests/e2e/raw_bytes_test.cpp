// Table lines holding bytes that nymcall's text reader cannot produce (line
// breaks, NUL, every other byte value) go to nymfiler through the real
// library and gateway: this test process is the caller.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_open.h"
#include "nym.h"
#include "nym_network.h"

namespace {

constexpr int kWidth = 80;

// Every byte value at least once, line breaks and NUL among them.
std::string all_byte_values(std::size_t lines) {
    std::string bytes(lines * kWidth, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

std::string table_bytes(TableHandle table) {
    std::string bytes;
    for (int32_t line = 1; const void *text = ItGetLine(table, line); ++line) {
        bytes.append(static_cast<const char *>(text), static_cast<std::size_t>(ItLeng(table)));
    }
    return bytes;
}

std::string last_error_text() {
    ErrorInfo info{};
    NymLastError(&info);
    return std::string(info.key) + " / " + info.status + " / " + info.message + " / " + info.internal;
}

TEST(RawBytes, EveryByteValueIsWrittenAndReturnedUnchanged) {
    NymNetwork net("raw-bytes");
    net.start_filer();
    const std::string sent = all_byte_values(5);
    TableHandle table = ItCreate("FILEDATA", kWidth, 0, 0);
    ASSERT_NE(table, 0);
    for (std::size_t at = 0; at < sent.size(); at += kWidth) {
        void *line = ItAppLine(table);
        ASSERT_NE(line, nullptr);
        std::memcpy(line, sent.data() + at, kWidth);
    }

    ConnectionHandle connection = open_destination(net.path("zolnym.ini"), NymNetwork::kFilerDestination);
    ASSERT_NE(connection, 0) << last_error_text();
    const std::string target = net.path("raw.dat");
    const int32_t result = call_write_file(connection, target, table, kWidth);
    NymClose(connection);

    ASSERT_EQ(result, 0) << last_error_text();
    EXPECT_EQ(file_or_empty(target), sent);
    EXPECT_EQ(table_bytes(table), sent);
}

}  // namespace
