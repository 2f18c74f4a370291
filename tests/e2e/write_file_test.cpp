// ZQEL_WRITE_FILE end to end: nymcall reads a table, nymgw relays it,
// nymfiler writes it into a file, and the table comes back to the caller.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nym_network.h"
#include "support/standin.h"

namespace {

constexpr std::size_t kWidth = 80;

// The table nymcall builds from these input bytes: one line per newline,
// each line's text up to its first NUL, cut or blank-filled to the width.
std::string table_of(const std::vector<std::string> &line_texts) {
    std::string table;
    for (const std::string &text : line_texts) {
        std::string line = text.substr(0, kWidth);
        line.resize(kWidth, ' ');
        table += line;
    }
    return table;
}

struct WriteCase {
    const char *name;
    std::string input;                  // the bytes of the r= file or of standard input
    std::vector<std::string> expected;  // the table lines nymcall makes of them
    bool from_stdin;
    bool append;
    const char *existing;  // the target file's content before the call; null: no file
};

const std::vector<WriteCase> &write_cases() {
    static const std::vector<WriteCase> cases = {
        {"file_two_lines", "first line\nsecond\n", {"first line", "second"}, false, false, nullptr},
        {"stdin_two_lines", "first line\nsecond\n", {"first line", "second"}, true, false, nullptr},
        {"replaces_existing", "new\n", {"new"}, false, false, "old contents that must go"},
        {"empty_table_empties_file", "", {}, false, false, "old contents that must go"},
        {"empty_table_from_stdin", "", {}, true, false, nullptr},
        {"last_line_without_newline", "a\nb", {"a", "b"}, false, false, nullptr},
        {"long_line_cut_to_width",
         std::string(100, 'x') + "\n",
         {std::string(80, 'x')},
         false,
         false,
         nullptr},
        {"append_to_existing", "more\n", {"more"}, false, true, "old!"},
        {"append_creates_file", "first\n", {"first"}, true, true, nullptr},
        {"append_empty_table_keeps_file", "", {}, false, true, "kept"},
        // Carriage returns, tabs and other control bytes travel as data.
        {"line_break_bytes",
         "a\r\n\tb\x0b\x0c\r\n\x85z\n",
         {"a\r", "\tb\x0b\x0c\r", "\x85z"},
         false,
         false,
         nullptr},
        {"high_bytes", "\xff\xfe\x80\xe9t\xc3\xa9\n", {"\xff\xfe\x80\xe9t\xc3\xa9"}, true, false, nullptr},
        // The caller's reader ends a line's text at its first NUL.
        {"nul_ends_line_text", std::string("ab\0cd\n\0rest\n", 12), {"ab", ""}, false, false, nullptr},
    };
    return cases;
}

class WriteFileTest : public ::testing::TestWithParam<WriteCase> {
protected:
    static void SetUpTestSuite() {
        network_ = std::make_unique<NymNetwork>("write-file");
        network_->start_filer();
    }
    static void TearDownTestSuite() { network_.reset(); }

