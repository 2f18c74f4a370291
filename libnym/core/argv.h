// The library's handling of argument vectors: argument files (-i, -o),
// connection and logon options (NymConnArgv), and the registration options
// that NymAccept reads. See docs/library.md for the options and the file
// format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nym.h"

namespace nym {

// Expands every "-i <file>" in place and writes the vector to every
// "-o <file>", taking each of these options and its value out. On any change
// *argc and *argv are replaced by a newly allocated vector that lives until
// the process ends. Gives 0, or 1 after a failure (reason in the last-error
// record); the failed option is taken out all the same and the rest is
// handled, so the caller can go on with what is left.
std::int32_t take_argument_file_options(int *argc, char ***argv);

// Takes the connection and logon options with their values out of argv
// (ended by a null entry; argv[0], the program name, is never an option) and
// stores them into the records; a null record is not written. Gives 0, or 1
// when an option that needs a value stood last (the option is taken out and
// its field left as it was; reason in the last-error record).
std::int32_t take_connection_options(char **argv, ConnectionOptions *options, ConnectionSubrecord2 *sub2,
                                     ConnectionSubrecord4 *sub4);

// The registration options of a server's argument vector, as NymAccept needs
// them. The texts point into the vector; null where the option is absent.
// Of an option given twice, the later one wins.
struct AcceptOptions {
    const char *program_id = nullptr;       // -a<program id>
    const char *gateway_host = nullptr;     // -g<gateway host>
    const char *gateway_service = nullptr;  // -x<gateway service>
    const char *destination = nullptr;      // -D<destination>
    bool trace = false;                     // -t
    // The first option that stood last without its value (e.g. "-a"), or null.
    const char *missing_value = nullptr;
    // The first argument after the program name that is none of the above, or
    // null. NymAccept decides whether that is an error.
    const char *first_unknown = nullptr;
};

// Reads the registration options from argv (ended by a null entry, argv[0]
// the program name) without changing the vector. Values are attached
// ("-afiler") or the next argument ("-a" "filer"), even when that begins with
// '-'. A null argv gives all fields empty. Never throws.
AcceptOptions scan_accept_options(char *const *argv);

}  // namespace nym
