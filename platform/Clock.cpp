/*
 * Reads CLOCK_BOOTTIME and returns its whole seconds, dropping the nanoseconds.
 */
#include "platform/Clock.h"

#include <ctime>

namespace corvantis {

uint64_t BootTimeSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec);
}

} // namespace corvantis
