#include "process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nym::gw {
namespace {

std::optional<std::uint64_t> count_open_fds() {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/self/fd", error);
    if (error) return std::nullopt;
    std::uint64_t count = 0;
    for (const auto &entry : entries) {
        (void)entry;
        ++count;
    }
    // The iterator's own descriptor is one of them.
    return count > 0 ? count - 1 : 0;
}

std::optional<std::uint64_t> resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * static_cast<std::uint64_t>(page);
}

// The start as /proc tells it: field 22 of /proc/self/stat, in clock ticks
// since the boot, whose time is btime of /proc/stat.
std::optional<double> start_time() {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command's name (field 2) is in parentheses and may hold spaces:
    // the fields are counted from its closing parenthesis, which is field 2's end.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int number = 3; number < 22; ++number)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    std::ifstream system_stat("/proc/stat");
    std::string line;
    unsigned long long boot = 0;
    bool found = false;
    while (std::getline(system_stat, line))
        if (line.starts_with("btime ")) {
            found = std::istringstream(line.substr(6)) >> boot ? true : false;
            break;
        }
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!found || per_second <= 0) return std::nullopt;
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(per_second);
}

}  // namespace

ProcessFigures read_process_figures() {
    ProcessFigures figures;
    figures.open_fds = count_open_fds();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        figures.max_fds = limit.rlim_cur;
    figures.resident_bytes = resident_bytes();
    figures.start_time = start_time();
    return figures;
}

}  // namespace nym::gw
