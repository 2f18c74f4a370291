/*
 * Matches one argument against a list of specs and turns the match into a value and the number of
 * vector entries it covers. A caller steps on by that count, which stays 0 when nothing matched.
 */
#include "options.h"

namespace nym {

OptionMatch match_option(std::span<const OptionSpec> specs, const char *argument) {
    if (argument == nullptr) return {};
    const std::string_view text(argument);
    for (const OptionSpec &spec : specs) {
        if (text == spec.name) return OptionMatch{&spec, nullptr};
    }
    // No whole word: the longest value option that the argument starts with.
    const OptionSpec *best = nullptr;
    for (const OptionSpec &spec : specs) {
        if (!spec.takes_value || !text.starts_with(spec.name)) continue;
        if (best == nullptr || spec.name.size() > best->name.size()) best = &spec;
    }
    if (best == nullptr) return {};
    // Points into the argument itself, and never at an empty text, since an exact match returned
    // above.
    return OptionMatch{best, argument + best->name.size()};
}

FoundOption read_option(std::span<const OptionSpec> specs, char *const *argv, std::size_t index) {
    const OptionMatch match = match_option(specs, argv[index]);
    FoundOption found;
    found.spec = match.spec;
    found.first = index;
    if (match.spec == nullptr) return found;
    found.count = 1;
    if (!match.spec->takes_value) return found;
    // Reading the next entry stays inside the vector, because a null argv[index] matched nothing.
    if (match.attached_value != nullptr) {
        found.value = match.attached_value;
    } else if (argv[index + 1] != nullptr) {
        found.value = argv[index + 1];
        found.count = 2;
    } else {
        found.value_missing = true;
    }
    return found;
}

}  // namespace nym
