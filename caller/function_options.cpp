// The caller's own options: -F, -E and -T, taken out of the argument vector
// after the library has taken its options.
#include <cstring>

#include "caller.h"

// The value of the option at argv[*read]: the rest of the argument when the
// letter has characters after it, otherwise the next argument (whatever it
// begins with, null at the end of the vector). Moves *read past what the
// option consumed.
static const char *take_option_value(char **argv, int *read) {
    const char *option = argv[*read];
    if (option[1] != '\0' && option[2] != '\0') {
        *read += 1;
        return option + 2;
    }
    const char *value = argv[*read + 1];
    *read += value != nullptr ? 2 : 1;
    return value;
}

static void set_function_name(char *function_name, const char *value) {
    std::strncpy(function_name, value, kFunctionNameMax);
    function_name[kFunctionNameMax] = '\0';
}

// Works in place: retained arguments move to the front in their order,
// followed by a null entry. Position 0, the program name, is looked at like
// every other entry. Options before a stop have had their full effect.
ScanResult scan_function_options(char **argv, char *function_name, ParameterEntry *exports,
                                 TableEntry *tables, const char **stopped_at) {
    int read = 0;
    int write = 0;
    int export_count = 0;
    int table_count = 0;
    while (argv[read] != nullptr) {
        const char *argument = argv[read];
        const char letter = argument[0] == '-' ? argument[1] : '\0';
        if (letter != 'E' && letter != 'F' && letter != 'T') {
            argv[write++] = argv[read++];
            continue;
        }
        *stopped_at = argument;
        const char *value = take_option_value(argv, &read);
        if (value == nullptr) return kScanMissingValue;
        if (letter == 'F') {
            set_function_name(function_name, value);
        } else if (letter == 'E') {
            if (export_count == kMaxListEntries) return kScanTooMany;
            parse_export_option(value, &exports[export_count++]);
        } else {
            if (table_count == kMaxListEntries) return kScanTooMany;
            parse_table_option(value, &tables[table_count++]);
        }
    }
    argv[write] = nullptr;
    *stopped_at = nullptr;
    return kScanDone;
}

// Splits "<name>=<value>" at the first '=' into two copies; either part may
// be empty and the value may hold further '=' characters.
void parse_export_option(const char *text, ParameterEntry *entry) {
    const char *equals = std::strchr(text, '=');
    if (equals == nullptr) exit_format_error(text);
    char *name = copy_text(text);
    char *value = copy_text(equals + 1);
    if (name == nullptr || value == nullptr) exit_no_memory();
    name[equals - text] = '\0';
    entry->name = name;
    entry->name_length = static_cast<int32_t>(std::strlen(name));
    entry->type = NYM_TYPE_CHAR;
    entry->value_length = static_cast<int32_t>(std::strlen(value));
    entry->value = value;
}
