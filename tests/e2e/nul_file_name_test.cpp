// A caller that sends ZQEL_WRITE_FILE a FILE value holding a NUL byte,
// through the real library and gateway to a real nymfiler: the call is
// refused with "file name contains a NUL byte" and the file named by the
// part before the NUL is not written. nymcall cannot send such a value (its
// -E values come from the command line), so this test process is the caller.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_open.h"
#include "nym.h"
#include "nym_network.h"

namespace {

constexpr int kWidth = 80;

std::string last_error_text() {
    ErrorInfo info{};
    NymLastError(&info);
    return std::string(info.key) + " / " + info.status + " / " + info.message + " / " + info.internal;
}

TEST(NulFileName, RefusedAndNothingWritten) {
    NymNetwork net("nul-file-name");
    const std::size_t filer = net.start_filer();
    TableHandle table = ItCreate("FILEDATA", kWidth, 0, 0);
    ASSERT_NE(table, 0);
    void *line = ItAppLine(table);
    ASSERT_NE(line, nullptr);
    std::memset(line, 'x', kWidth);

    ConnectionHandle connection = open_destination(net.path("zolnym.ini"), NymNetwork::kFilerDestination);
    ASSERT_NE(connection, 0) << last_error_text();
    // An absolute name, so that the part before the NUL would land in the
    // network's directory whatever nymfiler's working directory is.
    const std::string target = net.path("report.txt") + std::string(1, '\0') + ".bak";
    const int32_t result = call_write_file(connection, target, table, kWidth);
    ErrorInfo info{};
    NymLastError(&info);
    NymClose(connection);

    EXPECT_EQ(result, 1);
    EXPECT_STREQ(info.key, "NYM_ERROR_ABORTED");
    EXPECT_STREQ(info.message, "file name contains a NUL byte");
    EXPECT_NE(::access(net.path("report.txt").c_str(), F_OK), 0) << "report.txt was written";
    // A refused call ends the server with status 1, as every failed call does.
    EXPECT_EQ(net.filer(filer).wait_for_exit(NymNetwork::kStepLimit), 1) << net.filer_output(filer);
}

}  // namespace
