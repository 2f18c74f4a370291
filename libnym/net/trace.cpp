#include "trace.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace nym::net {
namespace {

constexpr std::size_t kMaxQuotedBytes = 64;

std::FILE *trace_file() {
    static std::FILE *file = [] {
        std::FILE *f = std::fopen(kTraceFileName, "a");
        if (f != nullptr) std::setvbuf(f, nullptr, _IOLBF, 0);
        return f;
    }();
    return file;
}

}  // namespace

void trace_line(std::string_view text) {
    std::FILE *f = trace_file();
    if (f == nullptr) return;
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
