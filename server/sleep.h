// The server's one wait: a blocking sleep between registration attempts.
// The real program links sleep.cpp; the test build links the stand-in
// library's version, which only records the wait in its journal.
#pragma once

void sleep_milliseconds(int ms);
