// Placeholder until argument handling lands.
#include "nym.h"
extern "C" {
int32_t NymFileArgv(int *, char ***) { return 0; }
int32_t NymConnArgv(char **, ConnectionOptions *, ConnectionSubrecord2 *, ConnectionSubrecord4 *) { return 0; }
}
