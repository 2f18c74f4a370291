// The C entry points of argument handling: each converts, calls the C++
// code and turns a thrown allocation failure into result 1.
#include "argv.h"

#include <new>

#include "errors.h"

extern "C" {

int32_t NymFileArgv(int *argc, char ***argv) {
    try {
        return nym::take_argument_file_options(argc, argv);
    } catch (const std::bad_alloc &) {
        nym::set_last_error(nym::key::memory, "NymFileArgv", "no memory for the argument files");
        return 1;
    } catch (...) {
        nym::set_last_error(nym::key::system_failure, "NymFileArgv", "unexpected failure");
        return 1;
    }
}

int32_t NymConnArgv(char **argv, ConnectionOptions *options, ConnectionSubrecord2 *sub2,
                    ConnectionSubrecord4 *sub4) {
    // NymOpen reads the two subrecords through the library's fields of the
    // options, so the records it is given are enough.
    if (options != nullptr) {
        options->reserved1 = sub2;
        options->reserved2 = sub4;
    }
    // Allocates nothing and cannot throw.
    return nym::take_connection_options(argv, options, sub2, sub4);
}

}  // extern "C"
