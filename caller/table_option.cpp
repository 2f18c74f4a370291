// One -T option: "<table name>,<width>,<spec>[,<spec>]" where a spec is
// r=<file> (fill the table now) or w=<file> (write it after the call), and
// "-" names standard input or output.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "caller.h"

// Name, width and up to two specs; the first spec is required.
constexpr int kTableFields = 4;
constexpr int kRequiredTableFields = 3;
constexpr int kFirstSpecField = 2;

// Splits text in place at commas. A run of commas is one separator and
// commas at either end are ignored, so no field is empty. Fields past
// kTableFields are ignored. Gives the number of fields found.
static int split_table_fields(char *text, char *fields[kTableFields]) {
    int count = 0;
    char *p = text;
    while (count < kTableFields) {
        while (*p == ',') ++p;
        if (*p == '\0') break;
        fields[count++] = p;
        p += std::strcspn(p, ",");
        if (*p == '\0') break;
        *p++ = '\0';
    }
    return count;
}

// The width as the standard decimal conversion reads it (leading white
// space, a sign, digits up to the first other character: "10x" is 10),
// but a value outside int32_t is refused. Gives 0 for anything unusable.
static int32_t parse_width(const char *field) {
    errno = 0;
    char *end = nullptr;
    const long long width = std::strtoll(field, &end, 10);
    if (errno == ERANGE || width > INT32_MAX || width <= 0) return 0;
    return static_cast<int32_t>(width);
}

static void register_output(FILE *stream, TableHandle table, const char *file_name) {
    static int registered = 0;
    if (registered == kMaxOutputEntries) exit_no_memory();  // unreachable: see kMaxOutputEntries
    if (file_name != nullptr) {
        output_file_names[registered] = copy_text(file_name);
        if (output_file_names[registered] == nullptr) exit_no_memory();
    }
    void *line = ItAppLine(output_registry);
    if (line == nullptr) exit_no_memory();
    const OutputEntry entry{stream, table};
    std::memcpy(line, &entry, sizeof entry);
    ++registered;
}

static void fill_from_file(TableHandle table, const char *file_name) {
    const bool standard = std::strcmp(file_name, "-") == 0;
    FILE *stream = standard ? stdin : std::fopen(file_name, "r");
    if (stream == nullptr) exit_file_error(file_name, errno);
    const int result = read_table_file(table, stream);
    if (result == kFileError) exit_file_error(standard ? "standard input" : file_name, errno);
    if (result == kFileNoMemory) exit_no_memory();
}

static void open_output(TableHandle table, const char *file_name) {
    if (std::strcmp(file_name, "-") == 0) {
        register_output(stdout, table, nullptr);
        return;
    }
    FILE *stream = std::fopen(file_name, "wb");
    if (stream == nullptr) exit_file_error(file_name, errno);
    register_output(stream, table, file_name);
}

static void process_spec(const char *value, const char *spec, TableHandle table) {
    if (spec[0] == '\0' || spec[1] != '=') exit_format_error(value);
    if (spec[0] == 'r') {
        fill_from_file(table, spec + 2);
    } else if (spec[0] == 'w') {
        open_output(table, spec + 2);
    } else {
        exit_format_error(value);
    }
}

void parse_table_option(const char *value, TableEntry *entry) {
    // A longer value would have to be cut, and a cut file name names some
    // other file: refuse it before anything is created or opened.
    if (std::strlen(value) > kTableOptionMax) exit_format_error(value);
    char text[kTableOptionMax + 1];
    std::strcpy(text, value);
    char *fields[kTableFields] = {};
    const int count = split_table_fields(text, fields);
    if (count < kRequiredTableFields) exit_format_error(value);
    const int32_t width = parse_width(fields[1]);
    if (width == 0) exit_format_error(value);
    const TableHandle table = ItCreate(fields[0], width, 0, 0);
    if (table == 0) exit_no_memory();
    char *name = copy_text(fields[0]);
    if (name == nullptr) exit_no_memory();
    entry->name = name;
    entry->name_length = static_cast<int32_t>(std::strlen(name));
    entry->type = NYM_TYPE_CHAR;
    entry->width = width;
    entry->handle = table;
    for (int spec = kFirstSpecField; spec < count; ++spec) process_spec(value, fields[spec], table);
}
