// The stand-in's version of the server's sleep seam: a test sees the wait in
// the journal without waiting. The real one is server/sleep.cpp.
#include <string>

#include "journal.h"

__attribute__((visibility("default"))) void sleep_milliseconds(int ms) {
    try {
        nym::standin::journal_write("sleep ms=" + std::to_string(ms) + "\n");
    } catch (...) {
        // Out of memory for one journal line: the test will miss the line.
    }
}
