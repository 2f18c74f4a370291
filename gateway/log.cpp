#include "log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace nym::gw {

void log_line(std::string_view message) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " nymgw: ";
    line.append(message);
    line.push_back('\n');
    // One write per line, so that lines never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace nym::gw
