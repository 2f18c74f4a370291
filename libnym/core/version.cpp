// NymVersion: the version of the library, from project() in the top
// CMakeLists.txt.
#include "nym.h"
#include "nym_version.h"

extern "C" const char *NymVersion(void) {
    return NYM_VERSION;
}
