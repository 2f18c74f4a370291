/*
 * Blocks the calling thread for at least ms milliseconds.
 */
#include "sleep.h"

#include <chrono>
#include <thread>

void sleep_milliseconds(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