    static std::unique_ptr<NymNetwork> network_;
};

std::unique_ptr<NymNetwork> WriteFileTest::network_;

TEST_P(WriteFileTest, FileHoldsTableAndTableComesBack) {
    const WriteCase &c = GetParam();
    NymNetwork &net = *network_;
    const std::string target = net.path(std::string(c.name) + ".target");
    const std::string returned = net.path(std::string(c.name) + ".returned");
    if (c.existing != nullptr) write_file(target, c.existing);
    std::string input_spec = "r=-";
    if (!c.from_stdin) {
        write_file(net.path(std::string(c.name) + ".in"), c.input);
        input_spec = "r=" + std::string(c.name) + ".in";
    }
    std::vector<std::string> args{"-d", NymNetwork::kFilerDestination,
                                  "-F", "ZQEL_WRITE_FILE",
                                  "-E", "FILE=" + target,
                                  "-T", "FILEDATA,80," + input_spec + ",w=" + returned};
    if (c.append) args.insert(args.end(), {"-E", "APPEND=X"});

    const std::size_t before = net.registrations();
    const ProcessResult r = net.call(args, c.from_stdin ? c.input : std::string());

    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    const std::string table = table_of(c.expected);
    const std::string old = c.append && c.existing != nullptr ? c.existing : "";
    EXPECT_EQ(file_or_empty(target), old + table);
    EXPECT_EQ(file_or_empty(returned), table);
    // The session ended with the caller's close; the server registers again.
    EXPECT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();
}

std::string case_name(const ::testing::TestParamInfo<WriteCase> &case_info) {
    return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFileTest, ::testing::ValuesIn(write_cases()), case_name);

// Write, then append, then write again: the file follows each call.
TEST(WriteFileSequence, WriteAppendWrite) {
    NymNetwork net("write-append");
    net.start_filer();
    const std::string target = net.path("log.dat");
    // Each call waits for the server's next registration, so that the next
    // call never finds the program without an idle server.
    auto call = [&](const std::string &lines, const std::string &append) {
        const std::size_t before = net.registrations();
        ProcessResult r = net.call({"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                    "FILE=" + target, "-E", "APPEND=" + append, "-T", "FILEDATA,80,r=-"},
                                   lines);
        EXPECT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();
        return r;
    };
    ASSERT_EQ(call("one\n", "").status, 0);
    ASSERT_EQ(call("two\nthree\n", "X").status, 0);
    EXPECT_EQ(file_or_empty(target), table_of({"one", "two", "three"}));
    ASSERT_EQ(call("four\n", " ").status, 0);
    EXPECT_EQ(file_or_empty(target), table_of({"four"}));
    // Only an upper-case X appends.
    ASSERT_EQ(call("five\n", "x").status, 0);
    EXPECT_EQ(file_or_empty(target), table_of({"five"}));
    ASSERT_EQ(call("six\n", "X").status, 0);
    EXPECT_EQ(file_or_empty(target), table_of({"five", "six"}));
}

// A destination with COMPRESSION packs the table data on its way to the
// server (the trace says how much went on the wire); the file and the
// returned table hold exactly what they hold without it.
TEST(WriteFilePacked, SameBytesWithEveryCodec) {
    NymNetwork net("write-packed");
    net.start_filer();
    std::string input;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        std::string line =
            std::to_string(100000 + i) + ";2026-12-15;ORDER;" + std::to_string(i % 97) + ";OPEN";
        if (i % 10 == 3) line.resize(line.size() / 2);
        input += line + "\n";
        lines.push_back(line);
    }
    write_file(net.path("big.in"), input);
    const std::string ini = file_or_empty(net.path("zolnym.ini"));
    for (const char *codec : {"lz4", "zstd", "off"}) {
        SCOPED_TRACE(codec);
        write_file(net.path("zolnym.ini"),
                   ini + "\n[PACKED]\nTYPE=R\nPROGRAM_ID=" + net.program_id() +
                       "\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=" + std::to_string(net.port()) +
                       "\nTRACE=1\nCOMPRESSION=" + codec + "\n");
        std::remove(net.path("dev_nym").c_str());
        const std::string target = net.path(std::string(codec) + ".target");
        const std::string returned = net.path(std::string(codec) + ".returned");
        const std::size_t before = net.registrations();
        const ProcessResult r = net.call({"-d", "PACKED", "-F", "ZQEL_WRITE_FILE", "-E", "FILE=" + target,
                                          "-T", "FILEDATA,80,r=big.in,w=" + returned});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(file_or_empty(target), table_of(lines));
        EXPECT_EQ(file_or_empty(returned), table_of(lines));
        const std::string trace = file_or_empty(net.path("dev_nym"));
        const bool packed = std::string(codec) != "off";
        EXPECT_EQ(trace.find(std::string("sent as ")) != std::string::npos, packed) << trace;
        if (packed) {
            EXPECT_NE(trace.find(std::string("bytes with ") + codec), std::string::npos) << trace;
        }
        EXPECT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();
    }
}

}  // namespace
