// Recognising library options in an argument vector.
//
// An option is a name such as "-u" or "-gui". A switch matches only as the
// whole argument. An option that takes a value matches as the whole argument
// (the value is then the next argument, whatever it begins with) or as the
// start of the argument (the rest of it is the value). Whole words win over
// attached values, so "-gui" is the switch while "-guest" is "-g" with the
// value "uest".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nym {

struct OptionSpec {
    std::string_view name;
    bool takes_value;
    int id;
};

struct OptionMatch {
    const OptionSpec *spec = nullptr;  // null: the argument is none of ours
    // For an option with an attached value, that value; otherwise null.
    const char *attached_value = nullptr;
};

// Finds the option that the argument is, among specs.
OptionMatch match_option(std::span<const OptionSpec> specs, const char *argument);

// An option found in a vector with its value, and where it stood.
struct FoundOption {
    const OptionSpec *spec = nullptr;
    const char *value = nullptr;  // null for a switch, or a value that is missing
    bool value_missing = false;   // a value option was the last argument
    std::size_t first = 0;        // index of the option in the vector
    std::size_t count = 0;        // 1, or 2 with a separate value
};

// Reads the option (if any) at argv[index]; argv ends with a null entry.
FoundOption read_option(std::span<const OptionSpec> specs, char *const *argv, std::size_t index);

}  // namespace nym
