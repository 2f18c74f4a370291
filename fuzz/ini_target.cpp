/*
 * Parses the input as an ini file and, when that succeeds, turns each section into a destination;
 * the results are dropped, so only a crash or a sanitizer report counts as a failure.
 */
#include <string>
#include <string_view>

#include "config.h"
#include "fuzz_targets.h"
#include "ini.h"

int nym_fuzz_ini(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    nym::net::IniFile file;
    std::string error;
    if (!nym::net::parse_ini(text, "fuzz.ini", file, error)) return 0;
    for (const nym::net::IniSection &section : file.sections) {
        nym::net::Destination d;
        (void)nym::net::destination_from_section(file, section, d);
    }
    return 0;
}
