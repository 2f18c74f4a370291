#include "trace.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "nym_version.h"
#include "packing.h"
#include "protocol.h"

namespace nym::net {
namespace {

constexpr std::size_t kMaxQuotedBytes = 64;

void write_entry(std::FILE *f, std::string_view text);

// The library's version, its protocol version and the codecs it can pack
// with: the first line a process writes, so that every trace names the
// library that wrote it.
std::string version_line() {
    std::string line =
        std::string("libnym32 ") + NYM_VERSION + " protocol " + std::to_string(proto::kVersion) + " codecs";
    const std::uint8_t codecs = built_in_codecs();
    if (codecs == 0) line += " none";
    for (const std::uint8_t codec : {proto::kCodecLz4, proto::kCodecZstd}) {
        if ((codecs & codec) != 0) line += std::string(" ") + proto::codec_name(codec);
    }
    return line;
}

std::FILE *trace_file() {
    static std::FILE *file = [] {
        std::FILE *f = std::fopen(kTraceFileName, "a");
        if (f != nullptr) {
            std::setvbuf(f, nullptr, _IOLBF, 0);
            write_entry(f, version_line());
        }
        return f;
    }();
    return file;
}

void write_entry(std::FILE *f, std::string_view text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = text.size() > kMaxTraceLineBytes ? std::string(text.substr(0, kMaxTraceLineBytes))
                                                        : std::string(text);
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    std::fprintf(f, "%s.%03ld [%ld] %s\n", stamp, static_cast<long>(now.tv_usec / 1000),
                 static_cast<long>(getpid()), line.c_str());
}

}  // namespace

void trace_line(std::string_view text) {
    std::FILE *f = trace_file();
    if (f != nullptr) write_entry(f, text);
}

std::string trace_quote(std::string_view text) {
    // Built by appending: gcc 12 at -O3 warns falsely (-Wrestrict) on the
    // equivalent chain of operator+.
    const bool cut = text.size() > kMaxQuotedBytes;
    std::string quoted;
    quoted.reserve(kMaxQuotedBytes + 5);
    quoted.push_back('\'');
    quoted.append(text.substr(0, kMaxQuotedBytes));
    if (cut) quoted.append("...");
    quoted.push_back('\'');
    return quoted;
}

}  // namespace nym::net
